/*
 * Writes a View tree as an indented plain-text outline, one node a line. `name` and `describe`
 * turn enums, fonts, colours, unit points and shape styles into short words. `head` gives a node's
 * kind with its layout arguments, and `attributes` appends the modifiers the node sets. `write`
 * recurses depth first, indenting two spaces a level. `formatNumber` is shared with the SVG
 * renderer.
 */
#include <charconv>
#include <cmath>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorWidgetUI/renderers.h"

namespace PlexmoorWidgetUI {
namespace {

const char* name(HorizontalAlignment a) {
  switch (a) {
    case HorizontalAlignment::leading:
      return "leading";
    case HorizontalAlignment::center:
      return "center";
    case HorizontalAlignment::trailing:
      return "trailing";
  }
  // Reached only for a value that is none of the listed enumerators.
  return "center";
}

const char* name(VerticalAlignment a) {
  switch (a) {
    case VerticalAlignment::top:
      return "top";
    case VerticalAlignment::center:
      return "center";
    case VerticalAlignment::bottom:
      return "bottom";
    case VerticalAlignment::firstTextBaseline:
      return "firstTextBaseline";
  }
  return "center";
}

const char* name(Alignment a) {
  switch (a) {
    case Alignment::topLeading:
      return "topLeading";
    case Alignment::top:
      return "top";
    case Alignment::leading:
      return "leading";
    case Alignment::center:
      return "center";
  }
  return "center";
}

std::string describe(const Font& f) {
  std::string out;
  switch (f.style) {
    case Font::TextStyle::caption:
      out = "caption";
      break;
    case Font::TextStyle::caption2:
      out = "caption2";
      break;
    case Font::TextStyle::headline:
      out = "headline";
      break;
    case Font::TextStyle::body:
      out = "body";
      break;
    case Font::TextStyle::system:
      // Only system fonts carry a size, for example "system 12 semibold rounded".
      out = "system " + formatNumber(f.size);
      break;
  }
  // Regular weight and the default design add nothing, so "caption" alone means a plain caption.
  switch (f.weight) {
    case Font::Weight::regular:
      break;
    case Font::Weight::medium:
      out += " medium";
      break;
    case Font::Weight::semibold:
      out += " semibold";
      break;
    case Font::Weight::bold:
      out += " bold";
      break;
  }
  if (f.design == Font::Design::rounded) out += " rounded";
  return out;
}

std::string describe(const Color& c) {
  std::string out;
  switch (c.name) {
    case Color::Name::red:
      out = "red";
      break;
    case Color::Name::orange:
      out = "orange";
      break;
    case Color::Name::indigo:
      out = "indigo";
      break;
    case Color::Name::white:
      out = "white";
      break;
    case Color::Name::sRGB:
      // Channels print through formatNumber, for example "sRGB(1, 0.5, 0)".
      out = "sRGB(" + formatNumber(c.r) + ", " + formatNumber(c.g) + ", " + formatNumber(c.b) + ")";
      break;
  }
  // Full opacity is left out; 0.4 gives "red opacity 0.4".
  if (c.opacity != 1) out += " opacity " + formatNumber(c.opacity);
  return out;
}

std::string describe(const UnitPoint& p) {
  // The four named points print by name; any other point prints as coordinates, such as "(0.5,
  // 0)".
  if (p == UnitPoint::leading()) return "leading";
  if (p == UnitPoint::trailing()) return "trailing";
  if (p == UnitPoint::bottomLeading()) return "bottomLeading";
  if (p == UnitPoint::topTrailing()) return "topTrailing";
  return "(" + formatNumber(p.x) + ", " + formatNumber(p.y) + ")";
}

std::string describe(const ShapeStyle& s) {
  switch (s.kind) {
    case ShapeStyle::Kind::color:
      return describe(s.color);
    case ShapeStyle::Kind::quaternary:
      return "quaternary";
    case ShapeStyle::Kind::primary:
      return "primary";
    case ShapeStyle::Kind::background:
      return "background";
    case ShapeStyle::Kind::linearGradient: {
      std::string out = "linearGradient(";
      for (std::size_t i = 0; i < s.stops.size(); ++i) {
        if (i > 0) out += " -> ";
        out += describe(s.stops[i]);
      }
      // Two stops from leading to trailing give "linearGradient(red -> orange, leading ->
      // trailing)".
      return out + ", " + describe(s.start) + " -> " + describe(s.end) + ")";
    }
  }
  return "primary";
}

// An absent value gives an empty string, which joinNonEmpty then skips.
std::string optionalNumber(const char* label, const std::optional<double>& v) {
  return v ? std::string(label) + ": " + formatNumber(*v) : std::string();
}

// Joins with ", " and skips empty parts, so {"", "height: 4", ""} gives "height: 4".
std::string joinNonEmpty(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string head(const View& v) {
  // Spacing is shown only when set; otherwise the stack uses its default.
  std::string spacing = v.spacing ? ", spacing: " + formatNumber(*v.spacing) : "";
  switch (v.kind) {
    case View::Kind::vstack:
      return "VStack(alignment: " + std::string(name(v.horizontal)) + spacing + ")";
    case View::Kind::hstack:
      return "HStack(alignment: " + std::string(name(v.vertical)) + spacing + ")";
    case View::Kind::zstack:
      return "ZStack(alignment: " + std::string(name(v.alignment)) + ")";
    case View::Kind::text:
      return "Text(" + PlexmoorCore::quotedLiteral(v.text.resolved()) + ")";
    case View::Kind::image:
      return "Image(systemName: " + PlexmoorCore::quotedLiteral(v.systemName) + ")";
    case View::Kind::spacer:
      return v.minLength ? "Spacer(minLength: " + formatNumber(*v.minLength) + ")" : "Spacer";
    case View::Kind::divider:
      return "Divider";
    case View::Kind::capsule: {
      std::string out = v.continuousCorners ? "Capsule(style: continuous)" : "Capsule";
      out += " fill: " + describe(v.fill);
      // The width is a fraction of the enclosing geometry reader's width, not an absolute size.
      if (v.widthFraction) out += " width: " + formatNumber(*v.widthFraction) + " of geometry";
      return out;
    }
    case View::Kind::gradient:
      return describe(v.fill);
    case View::Kind::color:
      return "Color(" + describe(v.fill) + ")";
    case View::Kind::canvas:
      return "Canvas";
    case View::Kind::geometry:
      return "GeometryReader";
    case View::Kind::padding:
      return "padding(" + formatNumber(v.inset) + ")";
    case View::Kind::frame: {
      std::string args = joinNonEmpty(
          {optionalNumber("width", v.width), optionalNumber("height", v.height),
           optionalNumber("maxWidth", v.maxWidth), optionalNumber("maxHeight", v.maxHeight),
           optionalNumber("idealWidth", v.idealWidth),
           optionalNumber("idealHeight", v.idealHeight)});
      // Alignment is listed only when neither a fixed width nor a fixed height is set, for example
      // "frame(maxWidth: infinity, alignment: leading)".
      if (!v.width && !v.height) args += ", alignment: " + std::string(name(v.alignment));
      return "frame(" + args + ")";
    }
    case View::Kind::overlay:
      return "overlay";
    case View::Kind::background:
      return "background";
    case View::Kind::clip:
      return "clipShape(RoundedRectangle(cornerRadius: " + formatNumber(v.cornerRadius) +
             (v.continuousCorners ? ", style: continuous))" : "))");
  }
  return "View";
}

std::string attributes(const View& v) {
  std::string out;
  if (v.font) out += " font: " + describe(*v.font);
  if (v.monospacedDigit) out += " monospacedDigit";
  if (v.lineLimit) out += " lineLimit: " + std::to_string(*v.lineLimit);
  if (v.foreground) out += " foreground: " + describe(*v.foreground);
  // Opacity 1 is the default and is not printed.
  if (v.opacity != 1) out += " opacity: " + formatNumber(v.opacity);
  if (v.accessibilityHidden) out += " accessibilityHidden";
  if (!v.identity.empty()) out += " id: " + PlexmoorCore::quotedLiteral(v.identity);
  if (!v.url.empty()) out += " widgetURL: " + PlexmoorCore::quotedLiteral(v.url);
  if (v.containerBackground) out += " containerBackground: " + describe(*v.containerBackground);
  return out;
}

// Each line holds the indent, the prefix, the head and the attributes, followed by the children
// one level deeper.
void write(const View& v, int depth, const char* prefix, std::string& out) {
  out.append(depth * 2, ' ');
  out += prefix;
  out += head(v);
  out += attributes(v);
  out += '\n';
  // For overlay and background, child 0 is the content and every later child is marked "layer: ".
  bool layered = v.kind == View::Kind::overlay || v.kind == View::Kind::background;
  for (std::size_t i = 0; i < v.children.size(); ++i) {
    write(v.children[i], depth + 1, layered && i > 0 ? "layer: " : "", out);
  }
}

}  // namespace

// Shortest round-trip text from std::to_chars, which ignores the locale; 64 bytes is more than any
// double needs.
std::string formatNumber(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "infinity" : "-infinity";
  // Also catches -0, so "-0" is never printed.
  if (value == 0) return "0";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// The root has no indent and no prefix.
std::string renderOutline(const View& view) {
  std::string out;
  write(view, 0, "", out);
  return out;
}

}  // namespace PlexmoorWidgetUI
