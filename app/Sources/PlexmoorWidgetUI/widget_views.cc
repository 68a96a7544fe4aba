/*
 * Lays out the small and medium usage widgets as view trees from a list of dropdown rows and an
 * optional note. Both sizes go through AllowanceWidget, which stacks a header over either a
 * no-reading message or the first row in large type. The medium size adds a divided list of the
 * next rows and a count of the rest. UsageBar draws each row's clamped fill over a track and picks
 * its tint from the same clamped value. SignalMark and SignalPanel supply the header mark and a
 * decorative backdrop.
 */
#include "PlexmoorWidgetUI/widget_views.h"

#include <cmath>
#include <cstdint>

namespace PlexmoorWidgetUI {
namespace {

using PlexmoorCore::DropdownRow;

// The layout shared by both sizes; `wide` is the medium one.
struct AllowanceWidget {
  // References into the calling view. Each AllowanceWidget is a temporary built and used within a
  // single body() call, so they never outlive the rows and note.
  const std::vector<DropdownRow>& rows;
  const std::optional<std::string>& note;
  bool wide;

  View header() const {
    std::vector<View> items = {
        SignalMark().body(),
        LocalizedText("PlexMoor").withFont(Font::caption().bold()),
        Spacer(),
    };
    // Only the medium size shows the caption after the spacer.
    if (wide) {
      items.push_back(LocalizedText("Plan allowances").withFont(Font::caption()).withOpacity(0.76));
    }
    return HStack(VerticalAlignment::center, 5, std::move(items));
  }

  static View resetLine(const DropdownRow& row) {
    View line;
    // Three cases: no reset time gives "unavailable" and a positive count gives the countdown
    // text. Zero, negative and NaN all fail the test below and give "Reset due".
    if (!row.secondsUntilReset) {
      line = LocalizedText("Reset time unavailable");
    } else if (*row.secondsUntilReset > 0) {
      line = LocalizedText("Resets in %@", {row.countdown});
    } else {
      line = LocalizedText("Reset due");
    }
    // Monospaced digits keep the countdown's width steady as its digits change.
    return line.withFont(Font::caption2()).withMonospacedDigit().withOpacity(0.84).withLineLimit(1);
  }

  // The first row's block: the title, the percent in 35-point rounded type with "used" on its
  // first baseline, then the bar and the reset line, led by a zero-height spacer.
  static View topRow(const DropdownRow& row) {
    return VStack(
        HorizontalAlignment::leading, 4,
        {
            Spacer(0),
            Text(row.title)
                .withFont(Font::caption().weighted(Font::Weight::semibold))
                .withLineLimit(1),
            HStack(VerticalAlignment::firstTextBaseline, 4,
                   {
                       Text(row.percentText())
                           .withFont(Font::system(35, Font::Weight::medium, Font::Design::rounded)),
                       LocalizedText("used").withFont(Font::caption()),
                   }),
            UsageBar{row.barFill}.body(),
            resetLine(row),
        });
  }

  View list() const {
    std::vector<View> items;
    // Covers rows 2 to 4 only, since row 1 is already the top block. With 2 rows the list has one
    // entry; with 4 or more it has three.
    for (std::size_t i = 1; i < rows.size() && i <= 3; ++i) {
      const DropdownRow& row = rows[i];
      items.push_back(HStack(VerticalAlignment::center, std::nullopt,
                             {
                                 Text(row.title).withLineLimit(1),
                                 Spacer(2),
                                 Text(row.percentText()).withMonospacedDigit(),
                             })
                          .withFont(Font::caption2().weighted(Font::Weight::medium))
                          .withIdentity(row.id));
      items.push_back(UsageBar{row.barFill}.body().withIdentity(row.id));
    }
    // Counts the rows beyond the top row and the three listed. 7 rows give 7 - 4 = 3, so "+3 more
    // in Usage"; 4 rows give no count.
    if (rows.size() >= 5) {
      // Cast to a 64-bit integer to match the %lld in the format.
      auto more = static_cast<std::int64_t>(rows.size() - 4);
      items.push_back(LocalizedText("+%lld more in Usage", {more}).withFont(Font::caption2()));
    }
    return VStack(HorizontalAlignment::leading, 7, std::move(items))
        .frame(infinity, std::nullopt, Alignment::center);
  }

  View body() const {
    std::vector<View> stack = {header()};
    if (rows.empty()) {
      stack.push_back(Spacer(0));
      stack.push_back(LocalizedText("No reading yet").withFont(Font::headline()));
      // A note, when present, is shown verbatim in place of the default prompt.
      View line = note ? Text(*note) : LocalizedText("Open Usage to record your first allowance.");
      stack.push_back(line.withFont(Font::caption()).withOpacity(0.8));
    } else {
      std::vector<View> columns = {topRow(rows.front())};
      // The divider and list appear only on the medium size and only when a second row exists. A
      // single row shows the top block alone on both sizes.
      if (wide && rows.size() >= 2) {
        columns.push_back(Divider().overlay(Fill(Color::white().withOpacity(0.22))));
        columns.push_back(list());
      }
      stack.push_back(HStack(VerticalAlignment::center, 14, std::move(columns)));
    }
    return VStack(HorizontalAlignment::leading, 7, std::move(stack))
        .padding(14)
        .frame(infinity, infinity, Alignment::topLeading)
        .idealFrame(wide ? 350 : 164, 164);
  }
};

}  // namespace

View SmallWidgetView::body() const { return AllowanceWidget{rows, note, false}.body(); }

View MediumWidgetView::body() const { return AllowanceWidget{rows, note, true}.body(); }

double UsageBar::clamped(double fill) {
  // The negated test sends NaN, which fails every comparison, to 0 along with zero and negatives.
  // Infinity passes it and becomes 1 below.
  if (!(fill > 0)) return 0;
  return fill > 1 ? 1 : fill;
}

// Bands use the clamped value: 0.95 gives red, 0.8 orange and 0.74 indigo. NaN clamps to indigo
// and infinity to red.
Color UsageBar::tint(double fill) {
  double f = clamped(fill);
  if (f >= 0.9) return Color::red();
  if (f >= 0.75) return Color::orange();
  return Color::indigo();
}

View UsageBar::body() const {
  Color t = tint(fill);
  // The fill runs from its tint at 0.72 opacity on the leading edge to the full tint on the
  // trailing edge.
  View bar = Capsule(
      ShapeStyle::gradient({t.withOpacity(0.72), t}, UnitPoint::leading(), UnitPoint::trailing()),
      true);
  // The fill is the clamped fraction of the track width that the GeometryReader supplies, so 0.5
  // on a 200-point track draws 100 points.
  bar.widthFraction = clamped(fill);
  return GeometryReader(
             ZStack(Alignment::leading, {Capsule(ShapeStyle::quaternary(), true), std::move(bar)}))
      .frame(std::nullopt, 6);
}

View SignalMark::body() const {
  return Image("point.3.connected.trianglepath.dotted")
      .withFont(Font::system(14, Font::Weight::bold))
      .withForeground(ShapeStyle::of(Color::rgb(0.78, 0.77, 1.0, 1)))
      .hiddenFromAccessibility();
}

View SignalPanel::body() const {
  View backdrop = ZStack(
      Alignment::center,
      {
          LinearGradient({Color::rgb(0.065, 0.075, 0.13), Color::rgb(0.16, 0.14, 0.28),
                          Color::rgb(0.24, 0.23, 0.42)},
                         UnitPoint::bottomLeading(), UnitPoint::topTrailing()),
          Canvas([](double w, double h) {
            std::vector<CanvasStroke> strokes;
            // Nine curves start at 0.34 w, three quarters of the way down and 6 points apart. Each
            // rises by 0.63 h to end 5 points past the right edge. For w 200, h 100 and i 0 the
            // curve runs from 68,75 to 205,12. Only i 4 is brighter.
            for (int i = 0; i < 9; ++i) {
              double y = 0.75 * h + 6 * i;
              CanvasStroke s;
              s.curve = {0.34 * w, y, 0.79 * w, y, 0.68 * w, y - 0.63 * h, w + 5, y - 0.63 * h};
              s.color = Color::white().withOpacity(i == 4 ? 0.19 : 0.055);
              s.lineWidth = 1;
              strokes.push_back(s);
            }
            return strokes;
          }).hiddenFromAccessibility(),
      });
  // Gives the content a white foreground, puts the backdrop behind it and rounds the corners to 17
  // with a continuous curve.
  return content.withForeground(ShapeStyle::of(Color::white()))
      .background(std::move(backdrop))
      .clipRounded(17, true);
}

}  // namespace PlexmoorWidgetUI
