/*
 * Tests for the studio workflow model, git project path checks, bounded file reads and the Unicode
 * text helpers. The built-in workflow is checked by its fields, its agent summaries and by
 * returning one shared instance. A per-test fixture tree gives each accepted or refused project
 * path its own directory. `GitProject::check` is driven through that tree from a table of cases.
 * Tilde expansion is tested by pointing HOME elsewhere for the duration of the calls. Path
 * resolution is covered through `enclosingRepository` and `canonical`.
 */
#include "PlexmoorCore/studio_workflow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "PlexmoorCore/bounded_file.h"
#include "PlexmoorCore/utf8_text.h"
#include "PlexmoorCore/white_space.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

namespace fs = std::filesystem;
using PlexmoorTesting::TempDir;

// Opens in binary mode so the bytes land exactly as given, including the invalid and multibyte
// sequences written by the fixture, with no newline translation.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Checks the built-in workflow's fields and the agent summaries, for both its own agents and
// hand-built ones.
TEST(StudioWorkflowTest, BuiltInWorkflowAndSummaries) {
  const StudioWorkflow& w = StudioWorkflow::planApproveTool();
  EXPECT_EQ(w.id, "plan-approve-tool");
  EXPECT_EQ(w.title, "Plan, approve, run one tool");
  ASSERT_EQ(w.steps.size(), 3u);
  EXPECT_EQ(w.steps[1],
            "Studio waits for your approval before the ACP task is dispatched (task_dispatch)");
  ASSERT_TRUE(w.gatewayAgent() && w.acpAgent());
  EXPECT_EQ(w.gatewayAgent()->summary(),
            "kind gateway, model from the global routing profile, calls go through the Plexmoor "
            "gateway");
  EXPECT_EQ(w.acpAgent()->summary(),
            "kind acp, command node spikes/acp/test/fixtures/stubAgent.mjs, local ACP stub, no "
            "vendor CLI");
  // Equal addresses show that `planApproveTool` hands back one instance on every call rather than
  // building a new one.
  EXPECT_EQ(&w, &StudioWorkflow::planApproveTool());

  // An agent with a model set names that model in its summary instead of deferring to the global
  // routing profile.
  StudioAgent modelled{"planner", "gateway", "gpt-5", "", {}, ""};
  EXPECT_EQ(modelled.summary(), "kind gateway, model gpt-5, calls go through the Plexmoor gateway");
  // The command is joined with its args by spaces. With command "npx" the summary ends in the
  // installed-adapter text, while "node" below gets the local-stub text.
  StudioAgent adapter{"claude", "acp", "", "npx", {"-y", "adapter"}, ""};
  EXPECT_EQ(adapter.summary(), "kind acp, command npx -y adapter, installed ACP adapter");
  // A kind that differs only in case is not a gateway agent.
  StudioAgent shouted{"acp-stub", "Gateway", "", "node", {}, ""};
  EXPECT_EQ(shouted.summary(), "kind acp, command node, local ACP stub, no vendor CLI");

  // Dropping the last agent of the built-in workflow removes its only ACP agent, so `acpAgent`
  // must come back empty while the gateway agent is still found.
  StudioWorkflow gatewayOnly = w;
  gatewayOnly.agents.pop_back();
  EXPECT_EQ(gatewayOnly.acpAgent(), std::nullopt);
  EXPECT_EQ(gatewayOnly.gatewayAgent()->name, "gateway-agent");
}

// Builds a fresh directory tree per test, one directory per kind of path that `check` must accept
// or refuse.
class GitProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is canonicalised first because `check` reports canonical paths. If
    // the temp path held a symbolic link, the expected and actual paths would otherwise differ.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/repo/.git");
    writeFile(root_ + "/repo/.git/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(root_ + "/repo/src/deep");
    writeFile(root_ + "/repo/src/deep/file.txt", "x");
    fs::create_directories(root_ + "/linked");
    // A ".git" regular file starting with "gitdir:" marks a linked work tree. The target it names
    // need not exist for the check to pass.
    writeFile(root_ + "/linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
    // A ".git" directory with no HEAD inside must not count as metadata.
    fs::create_directories(root_ + "/headless/.git");
    fs::create_directories(root_ + "/plain");
    fs::create_directories(root_ + "/notgit");
    // A ".git" file without the "gitdir:" prefix is refused.
    writeFile(root_ + "/notgit/.git", "something else");
    fs::create_directories(root_ + "/notutf8");
    // A ".git" file whose content is not valid UTF-8 is expected to be refused even though it
    // starts with "gitdir:".
    writeFile(root_ + "/notutf8/.git", "gitdir: /x/\xff\xfe/.git\n");
    fs::create_directories(root_ + "/longgit");
    // A gitdir line over 4000 bytes long is still expected to be accepted.
    writeFile(root_ + "/longgit/.git", "gitdir: /" + std::string(4000, 'a') + "/.git\n");
    fs::create_directories(root_ + "/accented");
    writeFile(root_ + "/accented/.git", "gitdir: /x/caf\xc3\xa9/.git/worktrees/accented\n");
    fs::create_directories(root_ + "/fifo");
    // A FIFO in place of ".git" must be refused. Opening it for reading as if it were a file could
    // block, so it must not be treated as one.
    ASSERT_EQ(::mkfifo((root_ + "/fifo/.git").c_str(), 0600), 0);
    writeFile(root_ + "/file.txt", "x");
    // The link lets the table check that `check` resolves symbolic links to the target
    // repository's real path.
    fs::create_directory_symlink(root_ + "/repo", root_ + "/link");
  }

  TempDir dir_;
  std::string root_;
};

// Each case pairs the typed text with the whole expected `GitProject`, so path, kind and reason
// are compared together.
TEST_F(GitProjectTest, ChecksTheTypedPath) {
  const std::string r = root_;
  struct Case {
    const char* name;
    std::string text;
    GitProject want;
  } cases[] = {
      {"spaces only", " \t\n ",
       GitProject::invalid("",
                           "No project path entered. Enter the root of a local git repository.")},
      {"relative", "code/app",
       GitProject::invalid("code/app",
                           "code/app is not an absolute path. Enter the root of a local git "
                           "repository.")},
      {"repository with spaces and a trailing slash", "  " + r + "/repo/ \n",
       GitProject::repository(r + "/repo")},
      {"git file of a linked work tree", r + "/linked", GitProject::repository(r + "/linked")},
      {"symbolic link to a repository", r + "/link", GitProject::repository(r + "/repo")},
      {"missing with trailing slashes", r + "/missing//",
       GitProject::invalid(r + "/missing", r + "/missing does not exist.")},
      {"plain file", r + "/file.txt",
       GitProject::invalid(r + "/file.txt", r + "/file.txt is not a directory.")},
      {"git directory without HEAD", r + "/headless",
       GitProject::invalid(r + "/headless", r + "/headless is not a git repository (no .git "
                                                "here). Pick the root of a local git repository.")},
      {"subdirectory of a repository", r + "/repo/src",
       GitProject::invalid(r + "/repo/src", r + "/repo/src is not a git repository (no .git "
                                                "here). Pick the root of a local git repository.")},
      {"no git metadata", r + "/plain",
       GitProject::invalid(r + "/plain", r + "/plain is not a git repository (no .git here). "
                                             "Pick the root of a local git repository.")},
      {"git file without gitdir", r + "/notgit",
       GitProject::invalid(r + "/notgit", r + "/notgit is not a git repository (no .git here). "
                                              "Pick the root of a local git repository.")},
      {"git file that is not UTF-8 text", r + "/notutf8",
       GitProject::invalid(r + "/notutf8", r + "/notutf8 is not a git repository (no .git "
                                               "here). Pick the root of a local git repository.")},
      {"git file with a long gitdir", r + "/longgit", GitProject::repository(r + "/longgit")},
      {"git file naming a folder with an accent", r + "/accented",
       GitProject::repository(r + "/accented")},
      {"FIFO in place of .git", r + "/fifo",
       GitProject::invalid(r + "/fifo", r + "/fifo is not a git repository (no .git here). Pick "
                                            "the root of a local git repository.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitProject got = GitProject::check(c.text);
    // On failure, prints the path and the reason (or "(repository)") so the mismatch can be read
    // without a debugger.
    EXPECT_EQ(got, c.want) << got.path() << " / " << got.error().value_or("(repository)");
    EXPECT_EQ(got.isRepository(), c.want.kind() == GitProject::Case::repository);
  }
  // `error` is absent for a repository and returns the stored reason verbatim for an invalid
  // project.
  EXPECT_EQ(GitProject::repository("/x").error(), std::nullopt);
  EXPECT_EQ(GitProject::invalid("/x", "why").error(), "why");
}

// Every `check` runs while HOME is overridden. HOME is then restored, or unset if it was unset
// before, before any expectation is evaluated.
TEST_F(GitProjectTest, ExpandsAHomeRelativePath) {
  const char* saved = std::getenv("HOME");
  const std::string old = saved ? saved : "";
  ::setenv("HOME", root_.c_str(), 1);
  const GitProject got = GitProject::check(" ~/repo ");
  // A lone "~" expands to HOME itself, which is the fixture root and holds no git metadata.
  const GitProject lone = GitProject::check("~");
  ::setenv("HOME", "/", 1);
  // With HOME at "/", the expansion of "~/name" is expected to give "/name" rather than a doubled
  // slash, as the expected path below shows.
  const GitProject fromRoot = GitProject::check("~/no-such-plexmoor-folder");
  if (saved) {
    ::setenv("HOME", old.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(got, GitProject::repository(root_ + "/repo"));
  EXPECT_EQ(lone.path(), root_);
  EXPECT_FALSE(lone.isRepository());
  EXPECT_EQ(fromRoot, GitProject::invalid("/no-such-plexmoor-folder",
                                          "/no-such-plexmoor-folder does not exist."));
  // An unknown user is left as typed, and so is not absolute.
  EXPECT_EQ(GitProject::check("~no-such-user-here/x").path(), "~no-such-user-here/x");
}

// `enclosingRepository` climbs from a file deep inside the repository up to its root. A repository
// root maps to itself, and a path with no metadata above it yields nothing.
TEST_F(GitProjectTest, FindsTheEnclosingRepository) {
  EXPECT_EQ(GitProject::enclosingRepository(root_ + "/repo/src/deep/file.txt"), root_ + "/repo");
  EXPECT_EQ(GitProject::enclosingRepository(root_ + "/repo"), root_ + "/repo");
  EXPECT_EQ(GitProject::enclosingRepository(root_ + "/plain/missing/x"), std::nullopt);
  EXPECT_EQ(GitProject::canonical("/"), "/");
  // A path that does not exist cannot be resolved, so only its trailing slashes are dropped.
  EXPECT_EQ(GitProject::canonical(root_ + "/nope///"), root_ + "/nope");
  // The "." and ".." parts and the symbolic link are all resolved, ending at the repository's real
  // path.
  EXPECT_EQ(GitProject::canonical(root_ + "/link/./src/.."), root_ + "/repo");
}

// `read` returns the whole content only when it fits the limit: five bytes pass with limit 5 and
// fail with limit 4. `readPrefix` returns the first bytes up to the limit instead.
TEST(BoundedFileTest, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  writeFile(dir.file("small"), "hello");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(BoundedFile::read(dir.file("small"), 5), "hello");
  EXPECT_EQ(BoundedFile::read(dir.file("small"), 4), std::nullopt);
  EXPECT_EQ(BoundedFile::readPrefix(dir.file("small"), 4), "hell");
  // A limit of the largest size_t still reads the file normally.
  EXPECT_EQ(BoundedFile::read(dir.file("small"), std::numeric_limits<std::size_t>::max()), "hello");
  EXPECT_EQ(BoundedFile::read(dir.file("missing"), 10), std::nullopt);
  // Directories, FIFOs and character devices are refused, not only missing files.
  EXPECT_EQ(BoundedFile::read(dir.path().string(), 10), std::nullopt);
  EXPECT_EQ(BoundedFile::read(dir.file("fifo"), 10), std::nullopt);
  EXPECT_EQ(BoundedFile::read("/dev/zero", 10), std::nullopt);
}

// Trimming removes Unicode white space from both ends and keeps inner spaces.
TEST(UnicodeTextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimmingWhiteSpace(""), "");
  EXPECT_EQ(trimmingWhiteSpace(" \t\r\n"), "");
  // No-break space, ideographic space and next line count as white space.
  EXPECT_EQ(trimmingWhiteSpace("\xC2\xA0\xE3\x80\x80 a b\xC2\x85\n"), "a b");
  // A byte that is not valid UTF-8 stops the trimming and is kept, while the plain spaces around
  // it are removed.
  EXPECT_EQ(trimmingWhiteSpace(" \xFF "), "\xFF");
}

// Each case gives a byte sequence and whether it is well-formed UTF-8, covering accepted lengths,
// embedded NUL and each kind of ill-formed sequence.
TEST(UnicodeTextTest, TellsWellFormedUTF8) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with a NUL", "a\0b"sv, true},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"stray bytes", "fix \xFF\xFE bytes", false},
      {"lone trail byte", "a\x80", false},
      {"cut at the end", "caf\xC3", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace PlexmoorCore
