// Text from outside (a web server's reply, a device's answer) on its way to a terminal.
#pragma once

#include <string>

namespace ovrasupport {

// `text` without what a terminal would act on instead of showing: C0 and C1 control
// characters (escape sequences, BEL, NUL, backspace, the 8-bit CSI U+009B), DEL and bytes
// that are not UTF-8. Tabs and line ends become blanks, so the text stays on one line and
// cannot pose as another line of the program. Printable UTF-8 is kept as it is.
std::string terminal_text(const std::string& text);

}  // namespace ovrasupport
