// What a built program or library loads, as the dynamic linker sees it:
//
//   EXPECT_TRUE(starting_with(needed_libraries(exe), "libovrastream").empty());
//   EXPECT_TRUE(starting_with(loaded_libraries(exe), "libgst").empty());
#pragma once

#include <string>
#include <vector>

namespace kestrova_testing {

// The DT_NEEDED entries of the file (readelf -d); empty when it cannot be read.
std::vector<std::string> needed_libraries(const std::string& path);
// Every shared library the file loads at start, dependencies of dependencies included
// (ldd), by file name; empty when it cannot be read.
std::vector<std::string> loaded_libraries(const std::string& path);
// The names in `libraries` that start with `prefix` (e.g. "libgst", "libopencv_videoio").
std::vector<std::string> starting_with(const std::vector<std::string>& libraries, const std::string& prefix);

}  // namespace kestrova_testing
