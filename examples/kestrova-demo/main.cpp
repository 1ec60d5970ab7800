// kestrova-demo --workdir <dir>
// Draws a 1280x720 sample frame with three plates on coloured vehicles, writes it to
// <dir>/sample.jpg, runs the recognition engine on that JPEG and prints the plates it
// reads with their confidences; the engine's JSON goes to <dir>/results.json.
// The engine's files come from the install tree beside the executable:
// <exe>/../etc/kestrova/kestrova.conf and <exe>/../usr/share/kestrova/runtime_data.
// Exit status 0 when every plate was read exactly.
#include "kestrova/ovra.h"
#include "kestrova_testing/plate_draw.h"

#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string exeDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

int usage(const char* name) {
  std::fprintf(stderr, "usage: %s --workdir <dir>\n", name);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string workdir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc) workdir = argv[++i];
    else return usage(argv[0]);
  }
  if (workdir.empty()) return usage(argv[0]);
  std::error_code ec;
  std::filesystem::create_directories(workdir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", workdir.c_str(), ec.message().c_str());
    return 1;
  }

  std::vector<kestrova_testing::DrawnPlate> drawn;
  const cv::Mat frame = kestrova_testing::makeFrame(
      cv::Size(1280, 720),
      {{"KST4821", {120, 520}, 36, 2, true, cv::Scalar(40, 40, 180)},
       {"7OVR450", {620, 420}, 44, 3, true, cv::Scalar(160, 90, 30)},
       {"B8S5Z2", {1000, 200}, 30, 2, false, {}}},
      &drawn);
  const std::string sample = workdir + "/sample.jpg";
  std::vector<unsigned char> jpeg;
  if (!cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85}) ||
      !(std::ofstream(sample, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                      static_cast<std::streamsize>(jpeg.size())))) {
    std::fprintf(stderr, "cannot write %s\n", sample.c_str());
    return 1;
  }
  std::printf("sample frame: %s (%zu plates drawn)\n", sample.c_str(), drawn.size());

  const std::string root = exeDir() + "/..";
  ovra::Ovra engine("us", root + "/etc/kestrova/kestrova.conf", root + "/usr/share/kestrova/runtime_data");
  if (!engine.isLoaded()) {
    std::fprintf(stderr, "recognition engine not loaded: %s\n", engine.getLoadError().c_str());
    return 1;
  }
  engine.setDetectRegion(true);
  engine.setTopN(3);
  std::printf("engine %s, country %s\n", ovra::Ovra::getVersion().c_str(), engine.getCountry().c_str());

  // The encoded image as written, as the image-list analysis hands it over.
  std::ifstream in(sample, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ovra::OvraResults results = engine.recognize_batch({bytes}).at(0);

  int exact = 0;
  for (const ovra::OvraPlateResult& p : results.plates) {
    std::printf("plate %d: %-8s confidence %5.1f  region %-2s  at (%d,%d)-(%d,%d)\n", p.plate_index,
                p.bestPlate.characters.c_str(), p.bestPlate.overall_confidence,
                p.region.empty() ? "-" : p.region.c_str(), p.plate_points[0].x, p.plate_points[0].y,
                p.plate_points[2].x, p.plate_points[2].y);
    for (size_t k = 1; k < p.topNPlates.size(); ++k)
      std::printf("         or %-8s confidence %5.1f\n", p.topNPlates[k].characters.c_str(),
                  p.topNPlates[k].overall_confidence);
    for (const auto& d : drawn) exact += d.text == p.bestPlate.characters;
  }
  std::printf("read %d of %zu plates exactly in %.1f ms\n", exact, drawn.size(), results.total_processing_time_ms);

  const std::string json = workdir + "/results.json";
  if (!(std::ofstream(json) << ovra::Ovra::toJson(results) << "\n")) {
    std::fprintf(stderr, "cannot write %s\n", json.c_str());
    return 1;
  }
  std::printf("results: %s\n", json.c_str());
  return exact == static_cast<int>(drawn.size()) && results.plates.size() == drawn.size() ? 0 : 1;
}
