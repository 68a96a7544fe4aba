#ifndef PLEXMOOR_WIDGET_UI_VIEW_H_
#define PLEXMOOR_WIDGET_UI_VIEW_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace PlexmoorWidgetUI {

// A small declarative view tree: what the widget views build and the renderers draw.
// Layout containers and modifiers are nodes; font, digit style, line limit and
// foreground style flow down to the texts below the node that sets them.

inline constexpr double infinity = std::numeric_limits<double>::infinity();

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom, firstTextBaseline };
enum class Alignment { topLeading, top, leading, center };

struct Font {
  enum class TextStyle { caption, caption2, headline, body, system };
  enum class Weight { regular, medium, semibold, bold };
  enum class Design { standard, rounded };

  static Font caption() { return make(TextStyle::caption, 0, Weight::regular, Design::standard); }
  static Font caption2() { return make(TextStyle::caption2, 0, Weight::regular, Design::standard); }
  static Font headline() { return make(TextStyle::headline, 0, Weight::regular, Design::standard); }
  static Font system(double size, Weight weight = Weight::regular,
                     Design design = Design::standard) {
    return make(TextStyle::system, size, weight, design);
  }
  static Font make(TextStyle style, double size, Weight weight, Design design) {
    Font f;
    f.style = style;
    f.size = size;
    f.weight = weight;
    f.design = design;
    return f;
  }
  Font weighted(Weight w) const {
    Font f = *this;
    f.weight = w;
    return f;
  }
  Font bold() const { return weighted(Weight::bold); }
  // The point size the renderers lay the text out with.
  double pointSize() const;

  bool operator==(const Font&) const = default;

  TextStyle style = TextStyle::body;
  double size = 0;  // system fonts only
  Weight weight = Weight::regular;
  Design design = Design::standard;
};

// An sRGB colour, or one of the platform's named tints.
struct Color {
  enum class Name { red, orange, indigo, white, sRGB };

  static Color red() { return make(Name::red, 1, 0.231, 0.188, 1); }
  static Color orange() { return make(Name::orange, 1, 0.584, 0, 1); }
  static Color indigo() { return make(Name::indigo, 0.345, 0.337, 0.839, 1); }
  static Color white() { return make(Name::white, 1, 1, 1, 1); }
  static Color rgb(double r, double g, double b, double a = 1) {
    return make(Name::sRGB, r, g, b, a);
  }
  static Color make(Name name, double r, double g, double b, double a) {
    Color c;
    c.name = name;
    c.r = r;
    c.g = g;
    c.b = b;
    c.opacity = a;
    return c;
  }
  Color withOpacity(double a) const {
    Color c = *this;
    c.opacity = a;
    return c;
  }

  bool operator==(const Color&) const = default;

  Name name = Name::sRGB;
  double r = 0, g = 0, b = 0;
  double opacity = 1;
};

struct UnitPoint {
  double x = 0, y = 0;
  static UnitPoint leading() { return {0, 0.5}; }
  static UnitPoint trailing() { return {1, 0.5}; }
  static UnitPoint bottomLeading() { return {0, 1}; }
  static UnitPoint topTrailing() { return {1, 0}; }
  bool operator==(const UnitPoint&) const = default;
};

// What a shape is filled with or a text drawn in.
struct ShapeStyle {
  enum class Kind { color, quaternary, primary, background, linearGradient };

  static ShapeStyle of(Color c) {
    ShapeStyle s = ofKind(Kind::color);
    s.color = c;
    return s;
  }
  static ShapeStyle quaternary() { return ofKind(Kind::quaternary); }
  static ShapeStyle primary() { return ofKind(Kind::primary); }
  // The platform's standard container background.
  static ShapeStyle background() { return ofKind(Kind::background); }
  static ShapeStyle gradient(std::vector<Color> stops, UnitPoint start, UnitPoint end) {
    ShapeStyle s = ofKind(Kind::linearGradient);
    s.stops = std::move(stops);
    s.start = start;
    s.end = end;
    return s;
  }
  static ShapeStyle ofKind(Kind kind) {
    ShapeStyle s;
    s.kind = kind;
    return s;
  }

  bool operator==(const ShapeStyle&) const = default;

  Kind kind = Kind::primary;
  Color color;
  std::vector<Color> stops;
  UnitPoint start, end;
};

// A text that is either shown as given or looked up as a localizable key with
// arguments ("%@" for a text, "%lld" for an integer).
struct TextContent {
  using Argument = std::variant<std::string, std::int64_t>;

  std::string value;  // the verbatim text or the key
  bool localized = false;
  std::vector<Argument> arguments;

  // The text as shown: the key's English translation with the arguments filled in.
  std::string resolved() const;
  bool operator==(const TextContent&) const = default;
};

// One stroked curve of a canvas, in the canvas's own coordinates.
struct CanvasStroke {
  struct Curve {
    double x, y;  // start
    double c1x, c1y, c2x, c2y, ex, ey;
  };
  Curve curve;
  Color color;
  double lineWidth = 1;
};

struct View {
  enum class Kind {
    vstack,
    hstack,
    zstack,
    text,
    image,
    spacer,
    divider,
    capsule,
    gradient,
    canvas,
    color,     // fills the offered space with `fill`
    geometry,  // takes the offered space and lays its child out in it
    padding,
    frame,
    overlay,
    background,
    clip,
  };

  Kind kind = Kind::zstack;
  std::vector<View> children;

  // Stacks.
  HorizontalAlignment horizontal = HorizontalAlignment::center;
  VerticalAlignment vertical = VerticalAlignment::center;
  Alignment alignment = Alignment::center;  // zstack, frame
  std::optional<double> spacing;
  // Text and image.
  TextContent text;
  std::string systemName;
  // Spacer.
  std::optional<double> minLength;
  // Shapes: capsule, gradient, clip.
  ShapeStyle fill;
  bool continuousCorners = false;
  double cornerRadius = 0;  // clip to a rounded rectangle
  // A capsule as wide as this fraction of the width its geometry parent offers.
  std::optional<double> widthFraction;
  // Canvas: the strokes for a canvas of the given size.
  std::function<std::vector<CanvasStroke>(double width, double height)> draw;
  // Padding on every edge.
  double inset = 0;
  // Frame.
  std::optional<double> width, height, maxWidth, maxHeight, idealWidth, idealHeight;

  // Attributes of any node. The first four flow down to descendants.
  std::optional<Font> font;
  bool monospacedDigit = false;
  std::optional<int> lineLimit;
  std::optional<ShapeStyle> foreground;
  double opacity = 1;
  bool accessibilityHidden = false;
  std::string identity;  // list identity of a repeated element
  std::string url;       // opened when the widget is tapped
  std::optional<ShapeStyle> containerBackground;

  // Modifiers, each returning the modified view.
  View padding(double amount) const;
  View frame(std::optional<double> width, std::optional<double> height) const;
  View frame(std::optional<double> maxWidth, std::optional<double> maxHeight, Alignment a) const;
  View idealFrame(double idealWidth, double idealHeight, Alignment a = Alignment::center) const;
  View overlay(View layer) const;
  View background(View layer) const;
  View clipRounded(double radius, bool continuous) const;
  View withFont(Font f) const;
  View withMonospacedDigit() const;
  View withLineLimit(int lines) const;
  View withForeground(ShapeStyle style) const;
  View withOpacity(double value) const;
  View hiddenFromAccessibility() const;
  View withIdentity(std::string id) const;
  View widgetURL(std::string link) const;
  View withContainerBackground(ShapeStyle style) const;
};

// Builders named after the platform's views.
View VStack(HorizontalAlignment alignment, std::optional<double> spacing,
            std::vector<View> children);
View HStack(VerticalAlignment alignment, std::optional<double> spacing, std::vector<View> children);
View ZStack(Alignment alignment, std::vector<View> children);
// Shown as given.
View Text(std::string verbatim);
// A localizable key with its arguments.
View LocalizedText(std::string key, std::vector<TextContent::Argument> arguments = {});
View Image(std::string systemName);
View Spacer(std::optional<double> minLength = std::nullopt);
View Divider();
View Capsule(ShapeStyle fill, bool continuous);
View LinearGradient(std::vector<Color> stops, UnitPoint start, UnitPoint end);
// A colour used as a view: fills the space it is offered.
View Fill(Color color);
View Canvas(std::function<std::vector<CanvasStroke>(double, double)> draw);
View GeometryReader(View content);

}  // namespace PlexmoorWidgetUI

#endif  // PLEXMOOR_WIDGET_UI_VIEW_H_
