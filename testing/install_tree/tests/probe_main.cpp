/*
 * Prints its executable folder and its Config folder, one per line.
 */
#include <cstdio>

#include "ovrasupport/ovrasupport.h"

int main() {
  std::printf("%s\n%s\n", ovrasupport::getExeDir().c_str(),
              ovrasupport::install_folder(ovrasupport::InstallFolder::Config).c_str());
  return 0;
}
