// Throughput and latency of the local HTTP API: seeds a plate store and a clip store in a
// temporary folder, serves them on 127.0.0.1 and a free port, and drives "/list" and
// "/img/<key>" with wrk (the Debian package) for a while each.
//
//   bench_link_http [seconds=10] [connections=4] [wrk threads=2] [items=200]
//
// Targets: 20,000 requests/s or more on "/list", 99th percentile latency under 5 ms.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/process.h"
#include "link/web_service.h"
#include "ovralog/ovralog.h"
#include "ringvault/ringvault.h"

namespace {

// Runs a program (killed after `seconds`) and returns its standard output (empty when
// it could not run).
std::string capture(const std::vector<std::string>& argv, int seconds = 60) {
  std::string out;
  kestrova_testing::run_program(argv, &out, seconds * 1000);
  return out;
}

std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "?";
}

// wrk's latency figures are printed with units; converts one to milliseconds.
double toMs(const std::string& value) {
  std::smatch m;
  if (!std::regex_match(value, m, std::regex(R"(([0-9.]+)(us|ms|s))"))) return -1;
  const double v = std::stod(m[1].str());
  return m[2] == "us" ? v / 1000.0 : m[2] == "s" ? v * 1000.0 : v;
}

struct Result {
  std::string name;
  double rps;
  std::string p50, p90, p99;
  std::string errors;
};

Result drive(const std::string& name, const std::string& url, int seconds, int connections, int threads) {
  const std::string out = capture({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s", "--latency", url},
                                  seconds + 60);
  std::printf("---- %s: %s\n%s\n", name.c_str(), url.c_str(), out.c_str());
  Result r;
  r.name = name;
  const std::string rps = match(out, R"(Requests/sec:\s+([0-9.]+))");
  r.rps = rps == "?" ? 0 : std::stod(rps);
  // The distribution lines only (a "+/- Stdev" figure can end in the same digits).
  r.p50 = match(out, R"(\n\s+50%\s+(\S+))");
  r.p90 = match(out, R"(\n\s+90%\s+(\S+))");
  r.p99 = match(out, R"(\n\s+99%\s+(\S+))");
  r.errors = match(out, R"((Socket errors:[^\n]*|Non-2xx[^\n]*))");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const int items = argc > 4 ? std::atoi(argv[4]) : 200;
  if (capture({"wrk", "--version"}).empty() && capture({"sh", "-c", "command -v wrk"}).empty()) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_ERROR);

  char pattern[] = "/tmp/bench-link-http-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  const int64_t base = 1700000000000LL;
  std::vector<std::string> keys;
  {
    RingVault plates(root + "/plates", 1, false);
    RingVault video(root + "/video", 1, false);
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::rectangle(image, cv::Rect(320, 240, 160, 58), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(image, "ABC1234", cv::Point(324, 290), cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(0, 0, 0), 2);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
    for (int i = 0; i < items; ++i) {
      char key[64];
      std::snprintf(key, sizeof key, "5f0c2a1e-7b3d-4c11-9e2a-%012d", i);
      keys.push_back(key);
      plates.write_blob_at(key, jpeg, "{\"uuid\":\"" + keys.back() + "\"}", base + i * 1000);
    }
    std::printf("seeded %d plate images of %zu bytes\n", items, jpeg.size());
  }
  {
    std::ofstream(root + "/ovrad.conf") << "[daemon]\nstore_plates_location = " << root
                                        << "/plates\nstore_video_location = " << root
                                        << "/video\nweb_server_port = 0\nweb_service_bind_address = "
                                           "127.0.0.1\nweb_server_debug = 1\n";
    std::ofstream(root + "/ovrad.defaults.conf");
  }
  int rc = 0;
  {
    DaemonConfig config(root + "/", root + "/ovrad.defaults.conf", root, root);
    WebService service(&config);
    service.start();
    const std::string base_url = "http://127.0.0.1:" + std::to_string(service.boundPort());
    // A list of 20 entries.
    const std::string list = base_url + "/list?start=" + std::to_string(base) + "&end=" +
                             std::to_string(base + 19 * 1000);
    const std::string image = "/img/" + keys[items / 2] + ".jpg";
    std::vector<Result> results;
    results.push_back(drive("list (20 entries)", list, seconds, connections, threads));
    results.push_back(drive("image", base_url + image, seconds, connections, threads));
    results.push_back(drive("test image", base_url + "/testovraimg.gif", seconds, connections, threads));
    {
      // For comparison only: the same handler on a server that keeps connections open
      // (the service itself runs with the server library's defaults, which close every
      // connection after its reply).
      CivetServer keepAlive({"listening_ports", "127.0.0.1:0", "enable_keep_alive", "yes"});
      keepAlive.addHandler("/", service.handler());
      const std::string ka = "http://127.0.0.1:" + std::to_string(keepAlive.getListeningPorts().at(0));
      const std::string kaList = ka + list.substr(base_url.size());
      results.push_back(drive("list, keep-alive", kaList, seconds, connections, threads));
      results.push_back(drive("image, keep-alive", ka + image, seconds, connections, threads));
    }
    std::printf("\n%-20s %12s %10s %10s %10s  %s\n", "request", "requests/s", "p50", "p90", "p99", "errors");
    for (const Result& r : results) {
      std::printf("%-20s %12.0f %10s %10s %10s  %s\n", r.name.c_str(), r.rps, r.p50.c_str(), r.p90.c_str(),
                  r.p99.c_str(), r.errors.c_str());
    }
    const Result& l = results[0];
    const bool met = l.rps >= 20000 && toMs(l.p99) >= 0 && toMs(l.p99) < 5.0;
    std::printf("\ntargets on /list (>= 20000 requests/s, p99 < 5 ms): %s\n", met ? "met" : "NOT met");
    rc = met ? 0 : 3;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
