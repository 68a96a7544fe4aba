#ifndef PLEXMOOR_WIDGETS_USAGE_WIDGET_H_
#define PLEXMOOR_WIDGETS_USAGE_WIDGET_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorWidgetUI/view.h"
#include "PlexmoorWidgetUI/widget_content.h"

namespace PlexmoorWidgets {

enum class WidgetFamily { systemSmall, systemMedium };

std::string_view familyName(WidgetFamily family);
// The size the host draws a family at, in points.
struct FamilySize {
  double width, height;
};
FamilySize familySize(WidgetFamily family);

// One timeline entry. It reports no relevance.
struct UsageEntry {
  PlexmoorCore::Date date;
  PlexmoorWidgetUI::WidgetContent content;

  bool operator==(const UsageEntry&) const = default;
};

// When the host asks for the next timeline: after `date`.
struct TimelineReloadPolicy {
  PlexmoorCore::Date date;
  static TimelineReloadPolicy after(PlexmoorCore::Date date) { return {date}; }
  bool operator==(const TimelineReloadPolicy&) const = default;
};

struct Timeline {
  std::vector<UsageEntry> entries;
  TimelineReloadPolicy policy;
};

// The timeline provider. Every call completes before it returns and reads the ledger
// anew; nothing is kept between calls.
class UsageProvider {
 public:
  static constexpr int reloadSeconds = 900;

  // `ledgerPath` replaces the default ledger path when given.
  explicit UsageProvider(const PlexmoorCore::ClockProviding& clock,
                         std::optional<std::string> ledgerPath = std::nullopt);

  // Dated now, with no rows and no note; the ledger is not read.
  UsageEntry placeholder() const;
  // Dated now, with the content loaded from the ledger at that same now.
  UsageEntry snapshot() const;
  // Exactly one entry, built as for the snapshot, reloaded 900 seconds after its date.
  Timeline timeline() const;

  std::string ledgerPath() const;

 private:
  const PlexmoorCore::ClockProviding& clock_;
  std::optional<std::string> ledger_path_;
};

// The view of one entry: the medium view with every row for the medium family, the
// small view with the short list for every other family.
struct UsageWidgetView {
  UsageEntry entry;
  WidgetFamily family;
  PlexmoorWidgetUI::View body() const;
};

// The one widget: a static configuration without user-configurable intent.
struct UsageWidget {
  static constexpr std::string_view kind = "com.plexmoor.app.widgets.usage";
  static constexpr std::string_view displayName = "Plexmoor usage";
  static constexpr std::string_view description =
      "The tightest usage windows from the local Plexmoor ledger.";
  static constexpr std::array<WidgetFamily, 2> supportedFamilies = {WidgetFamily::systemSmall,
                                                                    WidgetFamily::systemMedium};
  // The views set their own insets.
  static constexpr bool contentMarginsDisabled = true;
  static constexpr std::string_view url = "plexmoor://usage";

  // The entry's view, opening `url` when tapped, on the standard background.
  static PlexmoorWidgetUI::View content(const UsageEntry& entry, WidgetFamily family);
};

// The widget bundle: it holds only UsageWidget and is the program's entry point.
struct PlexmoorWidgets {
  static constexpr std::string_view bundleIdentifier = "com.plexmoor.app.widgets";
  // Runs the host program; returns the exit status.
  static int main(int argc, char** argv);
};

}  // namespace PlexmoorWidgets

#endif  // PLEXMOOR_WIDGETS_USAGE_WIDGET_H_
