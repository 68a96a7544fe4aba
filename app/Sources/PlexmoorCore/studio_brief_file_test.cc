/*
 * Tests writeBriefFile through the file system itself: the file contents, the permission bits of
 * the file and of the folders it creates, and the folder listing. The listing shows that neither a
 * success nor a failure leaves a temporary file behind. The failure cases cover a folder path that
 * runs through a plain file, a target name held by a non-empty folder, and names that are not a
 * single path component.
 */
#include "PlexmoorCore/studio_brief_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

namespace fs = std::filesystem;
using PlexmoorTesting::TempDir;

unsigned modeOf(const fs::path& path) {
  struct stat st;
  // 07777 + 1 lies outside every permission value, so a missing path fails any mode comparison
  // instead of matching one.
  if (::stat(path.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of everything in `folder`, sorted.
std::string listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  std::string out;
  // Names are joined with ";", so a leftover hidden temporary such as ".abc." plus a suffix would
  // show up as an extra entry.
  for (const std::string& n : names) out += n + ";";
  return out;
}

TEST(BriefFileTest, CreatesPrivateFoldersAndFile) {
  TempDir tmp;
  fs::path folder = tmp.path() / "a" / "b" / "briefs";
  writeBriefFile(folder, "abc", "{\"objective\":\"x\"}");

  EXPECT_EQ(contents(folder / "abc"), "{\"objective\":\"x\"}");
  EXPECT_EQ(modeOf(folder / "abc"), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  // The parent folder "a" is also created with mode 0700, not only the last folder.
  EXPECT_EQ(modeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(listing(folder), "abc;");
}

// The folder's 0750 mode survives the write. Writing a shorter content after a longer one leaves
// no trailing bytes, which shows the file is replaced whole rather than rewritten in place.
TEST(BriefFileTest, KeepsAnExistingFolderAndReplacesTheFileWhole) {
  TempDir tmp;
  fs::path folder = tmp.path() / "briefs";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0750);
  writeBriefFile(folder, "h", "a much longer first content");
  writeBriefFile(folder, "h", "short");

  EXPECT_EQ(contents(folder / "h"), "short");
  EXPECT_EQ(modeOf(folder), 0750u);
  EXPECT_EQ(listing(folder), "h;");
}

TEST(BriefFileTest, FailuresLeaveNoFileAndNoTemporary) {
  TempDir tmp;
  {
    SCOPED_TRACE("a folder component is a plain file");
    std::ofstream(tmp.file("plain")) << "x";
    // "plain" is a file, so folder creation fails before any temporary file is made. The listing
    // still holds only "plain".
    EXPECT_THROW(writeBriefFile(tmp.path() / "plain" / "briefs", "h", "x"), std::system_error);
    EXPECT_EQ(listing(tmp.path()), "plain;");
  }
  {
    SCOPED_TRACE("the name is taken by a folder that cannot be replaced");
    fs::path folder = tmp.path() / "briefs";
    fs::create_directories(folder / "h" / "inner");
    try {
      // Renaming over a non-empty folder fails, so the temporary file is removed and the error
      // names the target path.
      writeBriefFile(folder, "h", "x");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("write brief file " + (folder / "h").string()),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(listing(folder), "h;");
    EXPECT_TRUE(fs::is_directory(folder / "h" / "inner"));
  }
  {
    SCOPED_TRACE("a name that is not one path component");
    // "../h" contains a '/' and "" is empty. Both are refused before any folder is made.
    EXPECT_THROW(writeBriefFile(tmp.path(), "../h", "x"), std::system_error);
    EXPECT_THROW(writeBriefFile(tmp.path(), "", "x"), std::system_error);
  }
}

}  // namespace
}  // namespace PlexmoorCore
