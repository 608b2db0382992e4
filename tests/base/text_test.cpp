/*
 * Checks the text helpers: placeholder filling, UTF-8 validation and lossy decoding, conversion to
 * UTF-32 and UTF-16, encoding of one code point, and ASCII or full Unicode lowercasing.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace qm::base {
namespace {

// fill substitutes values left to right, one per "{}". Extra placeholders stay as written, extra
// values are dropped, and an inserted value is never searched for further placeholders.
TEST(TextFill, FillsPlaceholdersInOrderAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"one value", base::fill("失败:{}", "x"), "失败:x"},
      {"two values in order", base::fill("({}):{}", "a", "b"), "(a):b"},
      {"more placeholders than values", base::fill("{} {}", "a"), "a {}"},
      {"more values than placeholders", base::fill("{}", "a", "b"), "a"},
      {"a value holding braces is not searched", base::fill("{}{}", "{}", "b"), "{}b"},
      {"no placeholder", base::fill("plain", "a"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// is_valid_utf8 must reject overlong forms, surrogates, code points past the top, sequences cut
// short and stray continuation bytes, as the case names state.
TEST(TextUtf8, ValidatesOnlyWellFormedCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ASCII and CJK", "ab\xE4\xB8\xAD", true},
      {"four bytes at the top", "\xF4\x8F\xBF\xBF", true},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut at the end", "a\xE4\xB8", false},
      {"lone continuation", "\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.name;
}

// Each maximal invalid subpart becomes one replacement character. A cut but otherwise well-formed
// prefix counts as one subpart. A lead byte followed by a byte outside its allowed range is a
// subpart by itself, so each such byte is replaced on its own.
TEST(TextUtf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"valid text is kept", "a\xE4\xB8\xAD", "a\xE4\xB8\xAD"},
      {"a cut character is one replacement", "\xE4\xB8z", "\xEF\xBF\xBDz"},
      {"an overlong lead is replaced byte by byte", "\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate is three replacements", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bytes that never start a character", "\xFF\xC1", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::lossy_utf8(c.bytes), c.want) << c.name;
  // utf8_to_u32 decodes with the same lossy rule: the cut two-byte prefix becomes a single U+FFFD.
  EXPECT_EQ(base::utf8_to_u32("a\xE4\xB8z"), U"a\uFFFDz");
  // A four-byte character becomes two UTF-16 units, a surrogate pair.
  EXPECT_EQ(base::utf8_to_utf16("\xF0\x9F\x98\x80"), (std::vector<std::uint16_t>{0xD83D, 0xDE00}));
  std::string out;
  // append_utf8 writes the same four bytes that the UTF-16 case above starts from.
  base::append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(TextLower, FoldsAsciiOnlyOrAllOfUnicode) {
  EXPECT_EQ(base::lower_ascii("HTTPS://Ä"), "https://\xC3\x84");  // Ä stays
  EXPECT_TRUE(base::iequals_ascii("UNC", "unc"));
  // Equality ignoring ASCII case still requires equal length.
  EXPECT_FALSE(base::iequals_ascii("UNC", "un"));
  EXPECT_EQ(base::lower_unicode("ÄB\xC4\xB0"), "äbi\xCC\x87");  // İ grows to i and a combining dot
}

}  // namespace
}  // namespace qm::base
