#include "ovrasystem/console.h"

#include <termios.h>
#include <unistd.h>

namespace ovrasystem {

bool setConsoleEcho(bool on) {
  if (!isatty(STDIN_FILENO)) return false;
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  if (on) {
    mode.c_lflag |= ECHO;
  } else {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  return tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

}  // namespace ovrasystem
