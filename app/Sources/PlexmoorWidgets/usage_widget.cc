/*
 * Builds the widget's timeline entries and views. The provider reads the clock once per call, then
 * either makes empty content or loads it from the ledger path, using the UI library's default path
 * when none was given. The timeline wraps one snapshot with a reload time a fixed offset after it.
 * The view picks the medium or small layout by family, and the widget adds a tap URL and container
 * background to that view.
 */
#include "PlexmoorWidgets/usage_widget.h"

#include <chrono>

#include "PlexmoorWidgetUI/widget_views.h"

namespace PlexmoorWidgets {

using PlexmoorWidgetUI::WidgetContent;

std::string_view familyName(WidgetFamily family) {
  return family == WidgetFamily::systemMedium ? "systemMedium" : "systemSmall";
}

FamilySize familySize(WidgetFamily family) {
  // Medium is 350 by 164 points; any other family gets the 164-point square.
  return family == WidgetFamily::systemMedium ? FamilySize{350, 164} : FamilySize{164, 164};
}

UsageProvider::UsageProvider(const PlexmoorCore::ClockProviding& clock,
                             std::optional<std::string> ledgerPath)
    : clock_(clock), ledger_path_(std::move(ledgerPath)) {}

std::string UsageProvider::ledgerPath() const {
  return ledger_path_ ? *ledger_path_ : WidgetContent::defaultLedgerPath();
}

UsageEntry UsageProvider::placeholder() const {
  PlexmoorCore::Date now = clock_.now();
  return UsageEntry{now, WidgetContent::empty(now, std::nullopt)};
}

UsageEntry UsageProvider::snapshot() const {
  PlexmoorCore::Date now = clock_.now();
  return UsageEntry{now, WidgetContent::load(ledgerPath(), now)};
}

Timeline UsageProvider::timeline() const {
  UsageEntry entry = snapshot();
  // Reload is measured from the entry's own date, not from a second clock read, so an entry at
  // time t reloads at exactly t + 900 s.
  PlexmoorCore::Date reload = entry.date + std::chrono::seconds(reloadSeconds);
  return Timeline{{std::move(entry)}, TimelineReloadPolicy::after(reload)};
}

PlexmoorWidgetUI::View UsageWidgetView::body() const {
  const WidgetContent& content = entry.content;
  if (family == WidgetFamily::systemMedium) {
    return PlexmoorWidgetUI::MediumWidgetView(content.snapshot.medium, content.note).body();
  }
  return PlexmoorWidgetUI::SmallWidgetView(content.snapshot.small, content.note).body();
}

PlexmoorWidgetUI::View UsageWidget::content(const UsageEntry& entry, WidgetFamily family) {
  return UsageWidgetView{entry, family}
      .body()
      .widgetURL(std::string(url))
      .withContainerBackground(PlexmoorWidgetUI::ShapeStyle::background());
}

}  // namespace PlexmoorWidgets
