/*
 * Checks the trimming and splitting helpers against Unicode spaces, line breaks and ill-formed
 * UTF-8, using a table of cases for trimming.
 */
#include "PlexmoorCore/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace PlexmoorCore {
namespace {

TEST(WhiteSpaceTest, TrimmingRemovesUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string all;
    // Worked case: " \n\t " loses the leading space, then stops at \n; from the end it loses the
    // space and the tab, leaving "\n".
    std::string spacesAndTabs;
  } cases[] = {
      {"plain", "abc", "abc", "abc"},
      {"ascii", " \t a b \t ", "a b", "a b"},
      {"line breaks", "\r\n a \n", "a", "\r\n a \n"},
      {"no-break and ideographic spaces", "\u00a0\u3000k\u2003", "k", "k"},
      {"line separator", "\u2028k\u2029", "k", "\u2028k\u2029"},
      {"only white space", " \n\t ", "", "\n"},
      {"empty", "", "", ""},
      {"invalid utf-8 is text", "\xff a \xfe", "\xff a \xfe", "\xff a \xfe"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimmingWhiteSpace(c.text), c.all);
    EXPECT_EQ(trimmingSpacesAndTabs(c.text), c.spacesAndTabs);
  }
}

TEST(WhiteSpaceTest, SplitCutsAtTheSeparatorAndEveryWhiteSpaceCharacter) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(splitAtWhiteSpace("a, b,,c a", ','), (Pieces{"a", "b", "c", "a"}));
  EXPECT_EQ(splitAtWhiteSpace("\nx\u00a0y\r\n", ','), (Pieces{"x", "y"}));
  // Every piece between the cuts is empty, so nothing is returned.
  EXPECT_EQ(splitAtWhiteSpace(" , ,", ','), Pieces{});
  // '-', '.' and ':' are neither white space nor the separator, so the text stays one piece.
  EXPECT_EQ(splitAtWhiteSpace("gpt-5.1:fast", ','), Pieces{"gpt-5.1:fast"});
}

}  // namespace
}  // namespace PlexmoorCore
