#ifndef PLEXMOOR_WIDGET_UI_WIDGET_VIEWS_H_
#define PLEXMOOR_WIDGET_UI_WIDGET_VIEWS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PlexmoorCore/allowance_rows.h"
#include "PlexmoorWidgetUI/view.h"

namespace PlexmoorWidgetUI {

// The small widget: the top row only.
struct SmallWidgetView {
  SmallWidgetView(std::vector<PlexmoorCore::DropdownRow> rows, std::optional<std::string> note)
      : rows(std::move(rows)), note(std::move(note)) {}
  View body() const;

  std::vector<PlexmoorCore::DropdownRow> rows;
  std::optional<std::string> note;
};

// The medium widget: the top row, up to three more rows and a count of the rest.
struct MediumWidgetView {
  MediumWidgetView(std::vector<PlexmoorCore::DropdownRow> rows, std::optional<std::string> note)
      : rows(std::move(rows)), note(std::move(note)) {}
  View body() const;

  std::vector<PlexmoorCore::DropdownRow> rows;
  std::optional<std::string> note;
};

// A 6-point capsule bar filled to `fill` (clamped to 0...1) of its width, tinted red
// from 0.9, orange from 0.75 and indigo below.
struct UsageBar {
  double fill = 0;
  View body() const;

  // The fill as drawn: 0 for values of 0 or less and for values that are not numbers,
  // 1 above 1.
  static double clamped(double fill);
  static Color tint(double fill);
};

// The small mark of the widget header.
struct SignalMark {
  View body() const;
};

// A decorative backdrop panel for the desktop app's views.
struct SignalPanel {
  explicit SignalPanel(const std::function<View()>& content) : content(content()) {}
  View body() const;

  View content;
};

}  // namespace PlexmoorWidgetUI

#endif  // PLEXMOOR_WIDGET_UI_WIDGET_VIEWS_H_
