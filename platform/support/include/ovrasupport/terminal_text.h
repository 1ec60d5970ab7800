// Text from outside (a web server's reply, a device's answer) on its way to a terminal.
#pragma once

#include <string>

namespace ovrasupport {

// `text` without what a terminal would act on instead of showing, as
// withoutControlCharacters removes it (C0 and C1 controls such as ESC, BEL, NUL and the
// 8-bit CSI U+009B, DEL, the bidirectional controls, bytes that are not UTF-8). Tabs and line ends become blanks
// first, so the text stays on one line and cannot pose as another line of the program.
std::string terminal_text(const std::string& text);

}  // namespace ovrasupport
