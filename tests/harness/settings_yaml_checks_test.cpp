// The one-pass scans of a settings text read in and written out.
#include "harness/settings_yaml_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace qm::harness {
namespace {

TEST(SettingsTextChecks, TellTextThatIsNotUtf8AsTheSharedDecoderDoes) {
  const std::string cases[] = {
      "\xE5\xAD\x97",          // a CJK character
      "\xF0\x9F\x98\x80",      // past the basic plane
      "\xC2\xA0",              // the first two-byte character past C1
      "\xF4\x8F\xBF\xBF",      // the last code point
      "\xC0\x80",              // an overlong NUL
      "\xC1\xBF",              // an overlong DEL
      "\xE0\x9F\xBF",          // an overlong three-byte form
      "\xF0\x8F\xBF\xBF",      // an overlong four-byte form
      "\xED\xA0\x80",          // a surrogate
      "\xF4\x90\x80\x80",      // past U+10FFFF
      "\xF5\x80\x80\x80",      // a lead byte no code point has
      "\x80",                  // a continuation alone
      "\xE5\xAD",              // cut short
      "\xE5\x41\x97",          // a lead byte followed by ASCII
      "\xFF",
  };
  for (const std::string& c : cases) {
    // Alone, at the end of a text, and amid the ASCII that is read eight
    // bytes at a time.
    for (const std::string& text : {c, "key: value " + c, "key: value " + c + " and more ASCII text\n"}) {
      const bool utf8 = base::is_valid_utf8(text);
      auto read = read_text_fault(text);
      auto written = written_text_fault(text);
      EXPECT_EQ(read && read->kind == TextFault::not_utf8, !utf8) << text;
      EXPECT_EQ(written && written->kind == TextFault::not_utf8, !utf8) << text;
    }
  }
}

TEST(SettingsTextChecks, NameTheFirstCharacterOfEachKind) {
  struct Case {
    std::string text;
    std::optional<TextFault::Kind> read, written;
    std::uint32_t read_cp = 0, written_cp = 0;
  } cases[] = {
      {"plain: ascii\ttext\n", std::nullopt, std::nullopt},
      {"a: b\r\n", std::nullopt, TextFault::raw_control, 0, '\r'},
      {"a: \x01 and \x7F", TextFault::non_printable, TextFault::raw_control, 0x01, 0x01},
      // A BOM is allowed at the start of a stream only.
      {"\xEF\xBB\xBF" "a: 1", std::nullopt, TextFault::raw_control, 0, 0xFEFF},
      {"a: \xEF\xBB\xBF", TextFault::non_printable, TextFault::raw_control, 0xFEFF, 0xFEFF},
      {"a: \xE2\x80\xA8 b \xC2\x85", TextFault::one_version_break, TextFault::raw_control, 0x2028, 0x2028},
      // A character YAML does not allow wins over a break read two ways,
      // and text that is not UTF-8 anywhere wins over both.
      {"a: \xC2\x85 b \x02", TextFault::non_printable, TextFault::raw_control, 0x02, 0x85},
      {"a: \x02 \xFF", TextFault::not_utf8, TextFault::not_utf8},
  };
  for (const Case& c : cases) {
    auto read = read_text_fault(c.text);
    auto written = written_text_fault(c.text);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
    ASSERT_EQ(written.has_value(), c.written.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->kind, *c.read) << c.text;
      if (read->kind != TextFault::not_utf8) {
        EXPECT_EQ(read->code_point, c.read_cp) << c.text;
      }
    }
    if (written) {
      EXPECT_EQ(written->kind, *c.written) << c.text;
      if (written->kind != TextFault::not_utf8) {
        EXPECT_EQ(written->code_point, c.written_cp) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace qm::harness
