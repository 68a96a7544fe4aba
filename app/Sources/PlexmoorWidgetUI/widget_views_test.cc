/*
 * Checks the widget views through two renderings: renderOutline, a text tree of each view and its
 * modifiers, and renderSVG, a picture at a given size. Helpers build rows with a given fill and
 * reset time, count substrings, and pull the capsule bars out of the SVG as track and fill pairs.
 * The tests cover the no-rows note, which rows the medium list shows and counts, the small view's
 * limits and the reset-line cases. They also cover bar tint and width, text escaping, truncation
 * and wrapping, grapheme handling, the link wrapper, the signal art and number formatting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorWidgetUI/PlexmoorWidgetUI.h"

namespace PlexmoorWidgetUI {
namespace {

using PlexmoorCore::DropdownRow;

// Rounds fill times 100 for the percent, so 0.42 shows as 42%. The countdown comes from
// DropdownRow's own formatter, so expected texts match what the view prints.
DropdownRow row(std::string id, double fill, std::optional<double> seconds = 3600) {
  DropdownRow r;
  r.id = id;
  r.title = "Account " + id;
  r.percent = static_cast<std::int64_t>(std::lround(fill * 100));
  r.barFill = fill;
  r.secondsUntilReset = seconds;
  r.countdown = DropdownRow::countdownText(seconds);
  return r;
}

std::vector<DropdownRow> rows(int n) {
  std::vector<DropdownRow> out;
  // Fills fall by 0.1 per row from 0.9, so r1 is the fullest and the rows arrive in top-first
  // order.
  for (int i = 0; i < n; ++i) out.push_back(row("r" + std::to_string(i + 1), 0.9 - 0.1 * i));
  return out;
}

// Counts non-overlapping matches by resuming after each hit.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// One bar: its track width, its fill width (-1 until a fill capsule follows) and the fill's tint
// name.
struct Bar {
  double track_width;
  double fill_width;
  std::string tint;
};

// The capsule bars of an SVG, in drawing order: each track followed by its fill.
std::vector<Bar> bars(const std::string& svg) {
  // Captures the width, the data-fill style and the optional tint of each capsule rect. The
  // attributes must appear in this order to match.
  static const std::regex kCapsule(
      "<rect class=\"capsule\" x=\"[^\"]*\" y=\"[^\"]*\" "
      "width=\"([^\"]*)\"[^>]*data-fill=\"([a-z-]*)\"(?: data-tint=\"([a-z]*)\")?");
  std::vector<Bar> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kCapsule);
       it != std::sregex_iterator(); ++it) {
    double width = std::stod((*it)[1]);
    // A quaternary capsule is a track and opens a new bar, and the next capsule is taken as its
    // fill. A fill that comes before any track is ignored.
    if ((*it)[2] == "quaternary") {
      out.push_back({width, -1, ""});
    } else if (!out.empty()) {
      out.back().fill_width = width;
      out.back().tint = (*it)[3];
    }
  }
  return out;
}

TEST(WidgetViewsTest, NoRowsShowsTheHeaderAndTheNoteOrTheDefaultLine) {
  std::string with_note = renderOutline(SmallWidgetView({}, "No usage yet.").body());
  EXPECT_NE(with_note.find("Text(\"PlexMoor\") font: caption bold"), std::string::npos);
  EXPECT_NE(with_note.find("Text(\"No reading yet\") font: headline"), std::string::npos);
  EXPECT_NE(with_note.find("Text(\"No usage yet.\") font: caption opacity: 0.8"),
            std::string::npos);
  // The note replaces the default line, so "Open Usage" must be absent.
  EXPECT_EQ(with_note.find("Open Usage"), std::string::npos);

  std::string medium = renderOutline(MediumWidgetView({}, std::nullopt).body());
  EXPECT_NE(medium.find("Text(\"Open Usage to record your first allowance.\") font: caption"),
            std::string::npos);
  EXPECT_NE(medium.find("Text(\"Plan allowances\") font: caption opacity: 0.76"),
            std::string::npos);
  // With no rows there is no bar, not even a track.
  EXPECT_EQ(count(medium, "Capsule"), 0);
}

TEST(WidgetViewsTest, MediumListShowsRowsTwoToFourAndCountsTheRest) {
  struct Case {
    int rows;
    int list_rows;
    const char* more;
  } cases[] = {{1, 0, nullptr},
               {2, 1, nullptr},
               {4, 3, nullptr},
               {5, 3, "+1 more in Usage"},
               {7, 3, "+3 more in Usage"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    std::string outline = renderOutline(MediumWidgetView(rows(c.rows), std::nullopt).body());
    // The divider appears exactly when a list does.
    EXPECT_EQ(count(outline, "Divider"), c.list_rows > 0 ? 1 : 0);
    EXPECT_EQ(count(outline, "HStack(alignment: center) font: caption2 medium id:"), c.list_rows);
    // Expects one track for the top row plus one for each list row.
    EXPECT_EQ(count(outline, "Capsule(style: continuous) fill: quaternary"), 1 + c.list_rows);
    EXPECT_EQ(count(outline, " more in Usage"), c.more ? 1 : 0);
    if (c.more) {
      EXPECT_NE(outline.find(std::string("Text(\"") + c.more + "\")"), std::string::npos);
    }
    // The top row is the first row; the list starts with the second.
    EXPECT_NE(outline.find("Text(\"Account r1\") font: caption semibold lineLimit: 1"),
              std::string::npos);
    if (c.list_rows > 0) {
      EXPECT_NE(outline.find("id: \"r2\""), std::string::npos);
      EXPECT_NE(
          outline.find("Text(\"Account r" + std::to_string(c.list_rows + 1) + "\") lineLimit: 1"),
          std::string::npos);
    }
    // Row 5 never gets an identity, since the list stops at row 4 however many rows there are.
    EXPECT_EQ(outline.find("id: \"r5\""), std::string::npos);
  }
  // The divider is overlaid with white.
  std::string outline = renderOutline(MediumWidgetView(rows(2), std::nullopt).body());
  // The divider's overlay shows in the outline as an overlay node with a white layer at 0.22
  // opacity.
  EXPECT_NE(outline.find("overlay\n"), std::string::npos);
  EXPECT_NE(outline.find("layer: Color(white opacity 0.22)"), std::string::npos);
}

TEST(WidgetViewsTest, SmallViewNeverShowsTheListOrTheCaption) {
  // On the medium size, 1, 3 and 5 rows would give no list, a partial list and an overflow count.
  // The small view must show none of these.
  for (int n : {1, 3, 5}) {
    SCOPED_TRACE(n);
    std::string outline = renderOutline(SmallWidgetView(rows(n), std::nullopt).body());
    EXPECT_EQ(outline.find("Plan allowances"), std::string::npos);
    EXPECT_EQ(outline.find("Divider"), std::string::npos);
    EXPECT_EQ(outline.find("more in Usage"), std::string::npos);
    EXPECT_EQ(count(outline, "Capsule(style: continuous) fill: quaternary"), 1);
    EXPECT_NE(outline.find("frame(idealWidth: 164, idealHeight: 164, alignment: center)"),
              std::string::npos);
  }
  std::string medium = renderOutline(MediumWidgetView(rows(1), std::nullopt).body());
  EXPECT_NE(medium.find("frame(idealWidth: 350, idealHeight: 164, alignment: center)"),
            std::string::npos);
}

TEST(WidgetViewsTest, TopRowShowsPercentUsedAndTheResetLine) {
  struct Case {
    std::optional<double> seconds;
    const char* line;
  } cases[] = {{0, "Reset due"},
               {-30, "Reset due"},
               {std::nan(""), "Reset due"},
               {std::nullopt, "Reset time unavailable"},
               {3600, "Resets in 1h 0m"},
               {59, "Resets in <1m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string outline =
        renderOutline(SmallWidgetView({row("a", 0.42, c.seconds)}, std::nullopt).body());
    EXPECT_NE(outline.find(std::string("Text(\"") + c.line +
                           "\") font: caption2 monospacedDigit lineLimit: 1 opacity: 0.84"),
              std::string::npos);
    EXPECT_NE(outline.find("HStack(alignment: firstTextBaseline, spacing: 4)\n"),
              std::string::npos);
    // The helper sets the percent to lround(0.42 * 100) = 42, shown as "42%".
    EXPECT_NE(outline.find("Text(\"42%\") font: system 35 medium rounded"), std::string::npos);
    EXPECT_NE(outline.find("Text(\"used\") font: caption"), std::string::npos);
  }
}

TEST(UsageBarTest, TintAndWidthFollowTheClampedFill) {
  struct Case {
    double fill;
    const char* tint;
    double fraction;
  } cases[] = {{0.74, "indigo", 0.74},
               {0.75, "orange", 0.75},
               {0.89, "orange", 0.89},
               {0.9, "red", 0.9},
               {1.3, "red", 1},
               {-0.2, "indigo", 0},
               {std::nan(""), "indigo", 0},
               {std::numeric_limits<double>::infinity(), "red", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    // At 200 points wide, 0.74 draws a 148-point fill on a 200-point track.
    std::string svg = renderSVG(UsageBar{c.fill}.body(), 200, 40);
    std::vector<Bar> found = bars(svg);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].track_width, 200);
    EXPECT_NEAR(found[0].fill_width, c.fraction * 200, 0.01);
    EXPECT_EQ(found[0].tint, c.tint);
    // The bar keeps its 6-point height inside the 40-point picture.
    EXPECT_NE(svg.find("height=\"6\""), std::string::npos);
    std::string outline = renderOutline(UsageBar{c.fill}.body());
    EXPECT_NE(outline.find(std::string("linearGradient(") + c.tint + " opacity 0.72 -> " + c.tint +
                           ", leading -> trailing)"),
              std::string::npos);
  }
}

TEST(UsageBarTest, EveryBarOfTheMediumWidgetIsItsRowsFractionOfTheTrack) {
  // Five rows: the top block and three list rows get bars, and the fifth row only adds to the "+1
  // more" count.
  std::vector<DropdownRow> list = {row("a", 1.0), row("b", 0.8), row("c", 0.5), row("d", 0.0),
                                   row("e", 0.3)};
  std::string svg = renderSVG(MediumWidgetView(list, std::nullopt).body(), 350, 164);
  std::vector<Bar> found = bars(svg);
  // Four bars, for rows a to d, so row e's fill never appears.
  ASSERT_EQ(found.size(), 4u);
  // Red for 1.0, orange for 0.8, and indigo for both 0.5 and 0.
  const char* tints[] = {"red", "orange", "indigo", "indigo"};
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    // The list's tracks are narrower than the full width but still over 50 points. Each fill must
    // be its row's fraction of its own track, so row d's 0 draws an empty fill.
    EXPECT_GT(found[i].track_width, 50);
    EXPECT_NEAR(found[i].fill_width, list[i].barFill * found[i].track_width, 0.02);
    EXPECT_EQ(found[i].tint, tints[i]);
  }
  EXPECT_NE(svg.find(">+1 more in Usage</text>"), std::string::npos);
}

TEST(SvgTest, TextsAreEscapedTruncatedAndKeptValid) {
  DropdownRow r = row("x", 0.5);
  // The title mixes XML-special characters, a control byte and a byte that is not valid UTF-8.
  r.title = "A&B <co> \"q\"\x01 \xff end";
  std::string svg = renderSVG(SmallWidgetView({r}, std::nullopt).body(), 164, 164);
  // The ampersand, angle brackets and quotes become entities. The control byte and the invalid
  // byte are each replaced by the same sequence, and the raw control byte must not remain.
  EXPECT_NE(svg.find("A&amp;B &lt;co&gt; &quot;q&quot;\xEF\xBF\xBD \xEF\xBF\xBD end"),
            std::string::npos);
  EXPECT_EQ(svg.find('\x01'), std::string::npos);

  // A title much wider than the 164-point picture, with line limit 1, must be cut to a short run
  // of W followed by an ellipsis.
  r.title = std::string(80, 'W');
  svg = renderSVG(SmallWidgetView({r}, std::nullopt).body(), 164, 164);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(">(W+)\u2026</text>")));
  EXPECT_LT(m[1].length(), 20);
  EXPECT_GT(m[1].length(), 3);
}

TEST(SvgTest, TextsWithoutLineLimitWrapAtWordBoundaries) {
  // The note has no line limit, so it must wrap rather than truncate.
  std::string svg = renderSVG(
      SmallWidgetView({}, "No usage yet. Start the gateway from the menu bar.").body(), 164, 164);
  std::vector<std::string> lines;
  // Picks up every 11-point text line. The header comes first, so the note's lines start at index
  // 1.
  static const std::regex kLine("font-size=\"11\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kLine); it != std::sregex_iterator();
       ++it) {
    lines.push_back((*it)[1]);
  }
  ASSERT_GE(lines.size(), 3u);  // the bold header, then the note on two lines or more
  std::string joined;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("\u2026"), std::string::npos);
    joined += (i > 1 ? " " : "") + lines[i];
  }
  // Rejoining the lines with single spaces must give back the note exactly, so breaks fall only at
  // spaces and no word is cut.
  EXPECT_EQ(joined, "No usage yet. Start the gateway from the menu bar.");
}

TEST(SvgTest, GraphemeClustersStayWhole) {
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // The e with the two bytes after it, the family sequence and x count as three clusters. A
  // two-cluster prefix keeps the first two whole.
  EXPECT_EQ(graphemeCount("e\xCC\x81" + family + "x"), 3u);
  EXPECT_EQ(graphemePrefix("e\xCC\x81" + family + "x", 2), "e\xCC\x81" + family);
  // displayable replaces the newline and the trailing incomplete byte, each with the same
  // sequence.
  EXPECT_EQ(displayable("ok\n\xC3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SvgTest, WidgetUrlWrapsThePicture) {
  // The link and the container background are applied outside the view's own body.
  View v = SmallWidgetView({}, std::nullopt)
               .body()
               .widgetURL("plexmoor://usage")
               .withContainerBackground(ShapeStyle::background());
  std::string svg = renderSVG(v, 164, 164);
  // The picture must start with the svg root at the requested size.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"164\" height=\"164\"", 0),
            0u);
  EXPECT_NE(svg.find("<a href=\"plexmoor://usage\">"), std::string::npos);
  // The container background fills the whole picture from the origin, in white for the default
  // background style.
  EXPECT_NE(svg.find("class=\"container-background\" x=\"0\" y=\"0\" width=\"164\" height=\"164\" "
                     "fill=\"#FFFFFF\""),
            std::string::npos);
}

TEST(SignalTest, MarkAndPanel) {
  std::string mark = renderOutline(SignalMark().body());
  EXPECT_EQ(mark,
            "Image(systemName: \"point.3.connected.trianglepath.dotted\") font: system 14 bold "
            "foreground: sRGB(0.78, 0.77, 1) accessibilityHidden\n");

  // The content closure runs once, in the constructor, and its 200 by 100 frame becomes the
  // panel's content.
  View panel = SignalPanel([] { return Text("hi").frame(200, 100); }).body();
  std::string outline = renderOutline(panel);
  EXPECT_NE(outline.find("clipShape(RoundedRectangle(cornerRadius: 17, style: continuous))"),
            std::string::npos);
  // The white foreground sits on the content's frame, with the text nested below it.
  EXPECT_NE(outline.find("frame(width: 200, height: 100) foreground: white\n      Text(\"hi\")"),
            std::string::npos);
  EXPECT_NE(outline.find("linearGradient(sRGB(0.065, 0.075, 0.13) -> sRGB(0.16, 0.14, 0.28) -> "
                         "sRGB(0.24, 0.23, 0.42), bottomLeading -> topTrailing)"),
            std::string::npos);
  std::string svg = renderSVG(panel, 200, 100);
  // Traced from the stroke formula: 0.34*200 = 68, 0.75*100 = 75, 0.79*200 = 158, 0.68*200 = 136,
  // 75 - 63 = 12 and 200 + 5 = 205.
  EXPECT_EQ(count(svg, "<path d=\"M68 75 C158 75 136 12 205 12\""), 1);  // i = 0
  // One brighter stroke, for i = 4, and eight faint ones.
  EXPECT_EQ(count(svg, "stroke-opacity=\"0.19\""), 1);
  EXPECT_EQ(count(svg, "stroke-opacity=\"0.06\""), 8);  // 0.055 at two decimals
  EXPECT_NE(svg.find("rx=\"17\""), std::string::npos);
}

TEST(FormatTest, NumbersAreLocaleFree) {
  // Numbers use a point decimal whatever the locale and print whole values without decimals.
  // Negative zero loses its sign, and infinity and NaN are spelled out.
  EXPECT_EQ(formatNumber(0.76), "0.76");
  EXPECT_EQ(formatNumber(350), "350");
  EXPECT_EQ(formatNumber(-0.0), "0");
  EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity()), "infinity");
  EXPECT_EQ(formatNumber(std::nan("")), "nan");
}

}  // namespace
}  // namespace PlexmoorWidgetUI
