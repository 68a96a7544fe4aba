#ifndef PLEXMOOR_WIDGET_UI_WIDGET_CONTENT_H_
#define PLEXMOOR_WIDGET_UI_WIDGET_CONTENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/widget_snapshot.h"

namespace PlexmoorWidgetUI {

// What one widget entry shows: the snapshot, or a note in place of rows.
struct WidgetContent {
  static constexpr std::string_view noLedger = "No usage yet. Start the gateway from the menu bar.";
  static constexpr std::string_view unreadable = "The usage ledger could not be read.";

  PlexmoorCore::WidgetSnapshot snapshot;
  std::optional<std::string> note;

  bool operator==(const WidgetContent&) const = default;

  // The snapshot of no windows, with `note`.
  static WidgetContent empty(PlexmoorCore::Date now, std::optional<std::string> note);
  // The ledger below the user's real home folder (from the user database, not the
  // sandbox's nominal home).
  static std::string defaultLedgerPath();
  // Never fails: a missing file gives the note noLedger, any read failure unreadable.
  // Reads the file only; it is never written.
  static WidgetContent load(const std::string& ledgerPath, PlexmoorCore::Date now);
};

}  // namespace PlexmoorWidgetUI

#endif  // PLEXMOOR_WIDGET_UI_WIDGET_CONTENT_H_
