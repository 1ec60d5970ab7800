// A stand-in helper that starts as a helper does (it says it is ready) and then ends at its
// first job, as a helper whose job crashes it would: the program must take that as a
// failed helper, said once and rested, not start it again for every request.
#include <unistd.h>

#include "ovrasystem/helper_process.h"

int main() {
  return ovrasystem::serveRequests(3, [](const ovrasystem::Message&) -> ovrasystem::Message { _exit(3); });
}
