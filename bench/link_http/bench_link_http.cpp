// Throughput, latency and memory of the local HTTP API: seeds a plate store and a clip
// store in a temporary folder, serves them on 127.0.0.1 and a free port, and drives them
// with wrk (the Debian package). Every figure is set against a baseline of the same run:
//   - "/list" of 1,000 entries against the same server library serving a file of the same
//     size, in interleaved rounds so that other load on the machine weighs on both
//     (target: 0.5x or better); and the store's query for that list with and without the
//     items' metadata;
//   - the time one request takes while 50 and 1,000 idle connections are held open,
//     against the same request with none (target: no block; every probe answered);
//   - the time one request takes while 8 clients that asked for a 40 MB clip read
//     nothing, against the same request with none (target: every probe answered, within
//     a few seconds);
//   - crops of a 1920x1080 image served to 64 connections against the same read, decode,
//     crop and encode done in this process on as many threads as the server has workers,
//     in interleaved rounds (target: 0.5x or better), and the process's resident memory
//     after the load against the memory before (target: under 150 MB after the load).
//
//   bench_link_http [seconds=10] [connections=4] [wrk threads=2] [items=1000] [parts=list,idle,crop]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/process.h"
#include "link/web_service.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/jpeg.h"
#include "ringvault/ringvault.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One GET on a connection of its own; the whole reply (empty on failure).
std::string get(int port, const std::string& target, int timeoutSeconds = 60) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  timeval limit{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[65536];
    ssize_t got;
    while ((got = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

std::string bodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Median time of `count` requests in milliseconds; -1 when one of them failed.
double probeMs(int port, const std::string& target, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::string reply = get(port, target);
    if (reply.rfind("HTTP/1.1 200", 0) != 0) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A field of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double statusMb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return -1;
}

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

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Crops per second done in this process at the libraries' own speed: the stored JPEG read
// from the store, decoded into a buffer each thread reuses, the region encoded at quality
// 90, on `threads` threads for `seconds`.
double inProcessCropRate(RingVault& store, const std::string& key, cv::Rect region, int threads, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<unsigned char> jpeg, out;
      cv::Mat image;
      while (!stop) {
        if (!store.read_blob(key, jpeg)) return;
        if (!ovrasupport::FastJpegDecoder::decodeInto(jpeg.data(), jpeg.size(), true, image)) return;
        cv::Mat crop = image(region & cv::Rect(0, 0, image.cols, image.rows));
        ovrasupport::FastJpegEncoder encoder;
        if (!encoder.encode(crop, 90, out)) return;
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// A client that asks for `target` and then reads nothing: its receive buffer is kept
// small, so the reply piles up on the server's side. -1 on failure.
int stalledReader(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const int items = std::max(20, argc > 4 ? std::atoi(argv[4]) : 1000);
  const std::string parts = argc > 5 ? argv[5] : "list,idle,crop";
  auto part = [&](const std::string& name) { return ("," + parts + ",").find("," + name + ",") != std::string::npos; };
  if (capture({"wrk", "--version"}).empty() && capture({"sh", "-c", "command -v wrk"}).empty()) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_ERROR);

  char pattern[] = "/tmp/bench-link-http-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  const int64_t base = 1700000000000LL;
  const size_t clipBytes = 40u << 20;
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
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
    std::vector<unsigned char> large;
    cv::imencode(".jpg", frame, large, {cv::IMWRITE_JPEG_QUALITY, 85});
    plates.write_blob_at("large-frame-1", large, "{}", base - 1000);
    std::printf("seeded a 1920x1080 frame of %zu bytes\n", large.size());
    if (part("idle")) {
      std::vector<unsigned char> clip(clipBytes);
      cv::randu(cv::Mat(1, static_cast<int>(clip.size()), CV_8UC1, clip.data()), 0, 256);
      video.write_blob_at("large-clip-1", clip, "{}", base);
      std::printf("seeded a clip of %zu bytes\n", clip.size());
    }

    if (part("list")) {
      // The query behind a long list, with the metadata (what the list used to read) and
      // from the index alone (what it reads now).
      const int listed = std::min(items, 1000);
      const uint64_t first = static_cast<uint64_t>(base);
      const uint64_t last = first + static_cast<uint64_t>(listed - 1) * 1000;
      auto perCallUs = [](auto call) {
        call();
        const int calls = 200;
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) call();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
      };
      const double metaUs = perCallUs([&] { plates.list_meta(first, last, ""); });
      const double keysUs = perCallUs([&] { plates.list_keys(first, last, ""); });
      std::printf("query of %d entries: %.0f us with metadata, %.0f us keys only (%.2fx faster)\n", listed, metaUs,
                  keysUs, keysUs > 0 ? metaUs / keysUs : 0.0);
    }
  }
  {
    std::ofstream(root + "/ovrad.conf") << "[daemon]\nstore_plates_location = " << root
                                        << "/plates\nstore_video_location = " << root
                                        << "/video\nweb_server_port = 0\nweb_service_bind_address = "
                                           "127.0.0.1\nweb_server_debug = 1\n";
    std::ofstream(root + "/ovrad.defaults.conf");
  }
  // Idle connections need descriptors here and in the server.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &files);

  int rc = 0;
  {
    DaemonConfig config(root + "/", root + "/ovrad.defaults.conf", root, root);
    WebService service(&config);
    service.start();
    const int port = service.boundPort();
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    const double rssStart = statusMb("VmRSS");
    const int workers = std::atoi(WebService::serverOptions("127.0.0.1", 0).back().c_str());
    std::vector<Result> results;
    std::vector<std::string> targets;
    bool allMet = true;

    if (part("list")) {
      // A list of 20 entries.
      const std::string list = base_url + "/list?start=" + std::to_string(base) + "&end=" +
                               std::to_string(base + 19 * 1000);
      const std::string image = "/img/" + keys[items / 2] + ".jpg";
      const size_t first = results.size();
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

      // ---- a long list against a file of the same size ----
      const int listed = std::min(items, 1000);
      const std::string longTarget = "/list?start=" + std::to_string(base) + "&end=" +
                                     std::to_string(base + static_cast<int64_t>(listed - 1) * 1000);
      const size_t listBytes = bodyOf(get(port, longTarget)).size();
      std::filesystem::create_directories(root + "/files");
      std::ofstream(root + "/files/same-size.json") << std::string(listBytes, 'x');
      double listRatio = 0;
      std::vector<double> roundRatios;
      {
        // The same library and worker count, serving the file straight from its own socket.
        CivetServer files({"listening_ports", "127.0.0.1:0", "document_root", root + "/files", "num_threads",
                           std::to_string(workers)});
        const std::string fileUrl =
            "http://127.0.0.1:" + std::to_string(files.getListeningPorts().at(0)) + "/same-size.json";
        // The same handler on the server library alone, without the gate in front: what the
        // gate costs.
        CivetServer bare(WebService::serverOptions("127.0.0.1", 0));
        bare.addHandler("/", service.handler());
        const std::string bareUrl =
            "http://127.0.0.1:" + std::to_string(bare.getListeningPorts().at(0)) + longTarget;
        // Rounds of file, list and list without the gate in turn: load from elsewhere on the
        // machine then falls on the file and the list alike.
        const int rounds = 3;
        const int roundSeconds = std::max(2, seconds / rounds);
        double fileSum = 0;
        double listSum = 0;
        for (int round = 1; round <= rounds; ++round) {
          const std::string suffix = rounds > 1 ? " #" + std::to_string(round) : "";
          const Result file = drive("file of the same size" + suffix, fileUrl, roundSeconds, 64, threads);
          const Result longList = drive("list (" + std::to_string(listed) + " entries)" + suffix,
                                        base_url + longTarget, roundSeconds, 64, threads);
          const Result bareList = drive("list, no gate" + suffix, bareUrl, roundSeconds, 64, threads);
          results.push_back(file);
          results.push_back(longList);
          results.push_back(bareList);
          fileSum += file.rps;
          listSum += longList.rps;
          roundRatios.push_back(file.rps > 0 ? longList.rps / file.rps : 0);
        }
        listRatio = fileSum > 0 ? listSum / fileSum : 0;
      }
      char line[256];
      std::snprintf(line, sizeof line, "list of %d entries (%zu bytes) / file of the same size: %.2fx "
                    "(target >= 0.5x); rounds:", listed, listBytes, listRatio);
      std::string text = line;
      for (double r : roundRatios) {
        std::snprintf(line, sizeof line, " %.2fx", r);
        text += line;
      }
      const Result& l = results[first];
      const bool listFast = l.rps >= 20000 && toMs(l.p99) >= 0 && toMs(l.p99) < 5.0;
      text += std::string("\n/list of 20 (>= 20000 requests/s, p99 < 5 ms): ") + (listFast ? "met" : "NOT met") +
              "; long list >= 0.5x file: " + (listRatio >= 0.5 ? "met" : "NOT met");
      targets.push_back(text);
      allMet = allMet && listRatio >= 0.5;
    }

    if (part("idle")) {
      // ---- a request while idle connections are held open ----
      const double probeAlone = probeMs(port, "/gps/get", 21);
      std::string text;
      char line[256];
      std::snprintf(line, sizeof line, "probe /gps/get, median of 21: %.2f ms with no idle connection\n",
                    probeAlone);
      text += line;
      bool idleOk = probeAlone >= 0;
      for (int idle : {50, 1000}) {
        std::vector<int> held;
        for (int i = 0; i < idle; ++i) {
          const int fd = connectTo(port);
          if (fd >= 0) held.push_back(fd);
        }
        usleep(300 * 1000);
        const double ms = probeMs(port, "/gps/get", 21);
        for (int fd : held) close(fd);
        std::snprintf(line, sizeof line, "  with %4zu idle connections: %.2f ms (%.1fx)\n", held.size(), ms,
                      probeAlone > 0 && ms >= 0 ? ms / probeAlone : -1.0);
        text += line;
        idleOk = idleOk && ms >= 0 && ms < 1000;
      }
      // ---- requests while clients that asked for a large clip read nothing ----
      // Two batches of as many such clients as the server has workers, 10 s apart; a probe
      // every 250 ms over 25 s, each given 10 s.
      std::vector<int> stalled;
      std::vector<double> probeTimes;
      int probesFailed = 0;
      const auto start = Clock::now();
      int batches = 0;
      while (Clock::now() - start < std::chrono::seconds(25)) {
        if (batches < 2 && Clock::now() - start >= std::chrono::seconds(batches * 10)) {
          for (int i = 0; i < workers; ++i) {
            const int fd = stalledReader(port, "/video/get/large-clip-1.mp4");
            if (fd >= 0) stalled.push_back(fd);
          }
          ++batches;
        }
        const auto sent = Clock::now();
        const bool ok = get(port, "/gps/get", 10).rfind("HTTP/1.1 200", 0) == 0;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (ok) {
          probeTimes.push_back(ms);
        } else {
          ++probesFailed;
        }
        usleep(250 * 1000);
      }
      for (int fd : stalled) close(fd);
      const double worst = probeTimes.empty() ? -1 : *std::max_element(probeTimes.begin(), probeTimes.end());
      std::snprintf(line, sizeof line,
                    "  with %zu clients not reading a %zu MB clip: %zu probes answered, %d failed; median %.1f ms "
                    "(%.1fx), worst %.0f ms\n",
                    stalled.size(), clipBytes >> 20, probeTimes.size(), probesFailed, median(probeTimes),
                    probeAlone > 0 ? median(probeTimes) / probeAlone : -1.0, worst);
      text += line;
      const bool stallOk = probesFailed == 0 && worst >= 0 && worst < 8000;
      text += std::string("idle connections block nothing: ") + (idleOk ? "met" : "NOT met") +
              "; clients that do not read block others at most a few seconds (every probe answered, "
              "worst < 8 s): " + (stallOk ? "met" : "NOT met");
      targets.push_back(text);
      allMet = allMet && idleOk && stallOk;
    }

    if (part("crop")) {
      // ---- crops of a large frame: served against done in this process ----
      const std::string query = "x1=100&y1=100&x2=1800&y2=1000";
      const cv::Rect region(100, 100, 1700, 900);
      RingVault reader(root + "/plates", 1, true);
      const double rssBefore = statusMb("VmRSS");
      const int rounds = 3;
      const int roundSeconds = std::max(3, seconds / 2);
      std::vector<double> baseRates, servedRates, ratios;
      for (int round = 1; round <= rounds; ++round) {
        const double inProcess = inProcessCropRate(reader, "large-frame-1", region, workers, roundSeconds);
        const Result served = drive("crop of 1920x1080, 64 conn. #" + std::to_string(round),
                                    base_url + "/crop/large-frame-1.jpg?" + query, roundSeconds, 64,
                                    std::max(threads, 4));
        results.push_back(served);
        std::printf("in this process on %d threads #%d: %.1f crops/s\n", workers, round, inProcess);
        baseRates.push_back(inProcess);
        servedRates.push_back(served.rps);
        ratios.push_back(inProcess > 0 ? served.rps / inProcess : 0);
      }
      // The server works through what was still queued when the load stopped.
      get(port, "/gps/get");
      usleep(1000 * 1000);
      const double rssAfter = statusMb("VmRSS");
      const double rssPeak = statusMb("VmHWM");
      std::string text;
      char line[512];
      std::snprintf(line, sizeof line,
                    "crops of 1920x1080: served %.1f/s against %.1f/s in this process on %d threads (medians of "
                    "%d rounds): %.2fx (target >= 0.5x); rounds:",
                    median(servedRates), median(baseRates), workers, rounds, median(ratios));
      text += line;
      for (double r : ratios) {
        std::snprintf(line, sizeof line, " %.2fx", r);
        text += line;
      }
      std::snprintf(line, sizeof line,
                    "\nresident memory: %.0f MB at start, %.0f MB before the crops, %.0f MB peak, %.0f MB after"
                    " (%.2fx of before; target under 150 MB after)\n",
                    rssStart, rssBefore, rssPeak, rssAfter, rssBefore > 0 ? rssAfter / rssBefore : -1.0);
      text += line;
      text += std::string("crops >= 0.5x of in-process: ") + (median(ratios) >= 0.5 ? "met" : "NOT met") +
              "; memory under 150 MB: " + (rssAfter < 150 ? "met" : "NOT met");
      targets.push_back(text);
      allMet = allMet && median(ratios) >= 0.5 && rssAfter < 150;
    }

    std::printf("\n%-30s %12s %10s %10s %10s  %s\n", "request", "requests/s", "p50", "p90", "p99", "errors");
    for (const Result& r : results) {
      std::printf("%-30s %12.0f %10s %10s %10s  %s\n", r.name.c_str(), r.rps, r.p50.c_str(), r.p90.c_str(),
                  r.p99.c_str(), r.errors.c_str());
    }
    for (const std::string& t : targets) std::printf("\n%s\n", t.c_str());
    rc = allMet ? 0 : 3;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
