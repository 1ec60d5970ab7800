#include "ovrasupport/terminal_text.h"

#include "ovrasupport/ovrasupport.h"

namespace ovrasupport {

std::string terminal_text(const std::string& text) {
  // Tabs and line ends become blanks first, so words stay apart on the one line.
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return withoutControlCharacters(spaced);
}

}  // namespace ovrasupport
