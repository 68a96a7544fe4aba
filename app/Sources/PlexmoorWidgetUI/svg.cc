/*
 * Lays out a View tree and draws it as SVG in two steps. `measure` proposes a width and height to
 * a node and returns the size it takes; `place` and `draw` then give each node a rect and append
 * SVG elements to `out`. `stack` is shared by both steps and runs again at draw time with the rect
 * it is given. `Env` carries the inherited font, foreground, line limit, enclosing stack axis and
 * geometry width down the tree by value. Gradients and clip paths get ids from one counter, so one
 * Renderer per picture keeps ids unique. `renderSVG` measures and places the root, then wraps the
 * body in <svg> and, when a node sets a URL, in a link.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "PlexmoorWidgetUI/renderers.h"

namespace PlexmoorWidgetUI {
namespace {

// Used when a stack sets no spacing or a spacer sets no minLength.
constexpr double kDefaultSpacing = 8;
constexpr double kDefaultSpacerLength = 8;

struct Size {
  double w = 0, h = 0;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// The axis of the nearest enclosing stack; it is reset to none under a ZStack item's measure call,
// inside a geometry reader and for overlay or background layers.
enum class Axis { none, horizontal, vertical };

// What flows down the tree.
struct Env {
  Font font = Font{};
  bool mono = false;
  std::optional<int> lineLimit;
  ShapeStyle foreground = ShapeStyle::primary();
  Axis axis = Axis::none;
  double geometryWidth = 0;
};

// Only the modifiers a node sets replace the inherited values; axis and geometryWidth pass through
// untouched.
Env applied(const View& v, Env env) {
  if (v.font) env.font = *v.font;
  if (v.monospacedDigit) env.mono = true;
  if (v.lineLimit) env.lineLimit = v.lineLimit;
  if (v.foreground) env.foreground = *v.foreground;
  return env;
}

// NaN and infinities become 0 and negatives are clamped to 0; for example, a padding of 60 on a
// width of 100 gives 100 - 120, which becomes 0.
double safe(double v) { return std::isfinite(v) ? std::max(v, 0.0) : 0.0; }

// Clamping to ±1e12 keeps fixed notation within the buffer; the value is rounded to two decimals
// and trailing zeros are stripped, so 12.50 gives "12.5" and 3.004 gives "3".
std::string num(double value) {
  if (!std::isfinite(value)) value = 0;
  value = std::clamp(value, -1e12, 1e12);
  double rounded = std::round(value * 100) / 100;
  // A tiny negative value such as -0.001 rounds to -0, which equals 0 and prints as "0".
  if (rounded == 0) return "0";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 2);
  std::string out(buf, result.ptr);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// Advance of one grapheme in ems, by the class of its first character: an estimate that
// errs on the wide side so that laid-out texts do not run into each other.
double advance(std::string_view grapheme) {
  // Only the first byte is checked, so any multi-byte grapheme gets the 1.0 advance; an empty
  // grapheme counts as a space.
  unsigned char c = grapheme.empty() ? ' ' : static_cast<unsigned char>(grapheme[0]);
  if (c == ' ') return 0.32;
  if (c == '%' || c == 'm' || c == 'w' || c == 'M' || c == 'W') return 0.95;
  if (c >= '0' && c <= '9') return 0.64;
  if (c == 'i' || c == 'l' || c == 'j' || c == '.' || c == ',' || c == ':' || c == '\'') return 0.3;
  if (c == 'f' || c == 't' || c == 'r' || c == 'I') return 0.42;
  if (c >= 'A' && c <= 'Z') return 0.7;
  if (c < 0x80) return 0.6;
  return 1.0;  // other scripts and emoji
}

double weightFactor(const Font& f) {
  switch (f.weight) {
    case Font::Weight::regular:
      return 1.0;
    case Font::Weight::medium:
      return 1.03;
    case Font::Weight::semibold:
      return 1.07;
    case Font::Weight::bold:
      return 1.1;
  }
  return 1.0;
}

double textWidth(std::string_view text, const Font& f) {
  double ems = 0;
  forEachGrapheme(text, [&](std::string_view g) { ems += advance(g); });
  // Ems × point size × weight factor; "10%" is 0.64 + 0.64 + 0.95 = 2.23 ems, which at 12 points
  // regular is 26.76 wide.
  return ems * f.pointSize() * weightFactor(f);
}

// Line height is 1.25 times the point size and ascent is 0.98 times it; for 12 points that is 15
// and 11.76.
double lineHeight(const Font& f) { return f.pointSize() * 1.25; }
double ascent(const Font& f) { return f.pointSize() * 0.98; }

std::string trimmedEnd(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Breaks a text into the lines that fit `width`; a piece wider than a line keeps a line
// of its own (and is cut when drawn). At most `limit` lines when given.
std::vector<std::string> wrapped(const std::string& text, const Font& font, double width,
                                 std::optional<int> limit) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& piece : lineBreakSegments(text)) {
    // Greedy filling: the width test ignores trailing spaces, and a non-empty line is required, so
    // the first piece always goes in even when it is too wide.
    if (!line.empty() && textWidth(trimmedEnd(line + piece), font) > width) {
      lines.push_back(trimmedEnd(line));
      line.clear();
    }
    line += piece;
  }
  // An empty text still gives one empty line, so it measures one line high.
  if (!line.empty() || lines.empty()) lines.push_back(trimmedEnd(line));
  // With limit 2 and lines "a", "b", "c", the result is "a" and "b c"; drawLine cuts the last line
  // with an ellipsis when it is too wide.
  if (limit && *limit > 0 && lines.size() > static_cast<std::size_t>(*limit)) {
    // The last kept line takes the rest, to be cut with an ellipsis.
    std::string rest;
    for (std::size_t i = static_cast<std::size_t>(*limit) - 1; i < lines.size(); ++i) {
      if (!rest.empty()) rest += ' ';
      rest += lines[i];
    }
    lines.resize(static_cast<std::size_t>(*limit));
    lines.back() = rest;
  }
  return lines;
}

// Whether a child waits for a share of the space left along `axis` instead of being measured
// first. Fill shapes are flexible; texts, images and dividers are not; wrapper kinds ask their
// first child, which they must have.
bool flexible(const View& v, Axis axis) {
  switch (v.kind) {
    case View::Kind::spacer:
    case View::Kind::capsule:
    case View::Kind::gradient:
    case View::Kind::color:
    case View::Kind::canvas:
    case View::Kind::geometry:
      return true;
    case View::Kind::divider:
    case View::Kind::text:
    case View::Kind::image:
      return false;
    case View::Kind::padding:
    case View::Kind::overlay:
    case View::Kind::background:
    case View::Kind::clip:
      return flexible(v.children[0], axis);
    case View::Kind::frame:
      // A fixed size on the axis makes a frame rigid, and an infinite maximum makes it flexible;
      // otherwise its child decides.
      if (axis == Axis::horizontal) {
        if (v.width) return false;
        if (v.maxWidth && std::isinf(*v.maxWidth)) return true;
      } else {
        if (v.height) return false;
        if (v.maxHeight && std::isinf(*v.maxHeight)) return true;
      }
      return flexible(v.children[0], axis);
    case View::Kind::vstack:
    case View::Kind::hstack:
    case View::Kind::zstack: {
      Axis own = v.kind == View::Kind::hstack   ? Axis::horizontal
                 : v.kind == View::Kind::vstack ? Axis::vertical
                                                : Axis::none;
      // A spacer stretches only along the axis of the stack that holds it.
      return std::any_of(v.children.begin(), v.children.end(), [&](const View& c) {
        // An HStack holding a VStack whose only flexible child is a Spacer is not horizontally
        // flexible, because that spacer stretches only vertically.
        if (c.kind == View::Kind::spacer) return own == axis;
        return flexible(c, axis);
      });
    }
  }
  return false;
}

class Renderer {
 public:
  std::string out;

  // The node's own modifiers apply before measuring, so a Text's font sets its own size; proposals
  // are cleaned with `safe` first.
  Size measure(const View& v, double pw, double ph, Env env) {
    env = applied(v, env);
    pw = safe(pw);
    ph = safe(ph);
    switch (v.kind) {
      case View::Kind::text: {
        std::string text = displayable(v.text.resolved());
        double natural = textWidth(text, env.font);
        // A text that fits, or that is limited to one line, takes one line and at most the
        // proposed width; anything wider is cut when drawn.
        if (natural <= pw || (env.lineLimit && *env.lineLimit <= 1)) {
          return {std::min(natural, pw), lineHeight(env.font)};
        }
        std::vector<std::string> lines = wrapped(text, env.font, pw, env.lineLimit);
        double widest = 0;
        for (const std::string& line : lines) widest = std::max(widest, textWidth(line, env.font));
        // The height is one line height per wrapped line, and the width is the widest line, capped
        // at the proposal.
        return {std::min(widest, pw), lineHeight(env.font) * static_cast<double>(lines.size())};
      }
      case View::Kind::image: {
        // A symbol is 1.2 times the point size wide and the point size tall.
        double s = env.font.pointSize();
        return {s * 1.2, s};
      }
      case View::Kind::spacer: {
        double len = v.minLength.value_or(kDefaultSpacerLength);
        // In a stack, a spacer takes its minimum length along the axis and nothing across it;
        // elsewhere it fills the proposal.
        if (env.axis == Axis::horizontal) return {len, 0};
        if (env.axis == Axis::vertical) return {0, len};
        return {pw, ph};
      }
      case View::Kind::divider:
        // A divider is a 1-unit line across the enclosing stack's axis.
        if (env.axis == Axis::horizontal) return {1, ph};
        return {pw, 1};
      case View::Kind::capsule:
        // The width comes from env.geometryWidth, which only draw's geometry case sets; a fraction
        // of 0.25 under a 200-wide reader gives 50, and elsewhere the width is 0.
        if (v.widthFraction) return {safe(*v.widthFraction) * env.geometryWidth, ph};
        return {pw, ph};
      case View::Kind::gradient:
      case View::Kind::color:
      case View::Kind::canvas:
        return {pw, ph};
      case View::Kind::geometry:
        return {pw, ph};
      case View::Kind::padding: {
        // The child is offered the proposal less the inset on both sides, and the inset is added
        // back; inset 4 and pw 100 give the child 92.
        Size c = measure(v.children[0], pw - 2 * v.inset, ph - 2 * v.inset, env);
        return {c.w + 2 * v.inset, c.h + 2 * v.inset};
      }
      case View::Kind::frame: {
        // A fixed width or height replaces the proposal for the child; frameSize then decides the
        // frame's own size.
        Size c = measure(v.children[0], v.width.value_or(pw), v.height.value_or(ph), env);
        return frameSize(v, c, pw, ph);
      }
      case View::Kind::overlay:
      case View::Kind::background:
      case View::Kind::clip:
        return measure(v.children[0], pw, ph, env);
      case View::Kind::vstack:
      case View::Kind::hstack: {
        Size total;
        stack(v, pw, ph, env, &total);
        return total;
      }
      case View::Kind::zstack: {
        Size total;
        // A ZStack is as wide and as tall as its largest child on each axis.
        for (const View& c : v.children) {
          Size s = measure(c, pw, ph, env);
          total.w = std::max(total.w, s.w);
          total.h = std::max(total.h, s.h);
        }
        return total;
      }
    }
    return {};
  }

  // A <g> is opened only for opacity or hiding; the container background is painted at the node's
  // full rect before its content.
  void place(const View& v, Rect r, Env env) {
    env = applied(v, env);
    std::string group;
    if (v.opacity != 1) group += " opacity=\"" + num(v.opacity) + "\"";
    if (v.accessibilityHidden) group += " aria-hidden=\"true\"";
    if (!group.empty()) out += "<g" + group + ">\n";
    if (v.containerBackground) shape(r, *v.containerBackground, 0, "container-background");
    draw(v, r, env);
    if (!group.empty()) out += "</g>\n";
  }

 private:
  int next_id_ = 0;

  // A fixed size replaces the child's size; a maximum grows the size to min(proposal, max) but
  // never below the child, so maxWidth infinity, pw 300 and a child 80 wide give 300.
  static Size frameSize(const View& v, Size c, double pw, double ph) {
    Size s = c;
    if (v.width) {
      s.w = safe(*v.width);
    } else if (v.maxWidth) {
      s.w = std::max(c.w, std::min(pw, *v.maxWidth));
    }
    if (v.height) {
      s.h = safe(*v.height);
    } else if (v.maxHeight) {
      s.h = std::max(c.h, std::min(ph, *v.maxHeight));
    }
    return s;
  }

  // Only four alignments exist: topLeading keeps the origin, top centres horizontally, leading
  // centres vertically and center does both; outer width 100, inner 40 and top give x + 30.
  static Rect aligned(Rect outer, Size inner, Alignment a) {
    Rect r{outer.x, outer.y, inner.w, inner.h};
    bool h_center = a == Alignment::top || a == Alignment::center;
    bool v_center = a == Alignment::leading || a == Alignment::center;
    if (h_center) r.x += (outer.w - inner.w) / 2;
    if (v_center) r.y += (outer.h - inner.h) / 2;
    return r;
  }

  // Lays out a stack's children along its axis; returns their sizes.
  std::vector<Size> stack(const View& v, double pw, double ph, const Env& env, Size* total) {
    bool horizontal = v.kind == View::Kind::hstack;
    Axis axis = horizontal ? Axis::horizontal : Axis::vertical;
    Env child_env = env;
    child_env.axis = axis;
    std::size_t n = v.children.size();
    double spacing = v.spacing.value_or(kDefaultSpacing);
    double main = horizontal ? pw : ph;
    double cross = horizontal ? ph : pw;
    auto propose = [&](const View& c, double along) {
      return horizontal ? measure(c, along, cross, child_env) : measure(c, cross, along, child_env);
    };
    auto along = [&](Size s) { return horizontal ? s.w : s.h; };

    std::vector<Size> sizes(n);
    std::vector<bool> flex(n);
    // The gaps between children are reserved first, and flexible spacers reserve their minimum
    // length; other flexible children reserve nothing yet.
    double used = n > 1 ? spacing * static_cast<double>(n - 1) : 0;
    std::size_t flex_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const View& c = v.children[i];
      flex[i] = flexible(c, axis);
      if (flex[i]) {
        ++flex_count;
        if (c.kind == View::Kind::spacer) used += c.minLength.value_or(kDefaultSpacerLength);
        continue;
      }
      // Rigid children are offered the stack's full length along its axis.
      sizes[i] = propose(c, main);
      used += along(sizes[i]);
    }
    double remaining = main - used;
    // Too wide: single-line texts give up their room first, then other texts and
    // nested stacks, each in order.
    for (int pass = 0; pass < 2 && remaining < 0 && horizontal; ++pass) {
      for (std::size_t i = 0; i < n && remaining < 0; ++i) {
        const View& c = v.children[i];
        if (flex[i]) continue;
        bool single_line = c.kind == View::Kind::text && applied(c, child_env).lineLimit;
        bool shrinkable = c.kind == View::Kind::text || c.kind == View::Kind::hstack ||
                          c.kind == View::Kind::vstack || c.kind == View::Kind::zstack;
        // Pass 0 shrinks only texts whose environment has a line limit; pass 1 shrinks other texts
        // and nested stacks; images, dividers and frames never shrink.
        if (pass == 0 ? !single_line : (single_line || !shrinkable)) continue;
        double before = sizes[i].w;
        // The child is offered its width plus the (negative) remainder; at width 120 with
        // remaining -30 it is offered 90, and if it takes 90 the remainder becomes 0 and the loop
        // stops.
        sizes[i] = propose(c, std::max(0.0, before + remaining));
        remaining += before - sizes[i].w;
      }
    }
    // Leftover room is split evenly and a shortfall gives 0; main 300, used 200 and two flexible
    // children give 50 each.
    double share = flex_count > 0 ? std::max(remaining, 0.0) / static_cast<double>(flex_count) : 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!flex[i]) continue;
      const View& c = v.children[i];
      if (c.kind == View::Kind::spacer) {
        // A spacer gets its minimum plus the share, while other flexible children are offered just
        // the share.
        double len = c.minLength.value_or(kDefaultSpacerLength) + share;
        sizes[i] = horizontal ? Size{len, 0} : Size{0, len};
      } else {
        sizes[i] = propose(c, share);
      }
    }
    Size t;
    for (std::size_t i = 0; i < n; ++i) {
      if (horizontal) {
        t.w += sizes[i].w;
        t.h = std::max(t.h, sizes[i].h);
      } else {
        t.h += sizes[i].h;
        t.w = std::max(t.w, sizes[i].w);
      }
    }
    // Gaps count along the axis only.
    if (n > 1) (horizontal ? t.w : t.h) += spacing * static_cast<double>(n - 1);
    *total = t;
    return sizes;
  }

  // Distance from a child's top to its first text baseline.
  double baseline(const View& v, Size s, Env env) {
    env = applied(v, env);
    if (v.kind == View::Kind::text) return ascent(env.font);
    return s.h;
  }

  void drawStack(const View& v, Rect r, const Env& env) {
    bool horizontal = v.kind == View::Kind::hstack;
    Size total;
    // Layout runs again with the rect's size, so children fit the rect they are drawn in, not the
    // first proposal.
    std::vector<Size> sizes = stack(v, r.w, r.h, env, &total);
    Env child_env = env;
    child_env.axis = horizontal ? Axis::horizontal : Axis::vertical;
    double spacing = v.spacing.value_or(kDefaultSpacing);
    double max_base = 0;
    // With a text of ascent 11.76 next to an image 14 tall, max_base is 14 and the text moves down
    // 2.24.
    if (horizontal && v.vertical == VerticalAlignment::firstTextBaseline) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        max_base = std::max(max_base, baseline(v.children[i], sizes[i], child_env));
      }
    }
    // The cursor moves along the stack axis by each child's length plus the spacing.
    double cursor = horizontal ? r.x : r.y;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Size s = sizes[i];
      Rect c{0, 0, s.w, s.h};
      if (horizontal) {
        c.x = cursor;
        switch (v.vertical) {
          case VerticalAlignment::top:
            c.y = r.y;
            break;
          case VerticalAlignment::center:
            c.y = r.y + (r.h - s.h) / 2;
            break;
          case VerticalAlignment::bottom:
            c.y = r.y + r.h - s.h;
            break;
          case VerticalAlignment::firstTextBaseline:
            c.y = r.y + max_base - baseline(v.children[i], s, child_env);
            break;
        }
        cursor += s.w + spacing;
      } else {
        c.y = cursor;
        switch (v.horizontal) {
          case HorizontalAlignment::leading:
            c.x = r.x;
            break;
          case HorizontalAlignment::center:
            c.x = r.x + (r.w - s.w) / 2;
            break;
          case HorizontalAlignment::trailing:
            c.x = r.x + r.w - s.w;
            break;
        }
        cursor += s.h + spacing;
      }
      place(v.children[i], c, child_env);
    }
  }

  static std::string hex(const Color& c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "#";
    for (double channel : {c.r, c.g, c.b}) {
      // Each channel is clamped to 0 to 1, scaled to 255 and rounded; 0.5 gives 128, which is
      // "80".
      int byte = static_cast<int>(std::lround(std::clamp(safe(channel), 0.0, 1.0) * 255));
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
    return out;
  }

  static const char* tintName(const Color& c) {
    switch (c.name) {
      case Color::Name::red:
        return "red";
      case Color::Name::orange:
        return "orange";
      case Color::Name::indigo:
        return "indigo";
      case Color::Name::white:
        return "white";
      case Color::Name::sRGB:
        return "sRGB";
    }
    return "sRGB";
  }

  // The fill attributes of a style; defines a gradient first when needed.
  std::string paint(const ShapeStyle& s, const char* attr = "fill") {
    std::string a(attr);
    switch (s.kind) {
      case ShapeStyle::Kind::color:
        return a + "=\"" + hex(s.color) + "\" " + a + "-opacity=\"" + num(s.color.opacity) + "\"";
      case ShapeStyle::Kind::quaternary:
        // The semantic styles are drawn as fixed black or white at a set opacity.
        return a + "=\"#000000\" " + a + "-opacity=\"0.1\"";
      case ShapeStyle::Kind::primary:
        return a + "=\"#000000\" " + a + "-opacity=\"0.85\"";
      case ShapeStyle::Kind::background:
        return a + "=\"#FFFFFF\" " + a + "-opacity=\"1\"";
      case ShapeStyle::Kind::linearGradient: {
        std::string id = "g" + std::to_string(++next_id_);
        out += "<defs><linearGradient id=\"" + id + "\" x1=\"" + num(s.start.x) + "\" y1=\"" +
               num(s.start.y) + "\" x2=\"" + num(s.end.x) + "\" y2=\"" + num(s.end.y) + "\">";
        for (std::size_t i = 0; i < s.stops.size(); ++i) {
          // Stops are spaced evenly: three stops get offsets 0, 0.5 and 1.
          double offset = s.stops.size() > 1 ? static_cast<double>(i) / (s.stops.size() - 1) : 0;
          out += "<stop offset=\"" + num(offset) + "\" stop-color=\"" + hex(s.stops[i]) +
                 "\" stop-opacity=\"" + num(s.stops[i].opacity) + "\"/>";
        }
        out += "</linearGradient></defs>\n";
        return a + "=\"url(#" + id + ")\"";
      }
    }
    return a + "=\"#000000\"";
  }

  void shape(Rect r, const ShapeStyle& style, double radius, const char* role,
             std::string extra = "") {
    // paint runs before "<rect" is written because it may append <defs> to `out`, which must not
    // land inside the element.
    std::string fill = paint(style);
    out += "<rect";
    // An empty role leaves out the class attribute.
    if (role[0] != '\0') out += std::string(" class=\"") + role + "\"";
    out += " x=\"" + num(r.x) + "\" y=\"" + num(r.y) + "\" width=\"" + num(r.w) + "\" height=\"" +
           num(r.h) + "\"";
    if (radius > 0) out += " rx=\"" + num(radius) + "\" ry=\"" + num(radius) + "\"";
    out += " " + fill + extra + "/>\n";
  }

  // Text goes through displayable first, so the output is valid UTF-8 without control characters;
  // then the XML-special characters are replaced.
  static std::string escaped(std::string_view text) {
    std::string out;
    for (char c : displayable(text)) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  // One line of text at `x`, `top`, cut with an ellipsis when wider than `width`.
  void drawLine(std::string text, double x, double top, double width, const Env& env) {
    double natural = textWidth(text, env.font);
    // The same half-unit slack as in drawText, so a line judged to fit there is not cut here.
    if (natural > width + 0.5) {
      // Keep the graphemes that fit together with the ellipsis.
      double budget = width - textWidth("\u2026", env.font);
      double used = 0;
      std::string kept;
      bool full = false;
      forEachGrapheme(text, [&](std::string_view g) {
        // Once one grapheme overflows, every later one is skipped, so a narrower grapheme cannot
        // slip in after the gap.
        if (full) return;
        double w = textWidth(g, env.font);
        if (used + w > budget) {
          full = true;
          return;
        }
        used += w;
        kept += g;
      });
      text = kept + "\u2026";
    }
    const Font& f = env.font;
    // Indexed by the Weight value, so regular through bold must map in order to 400 through 700.
    static constexpr const char* kWeights[] = {"400", "500", "600", "700"};
    // An SVG text's y is its baseline: the line's top plus the font's ascent.
    out += "<text x=\"" + num(x) + "\" y=\"" + num(top + ascent(f)) + "\" font-family=\"" +
           (f.design == Font::Design::rounded ? "ui-rounded, system-ui, sans-serif"
                                              : "system-ui, -apple-system, sans-serif") +
           "\" font-size=\"" + num(f.pointSize()) + "\" font-weight=\"" +
           kWeights[static_cast<int>(f.weight)] + "\" " + paint(env.foreground);
    if (env.mono) out += " style=\"font-variant-numeric: tabular-nums\"";
    out += ">" + escaped(text) + "</text>\n";
  }

  void drawText(const View& v, Rect r, const Env& env) {
    std::string text = displayable(v.text.resolved());
    // One line when limited to one or when it fits; otherwise the text wraps at the rect's width,
    // under the same limit as when measured.
    bool single = (env.lineLimit && *env.lineLimit <= 1) || textWidth(text, env.font) <= r.w + 0.5;
    std::vector<std::string> lines =
        single ? std::vector<std::string>{text} : wrapped(text, env.font, r.w, env.lineLimit);
    double top = r.y;
    for (const std::string& line : lines) {
      drawLine(line, r.x, top, r.w, env);
      top += lineHeight(env.font);
    }
  }

  void drawSymbol(const View& v, Rect r, const Env& env) {
    // The symbol font is not available here: three connected dots stand for it.
    double s = r.h;
    double cx = r.x + r.w / 2, cy = r.y + s / 2;
    std::string stroke = paint(env.foreground, "stroke");
    std::string fill = paint(env.foreground, "fill");
    out += "<g class=\"symbol\" data-symbol=\"" + escaped(v.systemName) + "\">\n";
    // Triangle corners around the centre, at 0.4 above and 0.34 below, and 0.42 to each side.
    double pts[3][2] = {
        {cx, cy - s * 0.4}, {cx - s * 0.42, cy + s * 0.34}, {cx + s * 0.42, cy + s * 0.34}};
    out += "<path d=\"M" + num(pts[0][0]) + " " + num(pts[0][1]) + " L" + num(pts[1][0]) + " " +
           num(pts[1][1]) + " L" + num(pts[2][0]) + " " + num(pts[2][1]) +
           " Z\" fill=\"none\" stroke-width=\"1.5\" stroke-dasharray=\"1.5 1.5\" " + stroke +
           "/>\n";
    for (auto& p : pts) {
      out += "<circle cx=\"" + num(p[0]) + "\" cy=\"" + num(p[1]) + "\" r=\"" + num(s * 0.16) +
             "\" " + fill + "/>\n";
    }
    out += "</g>\n";
  }

  void draw(const View& v, Rect r, const Env& env) {
    switch (v.kind) {
      case View::Kind::vstack:
      case View::Kind::hstack:
        drawStack(v, r, env);
        return;
      case View::Kind::zstack:
        for (const View& c : v.children) {
          // Each ZStack child is measured against the whole rect, then aligned within it.
          place(c, aligned(r, measure(c, r.w, r.h, env), v.alignment), env);
        }
        return;
      case View::Kind::text:
        drawText(v, r, env);
        return;
      case View::Kind::image:
        drawSymbol(v, r, env);
        return;
      case View::Kind::spacer:
        return;
      case View::Kind::divider:
        shape(r, ShapeStyle::of(Color::rgb(0, 0, 0, 0.1)), 0, "divider");
        return;
      case View::Kind::capsule: {
        std::string extra = " data-fill=\"";
        // Every fill that is not a gradient is labelled "quaternary".
        extra += v.fill.kind == ShapeStyle::Kind::linearGradient ? "linear-gradient" : "quaternary";
        extra += "\"";
        if (v.fill.kind == ShapeStyle::Kind::linearGradient && !v.fill.stops.empty()) {
          // The tint is the name of the gradient's last stop.
          extra += std::string(" data-tint=\"") + tintName(v.fill.stops.back()) + "\"";
        }
        // A radius of half the height rounds the ends into a capsule.
        shape(r, v.fill, r.h / 2, "capsule", extra);
        return;
      }
      case View::Kind::gradient:
      case View::Kind::color:
        shape(r, v.fill, 0, "");
        return;
      case View::Kind::canvas: {
        if (!v.draw) return;
        // Curve points are relative to the canvas, so each one is offset by the rect's origin.
        for (const CanvasStroke& s : v.draw(r.w, r.h)) {
          const auto& c = s.curve;
          out += "<path d=\"M" + num(r.x + c.x) + " " + num(r.y + c.y) + " C" + num(r.x + c.c1x) +
                 " " + num(r.y + c.c1y) + " " + num(r.x + c.c2x) + " " + num(r.y + c.c2y) + " " +
                 num(r.x + c.ex) + " " + num(r.y + c.ey) + "\" fill=\"none\" stroke-width=\"" +
                 num(s.lineWidth) + "\" " + paint(ShapeStyle::of(s.color), "stroke") + "/>\n";
        }
        return;
      }
      case View::Kind::geometry: {
        // The reader's width is recorded for widthFraction capsules below it, and the axis is
        // reset so spacers inside fill their proposal.
        Env inner = env;
        inner.geometryWidth = r.w;
        inner.axis = Axis::none;
        Size s = measure(v.children[0], r.w, r.h, inner);
        place(v.children[0], Rect{r.x, r.y, s.w, s.h}, inner);
        return;
      }
      case View::Kind::padding: {
        Rect inner{r.x + v.inset, r.y + v.inset, safe(r.w - 2 * v.inset), safe(r.h - 2 * v.inset)};
        place(v.children[0], inner, env);
        return;
      }
      case View::Kind::frame: {
        // The child is measured against the frame's fixed size when set, then aligned within the
        // frame's rect.
        Size s = measure(v.children[0], v.width.value_or(r.w), v.height.value_or(r.h), env);
        place(v.children[0], aligned(r, s, v.alignment), env);
        return;
      }
      case View::Kind::overlay:
      case View::Kind::background: {
        // Child 0 gets the full rect and child 1 is centred over it; SVG paints later elements on
        // top, so a background layer is drawn first.
        bool behind = v.kind == View::Kind::background;
        Env layer_env = env;
        layer_env.axis = Axis::none;
        auto layer = [&] {
          place(v.children[1],
                aligned(r, measure(v.children[1], r.w, r.h, layer_env), Alignment::center),
                layer_env);
        };
        if (behind) layer();
        place(v.children[0], r, env);
        if (!behind) layer();
        return;
      }
      case View::Kind::clip: {
        // Shares the counter with gradients, so "c" and "g" ids never repeat within one Renderer.
        std::string id = "c" + std::to_string(++next_id_);
        out += "<clipPath id=\"" + id + "\"><rect x=\"" + num(r.x) + "\" y=\"" + num(r.y) +
               "\" width=\"" + num(r.w) + "\" height=\"" + num(r.h) + "\" rx=\"" +
               num(v.cornerRadius) + "\" ry=\"" + num(v.cornerRadius) + "\"/></clipPath>\n";
        out += "<g clip-path=\"url(#" + id + ")\">\n";
        place(v.children[0], r, env);
        out += "</g>\n";
        return;
      }
    }
  }
};

}  // namespace

// Non-finite or negative canvas sizes become 0.
std::string renderSVG(const View& view, double width, double height) {
  Renderer renderer;
  width = safe(width);
  height = safe(height);
  std::string body;
  Size s = renderer.measure(view, width, height, Env{});
  // The root sits at the origin, with its measured size capped at the canvas.
  renderer.place(view, Rect{0, 0, std::min(s.w, width), std::min(s.h, height)}, Env{});
  // The header is built after rendering, and the body is added last, once the link is known.
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) +
                    "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " +
                    num(height) + "\">\n";
  std::string link;
  // The tap URL may be set on any node; the whole picture opens it.
  std::vector<const View*> pending = {&view};
  while (!pending.empty() && link.empty()) {
    const View* v = pending.back();
    pending.pop_back();
    if (!v->url.empty()) link = v->url;
    for (const View& c : v->children) pending.push_back(&c);
  }
  if (!link.empty()) {
    std::string href;
    // Quotes, ampersands and '<' are escaped for the attribute value.
    for (char c : displayable(link))
      href += c == '"'   ? std::string("&quot;")
              : c == '&' ? std::string("&amp;")
              : c == '<' ? std::string("&lt;")
                         : std::string(1, c);
    out += "<a href=\"" + href + "\">\n" + renderer.out + "</a>\n";
  } else {
    out += renderer.out;
  }
  out += "</svg>\n";
  return out;
}

}  // namespace PlexmoorWidgetUI
