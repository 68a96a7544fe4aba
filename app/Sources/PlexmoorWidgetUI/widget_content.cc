/*
 * Builds the widget's content from the ledger file. homeFolder resolves the account's home and
 * defaultLedgerPath places the ledger below it. load then turns a missing file, a read failure or
 * readable windows into a WidgetContent, and empty supplies the no-rows form that both failure
 * notes use.
 */
#include "PlexmoorWidgetUI/widget_content.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "PlexmoorCore/sqlite_ledger_reader.h"

namespace PlexmoorWidgetUI {
namespace {

// The real user's home folder: the user database first, then the process's nominal one.
std::string homeFolder() {
  // A 16 KB buffer holds the user-database record. If the call fails or the entry has no home,
  // HOME is used instead, and "/" when HOME is unset.
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "/";
}

}  // namespace

WidgetContent WidgetContent::empty(PlexmoorCore::Date now, std::optional<std::string> note) {
  return WidgetContent{PlexmoorCore::WidgetSnapshot::make({}, now), std::move(note)};
}

std::string WidgetContent::defaultLedgerPath() {
  std::string home = homeFolder();
  // Adds the separator only when it is missing, so a home of "/" gives "/Library/..." with no
  // doubled slash, and an empty home gives "/".
  if (home.empty() || home.back() != '/') home += '/';
  return home + "Library/Application Support/Plexmoor/ledger.sqlite";
}

WidgetContent WidgetContent::load(const std::string& ledgerPath, PlexmoorCore::Date now) {
  struct stat st;
  // Any stat failure gives the noLedger note, not only a missing file. A folder passes this check
  // and fails later, in the reader.
  if (::stat(ledgerPath.c_str(), &st) != 0) return empty(now, std::string(noLedger));
  std::vector<PlexmoorCore::PlanWindow> windows;
  try {
    windows = PlexmoorCore::SQLiteLedgerReader(ledgerPath).windows();
  } catch (const std::exception&) {
    // The widget shows a note, not the reader's text.
    return empty(now, std::string(unreadable));
  }
  return WidgetContent{PlexmoorCore::WidgetSnapshot::make(windows, now), std::nullopt};
}

}  // namespace PlexmoorWidgetUI
