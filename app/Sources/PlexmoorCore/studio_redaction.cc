#include "PlexmoorCore/studio_redaction.h"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "PlexmoorCore/graphemes.h"

namespace PlexmoorCore {
namespace {

// RE2's \s, \S, \w and \b are ASCII-only; these classes spell out the Unicode forms.
// White space: the White_Space property.
#define PLEXMOOR_WS \
  "\\t-\\r "        \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// Word characters: letters (Alphabetic as near as general categories and the circled
// letters give it), marks, decimal digits, connector punctuation and the join controls.
#define PLEXMOOR_WORD                                                                 \
  "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-" \
  "\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}"

// Characters a word boundary looks through to the character before them: combining marks
// and format characters (Grapheme_Extend and Cf, as near as general categories give it).
#define PLEXMOOR_SKIPPED "\\p{Mn}\\p{Me}\\p{Cf}"

constexpr const char* kSpace = "[" PLEXMOOR_WS "]";
constexpr const char* kNonSpace = "[^" PLEXMOOR_WS "]";
// A word boundary before a word character: the start of the text or a character that is
// not a word character, then any marks or format characters, which the boundary skips.
// The replacement keeps all of it as group 1.
constexpr const char* kBoundary =
    "((?:^|[^" PLEXMOOR_WORD PLEXMOOR_SKIPPED "])[" PLEXMOOR_SKIPPED "]*)";
// Characters that may end a longer identifier before a secret-like name.
constexpr const char* kIdentifier = "[" PLEXMOOR_WORD "-]*";

#undef PLEXMOOR_WS
#undef PLEXMOOR_WORD
#undef PLEXMOOR_SKIPPED

constexpr std::string_view kRedacted = "[redacted]";

struct Pattern {
  std::string source;
  // Whether the pattern begins with a boundary group that the replacement keeps.
  bool keepsBoundary;
};

std::array<Pattern, StudioRedaction::patternCount> sources() {
  const std::string s = kSpace;
  const std::string ns = kNonSpace;
  const std::string b = kBoundary;
  const std::string keyChars = "[A-Za-z0-9_\\-]";
  return {{
      {"(?i)bearer" + s + "+" + ns + "+", false},
      {b + "sk-" + keyChars + "{6,}", true},
      {b + "pmr-" + keyChars + "{6,}", true},
      {b + "xai-" + keyChars + "{10,}", true},
      {b + "AIza" + keyChars + "{10,}", true},
      // The name may end a longer identifier (access_token, db_password) and may be
      // quoted as a JSON member name is.
      {"(?i)" + b + "[\"']?" + kIdentifier + "(?:api[_-]?key|token|secret|password)[\"']?" + s +
           "*[=:]" + s + "*" + ns + "+",
       true},
  }};
}

struct Compiled {
  std::array<std::unique_ptr<re2::RE2>, StudioRedaction::patternCount> patterns;
  std::array<bool, StudioRedaction::patternCount> keepsBoundary{};
};

const Compiled& compiled() {
  static const Compiled all = [] {
    Compiled c;
    const auto list = sources();
    for (std::size_t i = 0; i < list.size(); ++i) {
      c.patterns[i] = std::make_unique<re2::RE2>(list[i].source);
      if (!c.patterns[i]->ok()) {
        // A pattern of our own that does not compile is a programming error.
        std::fprintf(stderr, "StudioRedaction pattern %zu: %s\n", i + 1,
                     c.patterns[i]->error().c_str());
        std::abort();
      }
      c.keepsBoundary[i] = list[i].keepsBoundary;
    }
    return c;
  }();
  return all;
}

// Line breaks as spaces, and ill-formed UTF-8 as U+FFFD, so the patterns see every
// character.
std::string flattened(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace

const re2::RE2& StudioRedaction::pattern(std::size_t index) {
  return *compiled().patterns.at(index);
}

std::string StudioRedaction::clean(std::string_view text) {
  std::string out = flattened(text);
  const Compiled& c = compiled();
  const std::string keep = "\\1" + std::string(kRedacted);
  const std::string replace(kRedacted);
  for (std::size_t i = 0; i < patternCount; ++i) {
    re2::RE2::GlobalReplace(&out, *c.patterns[i], c.keepsBoundary[i] ? keep : replace);
  }
  if (graphemeCount(out) <= maxLength) return out;
  return graphemePrefix(out, maxLength - 1) + "\xE2\x80\xA6";
}

}  // namespace PlexmoorCore
