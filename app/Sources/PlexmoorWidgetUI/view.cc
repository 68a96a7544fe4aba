/*
 * Implements the view tree's modifiers and builders. Layout modifiers (padding, frame, overlay,
 * background, clip) make a new node of their kind with the receiver as its first child, so the
 * order of calls decides the nesting. Attribute modifiers copy the view and change a field on that
 * same node. Builders make stack or leaf nodes with default fields. resolved() fills a localized
 * text's placeholders with its arguments in order.
 */
#include "PlexmoorWidgetUI/view.h"

#include <utility>

namespace PlexmoorWidgetUI {
namespace {

// The new node has default attributes and holds a copy of content, so the receiver is left
// unchanged.
View wrap(View::Kind kind, const View& content) {
  View v;
  v.kind = kind;
  v.children.push_back(content);
  return v;
}

}  // namespace

// Named text styles map to fixed sizes. Only system fonts use the stored size.
double Font::pointSize() const {
  switch (style) {
    case TextStyle::caption:
      return 11;
    case TextStyle::caption2:
      return 10;
    case TextStyle::headline:
      return 13;
    case TextStyle::body:
      return 13;
    case TextStyle::system:
      return size;
  }
  // Reached only for a style value outside the enumerators.
  return 13;
}

std::string TextContent::resolved() const {
  // Verbatim text is returned as is, even if it contains "%@".
  if (!localized) return value;
  // English is the development language: the key is its own translation.
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // compare() clamps its count at the string's end, so a cut-off placeholder such as a trailing
    // "%ll" does not match and is copied as plain text.
    bool text_arg = value.compare(i, 2, "%@") == 0;
    bool int_arg = value.compare(i, 4, "%lld") == 0;
    // Placeholders past the last argument are copied literally, and extra arguments are ignored.
    // The argument's held type, not the placeholder, decides the output. For example, "%lld of %@"
    // with {2, 7} gives "2 of 7".
    if ((text_arg || int_arg) && next < arguments.size()) {
      const Argument& arg = arguments[next++];
      if (const auto* s = std::get_if<std::string>(&arg)) {
        out += *s;
      } else {
        out += std::to_string(std::get<std::int64_t>(arg));
      }
      // Skips the rest of the placeholder; the loop's ++i steps past its last character.
      i += text_arg ? 1 : 3;
    } else {
      out += value[i];
    }
  }
  return out;
}

View View::padding(double amount) const {
  View v = wrap(Kind::padding, *this);
  v.inset = amount;
  return v;
}

View View::frame(std::optional<double> w, std::optional<double> h) const {
  View v = wrap(Kind::frame, *this);
  v.width = w;
  v.height = h;
  return v;
}

// Sets maximum sizes and alignment; the two-argument overload sets fixed sizes instead. Each call
// wraps a new frame node, so chained frames nest.
View View::frame(std::optional<double> max_w, std::optional<double> max_h, Alignment a) const {
  View v = wrap(Kind::frame, *this);
  v.maxWidth = max_w;
  v.maxHeight = max_h;
  v.alignment = a;
  return v;
}

View View::idealFrame(double ideal_w, double ideal_h, Alignment a) const {
  View v = wrap(Kind::frame, *this);
  v.idealWidth = ideal_w;
  v.idealHeight = ideal_h;
  v.alignment = a;
  return v;
}

// The receiver stays the first child and the layer becomes the second.
View View::overlay(View layer) const {
  View v = wrap(Kind::overlay, *this);
  v.children.push_back(std::move(layer));
  return v;
}

View View::background(View layer) const {
  View v = wrap(Kind::background, *this);
  v.children.push_back(std::move(layer));
  return v;
}

View View::clipRounded(double radius, bool continuous) const {
  View v = wrap(Kind::clip, *this);
  v.cornerRadius = radius;
  v.continuousCorners = continuous;
  return v;
}

// Attribute modifiers do not wrap the view, so a later call on the same node overwrites an earlier
// one.
View View::withFont(Font f) const {
  View v = *this;
  v.font = f;
  return v;
}

View View::withMonospacedDigit() const {
  View v = *this;
  v.monospacedDigit = true;
  return v;
}

View View::withLineLimit(int lines) const {
  View v = *this;
  v.lineLimit = lines;
  return v;
}

View View::withForeground(ShapeStyle style) const {
  View v = *this;
  v.foreground = std::move(style);
  return v;
}

View View::withOpacity(double value) const {
  View v = *this;
  // Multiplies rather than replaces: two calls with 0.5 leave 0.25.
  v.opacity *= value;
  return v;
}

View View::hiddenFromAccessibility() const {
  View v = *this;
  v.accessibilityHidden = true;
  return v;
}

View View::withIdentity(std::string id) const {
  View v = *this;
  v.identity = std::move(id);
  return v;
}

View View::widgetURL(std::string link) const {
  View v = *this;
  v.url = std::move(link);
  return v;
}

View View::withContainerBackground(ShapeStyle style) const {
  View v = *this;
  v.containerBackground = std::move(style);
  return v;
}

// Only the horizontal alignment is set; vertical keeps its default of center.
View VStack(HorizontalAlignment alignment, std::optional<double> spacing,
            std::vector<View> children) {
  View v;
  v.kind = View::Kind::vstack;
  v.horizontal = alignment;
  v.spacing = spacing;
  v.children = std::move(children);
  return v;
}

View HStack(VerticalAlignment alignment, std::optional<double> spacing,
            std::vector<View> children) {
  View v;
  v.kind = View::Kind::hstack;
  v.vertical = alignment;
  v.spacing = spacing;
  v.children = std::move(children);
  return v;
}

View ZStack(Alignment alignment, std::vector<View> children) {
  View v;
  v.kind = View::Kind::zstack;
  v.alignment = alignment;
  v.children = std::move(children);
  return v;
}

View Text(std::string verbatim) {
  View v;
  v.kind = View::Kind::text;
  v.text.value = std::move(verbatim);
  return v;
}

// Marking the text localized makes resolved() substitute the arguments into the key.
View LocalizedText(std::string key, std::vector<TextContent::Argument> arguments) {
  View v;
  v.kind = View::Kind::text;
  v.text.value = std::move(key);
  v.text.localized = true;
  v.text.arguments = std::move(arguments);
  return v;
}

View Image(std::string systemName) {
  View v;
  v.kind = View::Kind::image;
  v.systemName = std::move(systemName);
  return v;
}

View Spacer(std::optional<double> minLength) {
  View v;
  v.kind = View::Kind::spacer;
  v.minLength = minLength;
  return v;
}

View Divider() {
  View v;
  v.kind = View::Kind::divider;
  return v;
}

View Capsule(ShapeStyle fill, bool continuous) {
  View v;
  v.kind = View::Kind::capsule;
  v.fill = std::move(fill);
  v.continuousCorners = continuous;
  return v;
}

View LinearGradient(std::vector<Color> stops, UnitPoint start, UnitPoint end) {
  View v;
  v.kind = View::Kind::gradient;
  // The gradient is stored as the node's fill style, so the node has no color of its own.
  v.fill = ShapeStyle::gradient(std::move(stops), start, end);
  return v;
}

View Fill(Color color) {
  View v;
  v.kind = View::Kind::color;
  v.fill = ShapeStyle::of(color);
  return v;
}

View Canvas(std::function<std::vector<CanvasStroke>(double, double)> draw) {
  View v;
  v.kind = View::Kind::canvas;
  v.draw = std::move(draw);
  return v;
}

// The content becomes the single child of a geometry node.
View GeometryReader(View content) { return wrap(View::Kind::geometry, content); }

}  // namespace PlexmoorWidgetUI
