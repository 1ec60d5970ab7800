// How long another client's ordinary crop waits while many addresses keep crops of any size
// in work: ovralink (the real daemon, from a staged install tree, web_server_memory_mb at its
// default of 128) holds a planted picture (13 KB claiming 8192 x 8192) and a 1920 x 1080
// picture; 1, 6, 12 and 64 addresses of one host each keep one request for the planted
// picture cropped to a size of the list in work, again and again: 640 x 480 and 1920 x 1080
// (cheaper than the probe, or as dear), 3300 x 3300 (an ordinary one, just below the large
// ones' eighth of the budget: all eight workers take them at once, and turns a request a
// client had the probe wait for a turn of every address), 5300 x 5300 (a large one, the
// attack as first found) and 7900 x 7900 (about the largest one allowed: three quarters of
// the budget). Meanwhile another host (another address) asks for a whole-picture crop of the
// 1920 x 1080 picture, `probes` times one after the other. Its waits (median, 90th
// percentile, worst) and how many were refused are set against the same probes with no
// attacker, each run in turn (attacker, none, attacker ...), a run each. Target: every probe
// answered, the median within 1 s at every count and size.
//
// The addresses need a network namespace of its own: the benchmark runs itself in one
// (unshare -n, as root). For loaded cores it starts `busy` CPU-bound loops itself, on the
// cores it was given (taskset -c 2,3 bench_link_budget 2).
//
//   bench_link_budget [busy loops=0] [probes=21] [sizes=640x480,1920x1080,3300x3300,5300x5300,7900x7900]
//                     [addresses=1,6,12,64]
//   BENCH_LINK_OVRALINK=<path> serves with that ovralink build instead (its ../lib beside it),
//   for a figure of the code before against the code after.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "paired.h"
#include "ringvault/ringvault.h"

namespace {

using kestrova_testing::smoothJpeg;

constexpr int kAddresses = 64;
const char kOwnNetwork[] = "BENCH_LINK_BUDGET_OWN_NETWORK";
const char kVictim[] = "10.9.1.1";

std::string attackerAddress(int i) { return "10.9.0." + std::to_string(i + 1); }

// Runs this program again in a network namespace of its own, with the addresses on its
// loopback device; returns there.
void ownNetwork(char** argv) {
  if (getenv(kOwnNetwork) != nullptr) {
    std::string batch = "link set lo up\naddr add " + std::string(kVictim) + "/32 dev lo\n";
    for (int i = 0; i < kAddresses; ++i) batch += "addr add " + attackerAddress(i) + "/32 dev lo\n";
    const kestrova_testing::ProgramRun ip = kestrova_testing::run_program_with_input({"ip", "-batch", "-"}, batch, 20000);
    if (ip.exit_code != 0) {
      std::fprintf(stderr, "cannot set up the addresses: %s\n", ip.err.c_str());
      std::exit(1);
    }
    return;
  }
  setenv(kOwnNetwork, "1", 1);
  std::vector<std::string> again = {"unshare", "-n", bench_paired::selfPath()};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) again.emplace_back(*arg);
  std::vector<char*> raw;
  for (std::string& arg : again) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  execvp(raw[0], raw.data());
  std::perror("this benchmark needs a network namespace of its own (unshare -n, as root)");
  std::exit(1);
}

struct Waits {
  std::vector<double> ms;
  int refused = 0;
  int attackerAnswered = 0;
};

// "a,b,c" as its parts.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

double at(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ownNetwork(argv);
  const int busy = argc > 1 ? std::max(0, std::atoi(argv[1])) : 0;
  const int probes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::vector<std::pair<int, int>> sizes;
  for (const std::string& size : listOf(argc > 3 ? argv[3] : "640x480,1920x1080,3300x3300,5300x5300,7900x7900")) {
    const size_t x = size.find('x');
    if (x != std::string::npos) sizes.emplace_back(std::atoi(size.c_str()), std::atoi(size.c_str() + x + 1));
  }
  std::vector<int> counts;
  for (const std::string& count : listOf(argc > 4 ? argv[4] : "1,6,12,64")) {
    counts.push_back(std::min(kAddresses, std::max(1, std::atoi(count.c_str()))));
  }
  bench_paired::loadNote();
  std::vector<pid_t> loops;
  for (int i = 0; i < busy; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (volatile unsigned long n = 0;; n = n + 1) {
      }
    }
    if (pid > 0) loops.push_back(pid);
  }
  struct EndLoops {
    std::vector<pid_t>& pids;
    ~EndLoops() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } endLoops{loops};

  kestrova_testing::InstallTree tree;
  {
    RingVault plates(tree.data_dir() + "/plates", 1, false);
    plates.write_blob_at("planted-picture", kestrova_testing::jpegClaiming(smoothJpeg(320, 240), 8192, 8192), "{}",
                         1700000000000LL);
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
    plates.write_blob_at("probe-picture", jpeg, "{}", 1700000000001LL);
  }
  const int port = kestrova_testing::free_tcp_port();
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nstore_plates_location = " + tree.data_dir() +
                                                 "/plates\r\nstore_video_location = " + tree.data_dir() +
                                                 "/video\r\nweb_server_enabled = 1\r\nweb_server_port = " +
                                                 std::to_string(port) +
                                                 "\r\nweb_service_bind_address = 0.0.0.0\r\nwebsockets_enabled = 0\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  const char* ovralinkBuild = getenv("BENCH_LINK_OVRALINK");
  kestrova_testing::BackgroundProgram link(
      {tree.install_program(ovralinkBuild != nullptr ? ovralinkBuild : "ovralink"), "-f", "--config", tree.config_dir()},
      tree.path("ovralink.out"));
  if (!link.start() || !kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) {
    std::fprintf(stderr, "ovralink did not start serving on port %d\n", port);
    return 1;
  }
  std::printf("ovralink (pid %d) on port %d; %d busy loops beside it; %d probes a run\n", static_cast<int>(link.pid()),
              port, busy, probes);
  const std::string probe = "GET /crop/probe-picture.jpg?x1=0&y1=0&x2=1920&y2=1080 HTTP/1.1\r\n\r\n";

  // One run: `addresses` attackers (0: none) keep `attack` in work while the probes go.
  const auto run = [&](int addresses, const std::string& attack) {
    Waits waits;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < addresses; ++i) {
      attackers.emplace_back([&, i] {
        while (!stop) answered += kestrova_testing::http_exchange(attackerAddress(i), port, attack, 60000).status == 200;
      });
    }
    // The attacker's pictures are in work.
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (addresses > 0 && answered < 2 && std::chrono::steady_clock::now() < by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int before = answered;
    for (int i = 0; i < probes; ++i) {
      const kestrova_testing::HttpExchange r = kestrova_testing::http_exchange(kVictim, port, probe, 30000);
      waits.refused += r.status != 200;
      waits.ms.push_back(static_cast<double>(r.took_ms));
    }
    waits.attackerAnswered = answered - before;
    stop = true;
    for (std::thread& t : attackers) t.join();
    return waits;
  };

  bool met = true;
  std::string summary;
  for (const auto& [width, height] : sizes) {
    const std::string attack = "GET /crop/planted-picture.jpg?x1=0&y1=0&x2=" + std::to_string(width) +
                               "&y2=" + std::to_string(height) + " HTTP/1.1\r\n\r\n";
    const kestrova_testing::HttpExchange alone = kestrova_testing::http_exchange(attackerAddress(0), port, attack, 60000);
    std::printf("\nthe attacker's crop of %d x %d: %d alone in %lld ms\n", width, height, alone.status, alone.took_ms);
    if (alone.status != 200) {
      std::printf("  refused: %s\n", alone.text.substr(0, 300).c_str());
      met = false;
      continue;
    }
    for (const int addresses : counts) {
      const Waits with = run(addresses, attack);
      const Waits none = run(0, attack);
      const double median = at(with.ms, 0.5);
      const bool ok = with.refused == 0 && median <= 1000;
      met = met && ok;
      char line[512];
      std::snprintf(line, sizeof line,
                    "%d x %d, %2d addresses: the probes' waits median %.0f ms, p90 %.0f, worst %.0f, %d of %d refused "
                    "(%d of the attacker's crops answered meanwhile); with no attacker %.0f / %.0f / %.0f ms: %s\n",
                    width, height, addresses, median, at(with.ms, 0.9), at(with.ms, 1.0), with.refused, probes,
                    with.attackerAnswered, at(none.ms, 0.5), at(none.ms, 0.9), at(none.ms, 1.0),
                    ok ? "met" : "NOT met");
      std::fputs(line, stdout);
      std::printf("   waits in order (ms):");
      for (const double ms : with.ms) std::printf(" %.0f", ms);
      std::printf("\n");
      std::fflush(stdout);
      summary += line;
    }
  }
  std::printf("\n==== summary (target: every probe answered, median within 1 s) ====\n%s", summary.c_str());
  return met ? 0 : 2;
}
