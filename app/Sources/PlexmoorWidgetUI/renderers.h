#ifndef PLEXMOOR_WIDGET_UI_RENDERERS_H_
#define PLEXMOOR_WIDGET_UI_RENDERERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/graphemes.h"
#include "PlexmoorWidgetUI/view.h"

namespace PlexmoorWidgetUI {

// A plain-text outline of the tree: one node a line, children indented by two spaces,
// texts as shown (quoted and escaped), followed by the attributes that the node sets.
std::string renderOutline(const View& view);

// An SVG picture of the tree laid out in a `width` × `height` canvas. Capsules carry
// data-fill (their fill kind) and, for gradients, data-tint (the colour's name), so that
// their geometry and tint can be checked.
std::string renderSVG(const View& view, double width, double height);

// A number as shortest round-trip decimal text, independent of the locale; "infinity",
// "-infinity" and "nan" for the values that are not finite.
std::string formatNumber(double value);

// Text measuring shared by the renderers (grapheme clusters by the Unicode rules).
using PlexmoorCore::forEachGrapheme;
using PlexmoorCore::graphemeCount;
using PlexmoorCore::graphemePrefix;
// `text` cut at its line-break opportunities (Unicode line breaking); each piece keeps
// its trailing spaces.
std::vector<std::string> lineBreakSegments(std::string_view text);
// Valid UTF-8 with ill-formed sequences and control characters replaced by U+FFFD.
std::string displayable(std::string_view text);

}  // namespace PlexmoorWidgetUI

#endif  // PLEXMOOR_WIDGET_UI_RENDERERS_H_
