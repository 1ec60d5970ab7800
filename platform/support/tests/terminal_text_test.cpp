// Outside text written to a terminal cannot drive it: no escape sequences, bells, NULs,
// C1 controls or stray bytes; printable text in any script stays.
#include <gtest/gtest.h>

#include <string>

#include "ovrasupport/terminal_text.h"

namespace {

TEST(TerminalText, ControlsAreDroppedAndPrintableTextKept) {
  using std::string;
  const struct {
    string in, out;
  } cases[] = {
      {"Invalid password", "Invalid password"},
      {"", ""},
      // A title change, a screen clear and a NUL, as a hostile server sent them.
      {"x\x1b]0;owned\x07y\x1b[2J" + string("\0z", 2), "x]0;ownedy[2Jz"},
      {"a\bb\x7f" "c\x01\x1f", "abc"},
      // Line ends and tabs become blanks: one line stays one line.
      {"down\r\nRegistration successful.\n", "down  Registration successful. "},
      {"a\tb", "a b"},
      // C1 controls, UTF-8 encoded (CSI U+009B, NEL U+0085) and as bare bytes.
      {"a\xc2\x9b" "2Jb\xc2\x85" "c", "a2Jbc"},
      {"a\x9b" "2J\x85" "b", "a2Jb"},
      // Printable UTF-8 stays, up to four bytes a character.
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97 \xc2\xa0", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97 \xc2\xa0"},
      // Not UTF-8: overlong forms, surrogates, cut sequences, bytes beyond U+10FFFF.
      {"a\xc0\x9b" "b", "ab"},
      {"a\xe0\x80\x9b" "b", "ab"},
      {"a\xed\xa0\x80" "b", "ab"},
      {"a\xe2\x82", "a"},
      {"a\xf4\x90\x80\x80" "b\xff", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(ovrasupport::terminal_text(c.in), c.out) << c.in;
}

}  // namespace
