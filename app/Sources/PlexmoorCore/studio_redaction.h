#ifndef PLEXMOOR_CORE_STUDIO_REDACTION_H_
#define PLEXMOOR_CORE_STUDIO_REDACTION_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace PlexmoorCore {

// The display filter for texts the studio did not write (error descriptions, run and
// audit fields): one line, credentials replaced by "[redacted]", at most `maxLength`
// characters. Nothing is stored or sent in cleaned form.
struct StudioRedaction {
  static constexpr std::size_t maxLength = 160;
  static constexpr std::size_t patternCount = 6;

  // The six patterns in the order they apply, compiled once on first use and shared.
  static const re2::RE2& pattern(std::size_t index);

  // Line breaks become spaces (CR and LF one space each), ill-formed UTF-8 becomes
  // U+FFFD, bearer tokens, key-like tokens and secret-like assignments become
  // "[redacted]", and a text of more than 160 grapheme clusters keeps its first 159 and
  // an ellipsis. Linear in the text's length; never fails.
  static std::string clean(std::string_view text);
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STUDIO_REDACTION_H_
