/*
 * Checks that text such as a file name can be printed without breaking the line or steering the
 * terminal. One test compares chosen strings with their exact printed form, and the other runs
 * through every single byte value.
 */
#include "printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct printable_case {
  const char* name;
  std::string text;
  std::string printed;
};

// Each kind of byte a name may hold, alone and among plain ones.
TEST(PrintableText, ControlsAndInvalidBytesAreEscapedTheRestStays) {
  using namespace std::string_literals;
  // Escapes are the named ones or three octal digits, one per byte, so U+009B (c2 9b) becomes
  // \302\233. A backslash is doubled, or a name holding a backslash and an n would print like a
  // real newline. Some literals are split because a hex escape would otherwise take in the next
  // character, and the NUL is appended since a plain literal would end at it.
  const printable_case cases[] = {
      {"plain", "/tmp/run 7/data-01_x.bin", "/tmp/run 7/data-01_x.bin"},
      {"empty", "", ""},
      {"an escape sequence", "a\033[31mred", "a\\033[31mred"},
      {"a forged line", "x\nFile path: /etc/fake", "x\\nFile path: /etc/fake"},
      {"named escapes", "\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
      {"other C0 bytes", "\001\037"s + '\0', "\\001\\037\\000"},
      {"DEL", "a\177b", "a\\177b"},
      {"the backslash itself", "a\\n", "a\\\\n"},
      {"C1 bytes alone", "\x80\x9b\x9f", "\\200\\233\\237"},
      {"C1 in UTF-8",
       "\xc2\x9b"
       "1m",
       "\\302\\2331m"},
      {"UTF-8 of two, three and four bytes",
       "Mess\xc3\xa4ung \xe2\x82\xac \xf0\x9f\x93\x88",
       "Mess\xc3\xa4ung \xe2\x82\xac \xf0\x9f\x93\x88"},
      {"the first character past C1", "\xc2\xa0", "\xc2\xa0"},
      {"the last character", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"a cut character", "a\xe2\x82", "a\\342\\202"},
      {"a lead without its end",
       "\xc3"
       "b",
       "\\303b"},
      {"a continuation alone", "\xa9", "\\251"},
      {"an overlong form", "\xc0\xaf\xe0\x80\xaf", "\\300\\257\\340\\200\\257"},
      {"a surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"bytes that start nothing", "\xf8\xff", "\\370\\377"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_text(c.text), c.printed);
  }
}

// Every byte but the printable ASCII ones is escaped when it stands alone:
// the printed text is one line of printable ASCII.
TEST(PrintableText, NoByteAloneLeavesAControlOrABreak) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string printed =
        printable_text(std::string(1, static_cast<char>(byte)));
    for (char c : printed) {
      // Holds whether char is signed or not: a byte from 0x80 up is either negative or above 0x7f,
      // and fails.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << printed;
    }
    // The backslash is left out because it prints as two characters.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      EXPECT_EQ(printed, std::string(1, static_cast<char>(byte)));
    }
  }
}

}  // namespace
