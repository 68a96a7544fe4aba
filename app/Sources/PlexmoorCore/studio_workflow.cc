/*
 * Describes studio workflows and their agents, and checks whether text the user entered names the
 * root of a local git repository. GitProject::check trims the text, expands a leading tilde,
 * requires an absolute path and resolves it with realpath. It then requires an existing directory
 * with git metadata and returns either a repository or an invalid result that holds the path and a
 * message for the user. enclosingRepository instead walks up from a path to the nearest folder
 * that has metadata. Git metadata is a .git folder holding HEAD, or a bounded .git file whose
 * UTF-8 text starts with "gitdir:".
 */
#include "PlexmoorCore/studio_workflow.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "PlexmoorCore/bounded_file.h"
#include "PlexmoorCore/utf8_text.h"
#include "PlexmoorCore/white_space.h"

namespace PlexmoorCore {
namespace {

constexpr std::string_view kGitdirPrefix = "gitdir:";
// Far more than "gitdir: " and the longest path a `.git` file can name.
constexpr std::size_t kMaxGitFile = 64 * 1024;

// Keeps a lone "/" so the root never becomes empty.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Adds a '/' only when one is missing, so /a and /a/ both give /a/.git, and an empty path gives
// /.git.
std::string appendingComponent(const std::string& path, std::string_view component) {
  std::string out = path;
  if (out.empty() || out.back() != '/') out += '/';
  out += component;
  return out;
}

// /a/b gives /a, /a gives /, "/" stays "/", and a path without "/" gives empty text.
std::string deletingLastComponent(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  // A slash at index 0 means the parent is the root.
  if (slash == 0) return "/";
  return withoutTrailingSlashes(p.substr(0, slash));
}

// The home directory of `user`, or of the current user when `user` is empty.
std::optional<std::string> homeDirectory(const std::string& user) {
  // For the current user, a non-empty HOME takes precedence over the password database.
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  }
  // sysconf can return -1 when no size is known; a 16384-byte buffer is used in that case.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::unique_ptr<char[]> buffer(new char[size > 0 ? static_cast<std::size_t>(size) : 16384]);
  passwd entry{};
  passwd* found = nullptr;
  const std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 16384;
  // The reentrant lookups store entry's strings inside buffer, so pw_dir is copied out before
  // buffer is freed.
  int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.get(), length, &found)
                        : ::getpwnam_r(user.c_str(), &entry, buffer.get(), length, &found);
  // A failed lookup or an unknown user gives no home, and expandingTilde then keeps the text
  // unchanged.
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
  return std::string(entry.pw_dir);
}

// "~" or "~user" at the start become that user's home; an unknown user leaves the text.
std::string expandingTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  // The user name is the text between '~' and the first '/': ~bob/x gives bob, and ~/x gives
  // empty, meaning the current user.
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home = homeDirectory(user);
  if (!home) return path;
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string base = withoutTrailingSlashes(*home);
  // A home of "/" must not double the slash: ~/x is /x.
  if (base == "/" && !rest.empty()) return rest;
  return base + rest;
}

}  // namespace

std::string StudioAgent::summary() const {
  // A gateway agent describes its model, where empty means the routing profile decides; any other
  // kind is described as ACP with its command line.
  if (kind == "gateway") {
    return "kind gateway, model " +
           (model.empty() ? std::string("from the global routing profile") : model) +
           ", calls go through the Plexmoor gateway";
  }
  std::string line = "kind acp, command " + command;
  // Arguments are joined with single spaces and are not quoted.
  for (const std::string& arg : args) line += " " + arg;
  line += ", ";
  // Only the agent named acp-stub is called a local stub; any other name is described as an
  // installed adapter.
  line += name == "acp-stub" ? "local ACP stub, no vendor CLI" : "installed ACP adapter";
  return line;
}

const StudioWorkflow& StudioWorkflow::planApproveTool() {
  // Built once on first use; each agent entry adds a role text after name, kind, model, command
  // and args.
  static const StudioWorkflow workflow{
      "plan-approve-tool",
      "Plan, approve, run one tool",
      "Plan a change with the gateway agent, wait for approval, then let the ACP agent make it "
      "in a worktree.",
      {"gateway-agent drafts the plan through the gateway",
       "Studio waits for your approval before the ACP task is dispatched (task_dispatch)",
       "acp-stub works in a git worktree under .plexmoor/worktrees; each tool call is denied "
       "unless approved (tool_call)"},
      {{"gateway-agent", "gateway", "", "", {}, "plans"},
       {"acp-stub",
        "acp",
        "",
        "node",
        {"spikes/acp/test/fixtures/stubAgent.mjs"},
        "edits the worktree"}},
  };
  return workflow;
}

std::optional<StudioAgent> StudioWorkflow::acpAgent() const {
  // Returns a copy of the first agent of this kind; a later agent of the same kind is never
  // returned.
  for (const StudioAgent& agent : agents) {
    if (agent.kind == "acp") return agent;
  }
  return std::nullopt;
}

std::optional<StudioAgent> StudioWorkflow::gatewayAgent() const {
  for (const StudioAgent& agent : agents) {
    if (agent.kind == "gateway") return agent;
  }
  return std::nullopt;
}

GitProject GitProject::repository(std::string path) {
  return GitProject(Case::repository, std::move(path), std::string());
}

GitProject GitProject::invalid(std::string path, std::string reason) {
  return GitProject(Case::invalid, std::move(path), std::move(reason));
}

std::optional<std::string> GitProject::error() const {
  // A repository has no error; an invalid result returns its reason, which every invalid result
  // made in check has filled.
  if (kind_ == Case::repository) return std::nullopt;
  return reason_;
}

std::string GitProject::canonical(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves links and "." and ".." segments. When it fails, as for a missing path, the
  // text is kept with trailing slashes removed, so the messages show the path as entered.
  if (!path.empty() && ::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return withoutTrailingSlashes(path);
}

bool GitProject::hasGitMetadata(const std::string& path) {
  const std::string git = appendingComponent(path, ".git");
  struct stat st;
  if (::stat(git.c_str(), &st) != 0) return false;
  // A .git folder counts only when HEAD exists inside it.
  if (S_ISDIR(st.st_mode)) {
    struct stat head;
    return ::stat(appendingComponent(git, "HEAD").c_str(), &head) == 0;
  }
  // The file is judged as text, so it must be read whole and be UTF-8; only a regular
  // file of bounded size is read, so a FIFO or device in place of ".git" cannot block
  // the caller.
  std::optional<std::string> text = BoundedFile::read(git, kMaxGitFile);
  return text && isValidUTF8(*text) && text->starts_with(kGitdirPrefix);
}

GitProject GitProject::check(std::string_view text) {
  // White space around the entered text is ignored.
  const std::string trimmed(trimmingWhiteSpace(text));
  if (trimmed.empty()) {
    return invalid("", "No project path entered. Enter the root of a local git repository.");
  }
  const std::string expanded = expandingTilde(trimmed);
  // Checked after tilde expansion, so ~/p passes but p and ./p do not; an unknown ~user stays
  // unexpanded and fails here.
  if (expanded.empty() || expanded[0] != '/') {
    return invalid(trimmed, trimmed +
                                " is not an absolute path. Enter the root of a local git "
                                "repository.");
  }
  const std::string p = canonical(expanded);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return invalid(p, p + " does not exist.");
  if (!S_ISDIR(st.st_mode)) return invalid(p, p + " is not a directory.");
  if (hasGitMetadata(p)) return repository(p);
  return invalid(p, p + " is not a git repository (no .git here). Pick the root of a local git "
                        "repository.");
}

std::optional<std::string> GitProject::enclosingRepository(const std::string& path) {
  // Starts from the resolved path and tests each ancestor in turn: for /r/a/b it checks /r/a/b,
  // /r/a, /r and then /.
  std::string current = canonical(path);
  while (!current.empty()) {
    if (hasGitMetadata(current)) return current;
    // The root is checked once, and then the walk stops.
    if (current == "/") break;
    // A relative path that realpath could not resolve shortens to empty text, which ends the loop.
    current = deletingLastComponent(current);
  }
  return std::nullopt;
}

}  // namespace PlexmoorCore
