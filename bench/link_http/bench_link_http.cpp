// Throughput, latency, CPU time and memory of the local HTTP API as it runs: ovralink,
// started from a staged install tree over a seeded plate and clip store, serves 127.0.0.1
// and is driven by wrk (the Debian package). Each figure is set against a baseline of the
// same run:
//   - "/list" of 1,000 and of 10,000 entries against the same server returning a stored
//     file of the same size (/img, read from the store and sent as it is; target: 0.5x or
//     better at 64 connections), and, for what the server costs around its handlers, the
//     1,000 entries against that file served by the server library alone with as many
//     workers, in a process of its own; with ovralink's CPU time per list;
//   - "/list" of 100,000 entries (about 7 MB) against a stored file of the same size from
//     the same server, 64 connections of one client, with the store unchanged and with a
//     plate added every 100 ms (target: 0.5x or better in both), with the requests' wait at
//     the 50th, 90th and 99th percentile and those answered other than 200 on each side (the
//     plate store is then kept on /dev/shm, so that seeding 100,000 plates takes seconds);
//   - the first "/list" after a write, lists of 1,000, 10,000 and 100,000 plates (36-character
//     keys) in a store appending (a plate added after the list's end), at its quota (every
//     write evicts the oldest plate) and rewriting (a plate of the list's middle written
//     again), each write by another process: one "/list" of the whole range right after each
//     write, one request at a time on a connection of its own, its time and ovralink's CPU
//     time, against one "/img" of a stored file of the same size from the same ovralink right
//     after the same write (target: 0.5x the file's rate or better in every state and size)
//     (part firstlist: a process of its own with its own install tree, ovralink and plate
//     store on /dev/shm);
//   - "/img" of stored files of 64 KB to 7 MB against the same file served by the server
//     library alone, with ovralink's CPU time per request and per byte and its page faults
//     per request (targets: the CPU per byte of 2 MB at most that of 377 KB, and less than
//     one page fault per request at every size);
//   - the time one request takes while 50 and 1,000 idle connections are held open, and
//     while clients that asked for a 40 MB clip read nothing, against the same request
//     with none (target: every probe answered, within a few seconds);
//   - crops of pictures of 640x480, 1920x1080 and 3840x2160 served to 1, 8 and 64
//     connections against the same decode, crop and encode done plainly with TurboJPEG
//     (bench_turbojpeg_crop, a process of its own) on as many threads as the server can
//     work on for them, with the CPU time and page faults per crop of each side and the
//     difference, the request's own cost beside the codec's; for 640x480 also against the
//     same crops served over HTTP/1.1 by plain TurboJPEG (`bench_turbojpeg_crop --serve`, a
//     thread a connection), a server that, like ovralink and unlike the loop, waits for each
//     request (not judged) (targets: 640x480 at least 0.9x
//     the rate and at most 1.1x the CPU per crop at every count; 1920x1080 at least 0.8x
//     the rate and at most 1.15x the CPU per crop; 3840x2160 at 8
//     and 64 connections at least 0.7x and at most 1.3x), and ovralink's resident memory at
//     its peak during each size's crops (targets: under 150 MB for 1920x1080, at most 320 MB
//     for 3840x2160). Each part's peak is its own: the peak is reset (/proc/<pid>/clear_refs)
//     when a part begins;
//   - a 4K whole-frame crop (3840x2160) asked 21 times, one after the other, by one client
//     while 24 and 40 slow clients (each its own, on a /64 of its own) ask for the same crop
//     and take their replies at 160 KB/s, against the same probes with no slow client, each
//     side a process of its own: the probes' median, 90th percentile and worst wait and how
//     many took over 2 s (target: every probe answered, none over 2 s). For the slow
//     clients' prefixes the benchmark runs in a network namespace of its own (unshare -n, as
//     root), its ovralink on the address of all.
// The ratios come from runs of the two sides in turn (bench_paired): the median ratio and
// its spread.
//
//   - the link's resident memory after a burst of replies of 2 and 7 MB at 64 connections,
//     set against its memory idle just before, each second for 40 s (target: back within
//     10 MB of idle within 30 s of the burst's end) (part burst, not run unless named).
//
//   bench_link_http [seconds per run=5] [runs=7] [parts=list,biglist,firstlist,img,idle,crop,slowcrop]
//   (smallcrop: the 640x480 crops alone, without the plain server)
//   BENCH_LINK_OVRALINK=<path> serves with that ovralink build instead (its ../lib beside it),
//   for a figure of the code before against the code after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CivetServer.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "link/web_service.h"
#include "paired.h"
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

// The fields of /proc/<pid>/stat after the program name, numbered as proc(5) numbers them
// (field 3 first); empty when unread.
std::vector<long long> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  std::vector<long long> fields(3, 0);
  if (end == std::string::npos) return {};
  std::istringstream rest(stat.substr(end + 2));
  std::string field;
  while (rest >> field) fields.push_back(std::atoll(field.c_str()));
  return fields;
}

// CPU time a process has used so far, in milliseconds (-1 when unread).
double cpuMs(pid_t pid) {
  const std::vector<long long> f = statFields(pid);
  if (f.size() <= 15) return -1;
  return 1000.0 * static_cast<double>(f[14] + f[15]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of all of a process's threads in milliseconds, to the nanosecond (the scheduler's
// own count; /proc/<pid>/stat counts in ticks of 10 ms, too coarse for one request).
double cpuMsFine(pid_t pid) {
  double ns = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

// Page faults a process has taken so far (minor and major), -1 when unread.
double faults(pid_t pid) {
  const std::vector<long long> f = statFields(pid);
  if (f.size() <= 12) return -1;
  return static_cast<double>(f[10] + f[12]);
}

// Starts a new peak of resident memory for the process (VmHWM back to its VmRSS).
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A field of a process's /proc/<pid>/status in megabytes ("VmRSS", "VmHWM"); -1 when unread.
double statusMb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

struct Result {
  std::string name;
  double rps;
  std::string p50, p90, p99;
  std::string errors;
};

Result drive(const std::string& name, const std::string& url, int seconds, int connections, int threads,
             bool verbose = true) {
  // wrk's own time-out (2 s) would count a long wait as an error and leave it out of the
  // percentiles; the server's queue time-out (10 s) is the one that counts.
  const std::string out = capture({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s", "--timeout", "30s", "--latency", url},
                                  seconds + 60);
  if (verbose) std::printf("---- %s: %s\n%s\n", name.c_str(), url.c_str(), out.c_str());
  Result r;
  r.name = name;
  const std::string rps = match(out, R"(Requests/sec:\s+([0-9.]+))");
  r.rps = rps == "?" ? 0 : std::stod(rps);
  // The distribution lines only (a "+/- Stdev" figure can end in the same digits).
  r.p50 = match(out, R"(\n\s+50%\s+(\S+))");
  r.p90 = match(out, R"(\n\s+90%\s+(\S+))");
  r.p99 = match(out, R"(\n\s+99%\s+(\S+))");
  r.errors = match(out, R"((Socket errors:[^\n]*|Non-2xx[^\n]*))");
  // Only answers in full count: replies other than 200 are taken out of the rate.
  const std::string total = match(out, R"(([0-9]+) requests in)");
  const std::string refused = match(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  if (total != "?" && refused != "?" && std::stod(total) > 0) r.rps *= 1.0 - std::stod(refused) / std::stod(total);
  if (r.errors != "?") std::printf("    %s: %s\n", name.c_str(), r.errors.c_str());
  return r;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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



// A served run: its rate, and ovralink's CPU time (ms) and page faults per request.
struct Served {
  double rate = 0, cpuMs = -1, faults = -1;
  std::string p50, p90, p99, errors;
};
Served serve(pid_t server, const std::string& url, int seconds, int connections) {
  const double cpuBefore = cpuMs(server), faultsBefore = faults(server);
  const Result r = drive("", url, seconds, connections, std::min(connections, 2), false);
  Served s;
  s.rate = r.rps;
  s.p50 = r.p50;
  s.p90 = r.p90;
  s.p99 = r.p99;
  s.errors = r.errors;
  const double requests = r.rps * seconds;
  if (requests > 0) {
    s.cpuMs = (cpuMs(server) - cpuBefore) / requests;
    s.faults = (faults(server) - faultsBefore) / requests;
  }
  return s;
}

// A folder served by the server library alone with `workers` workers, a process of its own.
struct FileServer {
  FileServer(const std::string& folder, int workers, const std::string& output)
      : port(kestrova_testing::free_tcp_port()),
        program({bench_paired::selfPath(), "--serve-files", folder, std::to_string(port), std::to_string(workers)},
                output) {
    ok = program.start() && kestrova_testing::wait_for_tcp("127.0.0.1", port, 30000);
  }
  int port;
  kestrova_testing::BackgroundProgram program;
  bool ok = false;
};

std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0, double e = 0) {
  char line[512];
  std::snprintf(line, sizeof line, format, a, b, c, d, e);
  return line;
}
// "<what> 1.23 ms (1.10-1.40)": the median of `values` with their spread.
std::string spreadText(const char* what, const std::vector<double>& values) {
  const bench_paired::Spread spread = bench_paired::spreadOf(values);
  return std::string(what) + fmt(" %.2f ms (%.2f-%.2f)", spread.median, spread.low, spread.high);
}

// ---- a 4K whole-frame crop among slow clients (the "--slowcrop-side" process) ----

// The prefix of slow client `i` (0-based): each its own /64, so each is a client of its own
// for the link's turns (a loopback address would count by account, all of them as one).
std::string slowSource(int i) { return "fd00:" + std::to_string(i + 1) + "::1"; }
constexpr int kMaxSlowClients = 40;

// Value of a reply head's Content-Length; -1 without one.
long long contentLength(const std::string& head) {
  const std::string field = match(head, R"(\r\n[Cc]ontent-[Ll]ength:\s*([0-9]+))");
  return field == "?" ? -1 : std::atoll(field.c_str());
}

// One side of a run: `slow` clients each ask for `target` and take its reply 16 KB every
// 100 ms (160 KB/s; a large crop takes them seconds), asking again once it is whole or cut
// off; once every one of them holds a reply (at most a minute), another client (127.0.0.1,
// this account) asks for `target` `probes` times, one after the other a quarter of a second
// apart, each on a connection of its own, reading as fast as it can. Prints the probes'
// median wait (ms) as the figure, and the 90th percentile, the worst, those over 2 s, those
// not answered whole with 200, and what the slow clients got.
int slowCropSide(int port, const std::string& target, int slow, int probes) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Slow {
    int fd = -1;
    std::string head;         // the reply's head, until it is whole
    long long expected = -1;  // its body's length
    long long body = 0;       // body bytes taken
    bool started = false;     // took the first bytes of a reply
  };
  std::vector<Slow> clients(static_cast<size_t>(slow));
  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::atomic<long long> whole{0}, cut{0}, taken{0}, failedConnects{0};
  std::thread readers([&] {
    char buf[16384];
    auto next = Clock::now();
    while (!stop) {
      for (size_t i = 0; i < clients.size(); ++i) {
        Slow& c = clients[i];
        if (c.fd < 0) {
          c = Slow();
          c.fd = kestrova_testing::open_http_client(slowSource(static_cast<int>(i)), port, request, true);
          if (c.fd < 0) ++failedConnects;
          continue;
        }
        const ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got > 0) {
          taken += got;
          if (!c.started) {
            c.started = true;
            ++holding;
          }
          if (c.expected < 0) {
            c.head.append(buf, static_cast<size_t>(got));
            const size_t end = c.head.find("\r\n\r\n");
            if (end != std::string::npos) {
              c.expected = contentLength(c.head);
              c.body = static_cast<long long>(c.head.size() - end - 4);
              c.head.clear();
            }
          } else {
            c.body += got;
          }
          if (c.expected < 0 || c.body < c.expected) continue;
        }
        // The reply is whole, or the link ended it before: ask again.
        if (c.expected >= 0 && c.body >= c.expected) {
          ++whole;
        } else {
          ++cut;
        }
        if (c.started) --holding;
        close(c.fd);
        c.fd = -1;
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    for (Slow& c : clients) {
      if (c.fd >= 0) close(c.fd);
    }
  });
  const auto startBy = Clock::now() + std::chrono::seconds(60);
  while (holding < slow && Clock::now() < startBy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int heldAtStart = holding;
  std::vector<double> times;
  int failed = 0;
  size_t expectedBody = 0;
  for (int i = 0; i < probes; ++i) {
    const kestrova_testing::HttpExchange r = kestrova_testing::http_exchange("127.0.0.1", port, request, 60000);
    const size_t at = r.text.find("\r\n\r\n");
    const long long length = at == std::string::npos ? -1 : contentLength(r.text.substr(0, at + 4));
    const bool ok = r.status == 200 && length > 0 && r.text.size() - at - 4 == static_cast<size_t>(length) &&
                    (expectedBody == 0 || static_cast<size_t>(length) == expectedBody);
    if (ok) {
      expectedBody = static_cast<size_t>(length);
      times.push_back(static_cast<double>(r.took_ms));
    } else {
      ++failed;
      std::printf("probe %d not answered whole: status %d, %zu bytes after %lld ms\n", i + 1, r.status,
                  r.text.size(), r.took_ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop = true;
  readers.join();
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    return times.empty() ? -1.0 : times[std::min(times.size() - 1, static_cast<size_t>(share * (times.size() - 1) + 0.5))];
  };
  const double over = static_cast<double>(std::count_if(times.begin(), times.end(), [](double t) { return t > 2000; }));
  bench_paired::printFigure(at(0.9), "p90");
  bench_paired::printFigure(times.empty() ? -1 : times.back(), "worst");
  bench_paired::printFigure(over, "over2s");
  bench_paired::printFigure(failed, "failed");
  bench_paired::printFigure(heldAtStart, "holding");
  bench_paired::printFigure(static_cast<double>(whole), "slow_whole");
  bench_paired::printFigure(static_cast<double>(cut), "slow_cut");
  bench_paired::printFigure(static_cast<double>(taken >> 20), "slow_mb");
  bench_paired::printFigure(static_cast<double>(failedConnects), "slow_unconnected");
  bench_paired::printFigure(at(0.5));
  return 0;
}

// ---- the first /list after a write (part firstlist, "--firstlist-part" and "--firstlist-side") ----

// The size of every plate of the first list's store: a writer at its quota then evicts
// exactly one plate for each it writes.
constexpr size_t kFirstListPlateBytes = 256;

// The list of [from, end] as /list writes it, read whole from the index.
std::string builtList(RingVault& store, int64_t from, int64_t end) {
  std::string built = "[";
  for (const auto& entry : store.list_keys(static_cast<uint64_t>(from), static_cast<uint64_t>(end), "")) {
    if (built.size() > 1) built += ',';
    built += "{\"time\":\"" + std::to_string(entry.time) + "\",\"key\":\"" + entry.key + "\"}";
  }
  return built + "]";
}

// One side of the first list after a write: `count` requests for `target` from ovralink on
// `port`, one at a time, each right after a write to the plate store as `state` has it, by
// a store instance of this process as the recognition daemon's would be:
//   "appending": a plate added after the list's last entry, by a writer without a quota;
//   "quota": the same by a writer at the store's quota (what it holds now), which evicts
//            the oldest plate at every write;
//   "rewriting": a plate from the middle of the list written again (the same size, at the
//            present time: it moves to the list's end) by that writer.
// The file's side does the same writes: each request is the first after a change. Prints
// the median time of a request (ms), and ovralink's CPU time and page faults per request.
int firstListSide(int port, pid_t server, const std::string& target, const std::string& plates,
                  const std::string& state, int64_t time, int count) {
  std::unique_ptr<RingVault> writer;
  std::vector<std::string> again;
  if (state == "appending") {
    writer = RingVault::with_quota_bytes(plates, 0, false);
  } else {
    RingVault reader(plates, 1, true);
    writer = RingVault::with_quota_bytes(plates, std::get<0>(reader.get_stats()), false);
    if (state == "rewriting") {
      const auto keys = reader.list_keys(0, static_cast<uint64_t>(time), "");
      for (size_t i = keys.size() / 2; i < keys.size() && again.size() < static_cast<size_t>(count); ++i) {
        again.push_back(keys[i].key);
      }
      if (again.size() < static_cast<size_t>(count)) return 1;
    }
  }
  const std::vector<unsigned char> plate(kFirstListPlateBytes, 'p');
  std::vector<double> times;
  double cpu = 0;
  const double faultsBefore = faults(server);
  for (int i = 0; i < count; ++i) {
    char added[64];
    std::snprintf(added, sizeof added, "3c9e1f7a-5d2b-4a8c-9e0f-%012lld", static_cast<long long>(time + i));
    const std::string key = again.empty() ? std::string(added) : again[static_cast<size_t>(i)];
    if (!writer->write_blob_at(key, plate, "{}", time + i)) return 1;
    const double cpuBefore = cpuMsFine(server);
    const auto start = Clock::now();
    const std::string reply = get(port, target);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu += cpuMsFine(server) - cpuBefore;
    if (reply.rfind("HTTP/1.1 200", 0) != 0) return 1;
  }
  bench_paired::printFigure(cpu / count, "cpu_ms");
  bench_paired::printFigure((faults(server) - faultsBefore) / count, "faults");
  bench_paired::printFigure(bench_paired::spreadOf(times).median);
  return 0;
}

// The first /list after a write against a stored file of the same size, both from one
// ovralink (its own install tree and plate store, on /dev/shm), one request at a time on a
// connection of its own, each right after a write by another process, each side a process
// of its own, alternated: lists of 1,000, 10,000 and 100,000 plates, in a store appending,
// at its quota and rewriting (firstListSide). Prints its figures after "FIRSTLIST RESULT".
int firstListPart(int runs) {
  bench_paired::loadNote();
  kestrova_testing::InstallTree tree;
  char name[] = "/dev/shm/bench-firstlist-XXXXXX";
  if (mkdtemp(name) == nullptr) return 1;
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{name};
  const std::string plates = std::string(name) + "/plates";
  const char* ovralinkBuild = getenv("BENCH_LINK_OVRALINK");
  const std::string program = tree.install_program(ovralinkBuild != nullptr ? ovralinkBuild : "ovralink");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  // The list's range, open past its last plate; the stored file lies after it (never the
  // oldest item, so never evicted).
  const int64_t from = 1800000000000LL, end = from + 1000000000000LL;
  const std::string target = "/list?start=" + std::to_string(from) + "&end=" + std::to_string(end);
  std::string text;
  bool met = true;
  for (const int entries : {1000, 10000, 100000}) {
    std::filesystem::remove_all(plates);
    int64_t next = from + static_cast<int64_t>(entries) * 1000;
    size_t listBytes = 0;
    {
      const auto writer = RingVault::with_quota_bytes(plates, 0, false);
      const std::vector<unsigned char> plate(kFirstListPlateBytes, 'p');
      for (int i = 0; i < entries; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "5f0c2a1e-7b3d-4c11-9e2a-%012d", i);
        if (!writer->write_blob_at(key, plate, "{}", from + i * 1000LL)) return 1;
      }
      RingVault reader(plates, 1, true);
      listBytes = builtList(reader, from, end).size();
      if (!writer->write_blob_at("same-size", std::vector<unsigned char>(listBytes, 'x'), "{}", end + 1)) return 1;
    }
    const int port = kestrova_testing::free_tcp_port();
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nstore_plates_location = " + plates +
                                                   "\r\nstore_video_location = " + tree.data_dir() +
                                                   "/video\r\nweb_server_enabled = 1\r\nweb_server_port = " +
                                                   std::to_string(port) +
                                                   "\r\nweb_service_bind_address = 127.0.0.1\r\nweb_server_debug = 1"
                                                   "\r\nwebsockets_enabled = 0\r\n");
    kestrova_testing::BackgroundProgram link({program, "-f", "--config", tree.config_dir()},
                                             tree.path("ovralink-" + std::to_string(entries) + ".out"));
    if (!link.start() || !kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) return 1;
    const pid_t server = link.pid();
    if (bodyOf(get(port, "/img/same-size.jpg")).size() != listBytes || bodyOf(get(port, target)).size() != listBytes) {
      std::fprintf(stderr, "the list or the stored file of its size is not served\n");
      return 1;
    }
    const int count = entries >= 100000 ? 15 : 40;
    for (const char* state : {"appending", "quota", "rewriting"}) {
      const std::string stateName = std::string(state) == "quota" ? "at its quota" : state;
      std::printf("\nthe first /list of %d plates (%zu KB) after a write, the store %s, against a stored file of the "
                  "same size after the same write, both from ovralink, one request at a time, %d of each a run:\n",
                  entries, listBytes >> 10, stateName.c_str(), count);
      std::fflush(stdout);
      bench_paired::Pairs cpu, times, faultsOf;
      const auto side = [&](bool list) {
        std::map<std::string, double> named;
        const double ms = bench_paired::figureOf(
            {bench_paired::selfPath(), "--firstlist-side", std::to_string(port), std::to_string(server),
             list ? target : "/img/same-size.jpg", plates, state, std::to_string(next), std::to_string(count)},
            600, false, &named);
        next += count;
        (list ? cpu.b : cpu.a).push_back(named.count("cpu_ms") ? named["cpu_ms"] : -1);
        (list ? faultsOf.b : faultsOf.a).push_back(named.count("faults") ? named["faults"] : -1);
        (list ? times.b : times.a).push_back(ms);
        return ms > 0 ? 1000.0 / ms : 0;
      };
      const bench_paired::Pairs pairs = bench_paired::alternate(
          runs, [&] { return side(false); }, [&] { return side(true); }, "requests/s");
      const bench_paired::Spread ratio = pairs.ratio();
      // The list as sent is the list built anew from the index.
      RingVault reference(plates, 1, true);
      const bool same = bodyOf(get(port, target)) == builtList(reference, from, end);
      double load[3] = {0, 0, 0};
      getloadavg(load, 3);
      text += std::to_string(entries) + " plates (" + std::to_string(listBytes >> 10) + " KB), " + stateName + ": " +
              bench_paired::describe(pairs, "requests/s") + "; target >= 0.5x: " +
              (ratio.median >= 0.5 ? "met" : "NOT met") + spreadText("; time per list", times.b) +
              spreadText(", per file", times.a) + " (medians of the runs' medians)" +
              spreadText("; ovralink's CPU time per list", cpu.b) + spreadText(", per file", cpu.a) +
              fmt("; page faults per list %.0f, per file %.0f", bench_paired::spreadOf(faultsOf.b).median,
                  bench_paired::spreadOf(faultsOf.a).median) +
              fmt("; load average %.1f at the end", load[0]) +
              "; the list as sent equals the list built from the index: " + (same ? "yes" : "NO") + "\n";
      met = met && ratio.median >= 0.5 && same;
    }
    link.stop();
  }
  std::printf("\n%s\nFIRSTLIST RESULT\n%s", bench_paired::loadNote().c_str(), text.c_str());
  return met ? 0 : 1;
}

// For the slow clients' prefixes: this benchmark runs again in a network namespace of its
// own (as root, with unshare), where those prefixes are on its loopback device. Returns only
// inside it.
void needOwnNetwork(int argc, char** argv) {
  if (getenv("BENCH_LINK_OWN_NETWORK") != nullptr) {
    std::string batch = "link set lo up\n";
    for (int i = 0; i < kMaxSlowClients; ++i) batch += "addr add " + slowSource(i) + "/64 dev lo nodad\n";
    const kestrova_testing::ProgramRun ip = kestrova_testing::run_program_with_input({"ip", "-batch", "-"}, batch, 20000);
    if (ip.exit_code != 0) {
      std::fprintf(stderr, "cannot set up the slow clients' addresses: %s\n", ip.err.c_str());
      std::exit(1);
    }
    return;
  }
  setenv("BENCH_LINK_OWN_NETWORK", "1", 1);
  std::vector<std::string> again = {"unshare", "-n", bench_paired::selfPath()};
  for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
  std::vector<char*> raw;
  for (std::string& arg : again) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  execvp(raw[0], raw.data());
  std::perror("the part slowcrop needs a network namespace of its own (unshare -n, as root)");
  std::exit(1);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve-files") {
    // The baseline server of the long list and the stored files: a folder served by the
    // server library alone.
    CivetServer files({"listening_ports", std::string("127.0.0.1:") + argv[3], "document_root", argv[2],
                       "num_threads", argv[4]});
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int signal = 0;
    sigwait(&set, &signal);
    return 0;
  }
  if (argc == 9 && std::string(argv[1]) == "--firstlist-side") {
    return firstListSide(std::atoi(argv[2]), static_cast<pid_t>(std::atoi(argv[3])), argv[4], argv[5], argv[6],
                         std::atoll(argv[7]), std::max(1, std::atoi(argv[8])));
  }
  if (argc == 3 && std::string(argv[1]) == "--firstlist-part") return firstListPart(std::max(1, std::atoi(argv[2])));
  if (argc == 6 && std::string(argv[1]) == "--slowcrop-side") {
    return slowCropSide(std::atoi(argv[2]), argv[3], std::min(kMaxSlowClients, std::atoi(argv[4])), std::atoi(argv[5]));
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string parts = argc > 3 ? argv[3] : "list,biglist,firstlist,img,idle,crop,slowcrop";
  auto part = [&](const std::string& name) { return ("," + parts + ",").find("," + name + ",") != std::string::npos; };
  if (part("slowcrop")) needOwnNetwork(argc, argv);
  if (capture({"sh", "-c", "command -v wrk"}).empty()) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  bench_paired::loadNote();
  // Idle connections need descriptors here and in the server (which inherits the limit).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &files);

  kestrova_testing::InstallTree tree;
  // 100,000 plates are written in seconds where a commit costs no disk flush.
  std::string shmFolder;
  const bool bigList = part("biglist");
  if (bigList) {
    char name[] = "/dev/shm/bench-link-http-XXXXXX";
    if (mkdtemp(name) != nullptr) shmFolder = name;
  }
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } shmCleanup{shmFolder};
  const std::string plates = (shmFolder.empty() ? tree.data_dir() : shmFolder) + "/plates";
  const std::string video = tree.data_dir() + "/video";
  const std::string fileDir = tree.path("files");
  std::filesystem::create_directories(fileDir);
  const int64_t base = 1700000000000LL;
  const size_t clipBytes = 40u << 20;
  // The list's items: 10,000 plates a second apart; the first 1,000 are pictures, the
  // others (listed only) small blobs. Parts of crops alone need none of them (seeding them
  // takes minutes on a loaded machine).
  const bool listed = part("list") || part("biglist") || part("firstlist") || part("img") || part("idle") ||
                      part("burst");
  const int items = listed ? 10000 : 0;
  const int pictures = listed ? 1000 : 0;
  const int bigListItems = 100000;
  const int64_t bigListBase = base + 1000000000LL;
  const std::vector<int> listLengths = {1000, 10000};
  // Stored files served whole by /img, and crops of pictures of these sizes (the region is
  // the one cropped of 1920x1080, 100,100 to 1800,1000, in proportion).
  const std::vector<size_t> storedSizes = {64u << 10,  377u << 10, 700u << 10, 1u << 20,
                                          1536u << 10, 2u << 20,   7u << 20};
  const std::vector<cv::Size> cropSizes = {{640, 480}, {1920, 1080}, {3840, 2160}};
  auto cropRegion = [](cv::Size size) {
    return cv::Rect(size.width * 100 / 1920, size.height * 100 / 1080, size.width * 1700 / 1920,
                    size.height * 900 / 1080);
  };
  auto sizeName = [](cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); };
  std::vector<std::string> keys;
  {
    RingVault plateStore(plates, 1, false);
    RingVault clipStore(video, 1, false);
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::rectangle(image, cv::Rect(320, 240, 160, 58), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(image, "ABC1234", cv::Point(324, 290), cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(0, 0, 0), 2);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
    const std::vector<unsigned char> small(64, 'p');
    for (int i = 0; i < items; ++i) {
      char key[64];
      std::snprintf(key, sizeof key, "5f0c2a1e-7b3d-4c11-9e2a-%012d", i);
      keys.push_back(key);
      plateStore.write_blob_at(key, i < pictures ? jpeg : small, "{\"uuid\":\"" + keys.back() + "\"}",
                               base + i * 1000LL);
    }
    std::printf("seeded %d plate images of %zu bytes and %d more items\n", pictures, jpeg.size(), items - pictures);
    if (bigList) {
      // Small items a second apart from bigListBase on, listed only; written by a writer
      // without a quota (one with a quota sums the store's sizes at every write).
      const auto seeding = Clock::now();
      const std::unique_ptr<RingVault> unbounded = RingVault::with_quota_bytes(plates, 0, false);
      for (int i = 0; i < bigListItems; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "7a1d3c5e-2b4f-4e60-8a1b-%012d", i);
        unbounded->write_blob_at(key, small, "{}", bigListBase + i * 1000LL);
      }
      std::printf("seeded %d more items for the long list in %.0f s\n", bigListItems,
                  std::chrono::duration<double>(Clock::now() - seeding).count());
    }
    for (const cv::Size& size : cropSizes) {
      cv::Mat frame(size, CV_8UC3);
      cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
      cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
      std::vector<unsigned char> large;
      cv::imencode(".jpg", frame, large, {cv::IMWRITE_JPEG_QUALITY, 85});
      plateStore.write_blob_at("frame-" + sizeName(size), large, "{}", base - 1000);
      std::ofstream(tree.path("frame-" + sizeName(size) + ".jpg"), std::ios::binary)
          .write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large.size()));
      std::printf("seeded a %s frame of %zu bytes\n", sizeName(size).c_str(), large.size());
    }
    for (const size_t bytes : storedSizes) {
      std::vector<unsigned char> file(bytes);
      cv::randu(cv::Mat(1, static_cast<int>(file.size()), CV_8UC1, file.data()), 0, 256);
      plateStore.write_blob_at("stored-" + std::to_string(bytes), file, "{}", base - 3000);
      std::ofstream(fileDir + "/stored-" + std::to_string(bytes) + ".jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    if (part("idle")) {
      std::vector<unsigned char> clip(clipBytes);
      cv::randu(cv::Mat(1, static_cast<int>(clip.size()), CV_8UC1, clip.data()), 0, 256);
      clipStore.write_blob_at("large-clip-1", clip, "{}", base);
      std::printf("seeded a clip of %zu bytes\n", clip.size());
    }
  }
  const int port = kestrova_testing::free_tcp_port();
  tree.write_file("etc/kestrova/ovrad.conf",
                  "[daemon]\r\nstore_plates_location = " + plates + "\r\nstore_video_location = " + video +
                      "\r\nweb_server_enabled = 1\r\nweb_server_port = " + std::to_string(port) +
                      // The slow clients' prefixes reach it on the address of all (IPv4 too).
                      "\r\nweb_service_bind_address = " + (part("slowcrop") ? "::" : "127.0.0.1") + "\r\nweb_server_debug = 1\r\nwebsockets_enabled = 0\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  const char* ovralinkBuild = getenv("BENCH_LINK_OVRALINK");
  kestrova_testing::BackgroundProgram link({tree.install_program(ovralinkBuild != nullptr ? ovralinkBuild : "ovralink"),
                                            "-f", "--config", tree.config_dir()},
                                           tree.path("ovralink.out"));
  if (!link.start() || !kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) {
    std::fprintf(stderr, "ovralink did not start serving on port %d\n", port);
    return 1;
  }
  const pid_t server = link.pid();
  if (getenv("BENCH_LINK_PAUSE")) {
    // For looking at the server by hand: it serves until this program is stopped.
    std::printf("ovralink pid %d on port %d\n", static_cast<int>(link.pid()), port);
    std::fflush(stdout);
    pause();
  }
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  const double rssStart = statusMb(server, "VmRSS");
  const std::vector<std::string> options = WebService::serverOptions("127.0.0.1", 0);
  const auto threadsOption = std::find(options.begin(), options.end(), "num_threads");
  const int workers = threadsOption != options.end() && threadsOption + 1 != options.end()
                          ? std::atoi((threadsOption + 1)->c_str())
                          : 0;
  std::printf("ovralink (pid %d) serving on 127.0.0.1:%d with %d workers; %d s per run, %d runs of each side\n",
              static_cast<int>(server), port, workers, seconds, runs);
  FileServer alone(fileDir, workers, tree.path("files.out"));
  if (!alone.ok) {
    std::fprintf(stderr, "the file server did not start\n");
    return 1;
  }
  const std::string aloneUrl = "http://127.0.0.1:" + std::to_string(alone.port);
  std::vector<Result> results;
  std::vector<std::string> targets;
  bool allMet = true;

  if (part("list")) {
    // A list of 20 entries, and single images, for their rate and latency.
    const std::string list = base_url + "/list?start=" + std::to_string(base) + "&end=" +
                             std::to_string(base + 19 * 1000);
    const std::string image = "/img/" + keys[pictures / 2] + ".jpg";
    results.push_back(drive("list (20 entries)", list, seconds, 4, 2));
    results.push_back(drive("image", base_url + image, seconds, 4, 2));
    results.push_back(drive("test image", base_url + "/testovraimg.gif", seconds, 4, 2));

    // ---- long lists against a file of the same size ----
    resetPeak(server);
    std::string text;
    for (const int length : listLengths) {
      const std::string longTarget = "/list?start=" + std::to_string(base) + "&end=" +
                                     std::to_string(base + static_cast<int64_t>(length - 1) * 1000);
      const size_t listBytes = bodyOf(get(port, longTarget)).size();
      const std::string name = "same-size-" + std::to_string(length);
      {
        // Stored while the server runs, as the agent stores pictures; before the list's range.
        RingVault plateStore(plates, 1, false);
        plateStore.write_blob_at(name, std::vector<unsigned char>(listBytes, 'x'), "{}", base - 2000);
      }
      std::ofstream(fileDir + "/" + name + ".json") << std::string(listBytes, 'x');
      if (bodyOf(get(port, "/img/" + name + ".jpg")).size() != listBytes) {
        std::fprintf(stderr, "the stored file of the list's size is not served\n");
        return 1;
      }
      std::printf("\n/list of %d entries (%zu bytes) against a stored file of the same size, both from ovralink, "
                  "64 connections:\n", length, listBytes);
      bench_paired::Pairs cpu;
      const bench_paired::Pairs pairs = bench_paired::alternate(
          runs,
          [&] {
            const Served s = serve(server, base_url + "/img/" + name + ".jpg", seconds, 64);
            cpu.a.push_back(s.cpuMs);
            return s.rate;
          },
          [&] {
            const Served s = serve(server, base_url + longTarget, seconds, 64);
            cpu.b.push_back(s.cpuMs);
            return s.rate;
          },
          "requests/s");
      const bench_paired::Spread ratio = pairs.ratio();
      text += "list of " + std::to_string(length) + " / stored file of the same size, both from ovralink: " +
              bench_paired::describe(pairs, "requests/s") + "; target >= 0.5x: " +
              (ratio.median >= 0.5 ? "met" : "NOT met") +
              fmt("; ovralink's CPU time per list %.2f ms, per file %.2f ms (medians)\n",
                  bench_paired::spreadOf(cpu.b).median, bench_paired::spreadOf(cpu.a).median);
      allMet = allMet && ratio.median >= 0.5;
      if (length == listLengths.front()) {
        std::printf("\nthe same list against the file served by the server library alone (%d workers, a process of "
                    "its own, no gate, no log), 64 connections:\n", workers);
        const bench_paired::Pairs pairsAlone = bench_paired::alternate(
            runs, [&] { return drive("file", aloneUrl + "/" + name + ".json", seconds, 64, 2, false).rps; },
            [&] { return drive("list", base_url + longTarget, seconds, 64, 2, false).rps; }, "requests/s");
        text += "list of " + std::to_string(length) + " / that file served by the server library alone: " +
                bench_paired::describe(pairsAlone, "requests/s") + "\n";
      }
    }
    text += fmt("ovralink's peak resident memory during the lists: %.0f MB", statusMb(server, "VmHWM"));
    targets.push_back(text);
  }

  if (part("biglist")) {
    // ---- a list of 100,000 entries against a file of the same size, store unchanged and
    // changing every 100 ms ----
    resetPeak(server);
    const std::string longTarget = "/list?start=" + std::to_string(bigListBase) + "&end=" +
                                   std::to_string(bigListBase + static_cast<int64_t>(bigListItems - 1) * 1000);
    const std::string reference = bodyOf(get(port, longTarget));
    const size_t listBytes = reference.size();
    const std::string name = "same-size-big";
    {
      RingVault plateStore(plates, 1, false);
      plateStore.write_blob_at(name, std::vector<unsigned char>(listBytes, 'x'), "{}", base - 2000);
    }
    if (bodyOf(get(port, "/img/" + name + ".jpg")).size() != listBytes) {
      std::fprintf(stderr, "the stored file of the long list's size is not served\n");
      return 1;
    }
    std::string text;
    for (const bool changing : {false, true}) {
      // The agent's writes: a plate every 100 ms (at the present time, outside the list's
      // range), from another store instance, as another process's commits reach the link.
      std::atomic<bool> stopWriting{false};
      std::atomic<int> written{0};
      std::thread writer;
      if (changing) {
        writer = std::thread([&] {
          const std::unique_ptr<RingVault> plateStore = RingVault::with_quota_bytes(plates, 0, false);
          const std::vector<unsigned char> plate(2048, 'p');
          while (!stopWriting) {
            const auto next = Clock::now() + std::chrono::milliseconds(100);
            char key[64];
            std::snprintf(key, sizeof key, "3c9e1f7a-5d2b-4a8c-9e0f-%012d", written.load());
            if (plateStore->write_blob_at(key, plate, "{}", base + 2000000000LL + written * 100LL)) ++written;
            std::this_thread::sleep_until(next);
          }
        });
      }
      const char* which = changing ? "a plate added every 100 ms" : "the store unchanged";
      std::printf("\n/list of %d entries (%zu bytes) against a stored file of the same size, both from ovralink, "
                  "64 connections, %s:\n", bigListItems, listBytes, which);
      bench_paired::Pairs cpu;
      std::vector<std::string> fileWaits, listWaits;
      const bench_paired::Pairs pairs = bench_paired::alternate(
          runs,
          [&] {
            const Served s = serve(server, base_url + "/img/" + name + ".jpg", seconds, 64);
            cpu.a.push_back(s.cpuMs);
            fileWaits.push_back(s.p50 + " / " + s.p90 + " / " + s.p99 + (s.errors == "?" ? "" : ", " + s.errors));
            return s.rate;
          },
          [&] {
            const Served s = serve(server, base_url + longTarget, seconds, 64);
            cpu.b.push_back(s.cpuMs);
            listWaits.push_back(s.p50 + " / " + s.p90 + " / " + s.p99 + (s.errors == "?" ? "" : ", " + s.errors));
            return s.rate;
          },
          "requests/s");
      stopWriting = true;
      if (writer.joinable()) writer.join();
      // The list as sent is the list as built from the index: a reply kept or shared is the
      // same bytes (checked once the writes have stopped).
      const bool same = bodyOf(get(port, longTarget)) == reference;
      const bench_paired::Spread ratio = pairs.ratio();
      text += "list of " + std::to_string(bigListItems) + " (" + std::to_string(listBytes >> 10) + " KB), " + which +
              ", / stored file of the same size, both from ovralink, 64 connections: " +
              bench_paired::describe(pairs, "requests/s") + "; target >= 0.5x: " +
              (ratio.median >= 0.5 ? "met" : "NOT met") +
              fmt("; ovralink's CPU time per list %.2f ms, per file %.2f ms (medians)",
                  bench_paired::spreadOf(cpu.b).median, bench_paired::spreadOf(cpu.a).median);
      if (changing) text += "; " + std::to_string(written.load()) + " plates written meanwhile";
      text += std::string("; the list unchanged by the writes: ") + (same ? "yes" : "NO") + "\n";
      text += "  wait p50 / p90 / p99 of each run, list:";
      for (const std::string& w : listWaits) text += " [" + w + "]";
      text += "\n  file:";
      for (const std::string& w : fileWaits) text += " [" + w + "]";
      text += "\n";
      allMet = allMet && ratio.median >= 0.5 && same;
    }
    text += fmt("ovralink's peak resident memory during the long lists: %.0f MB", statusMb(server, "VmHWM"));
    targets.push_back(text);
  }

  if (part("firstlist")) {
    // A process of its own: its own install tree, ovralink and plate store (the stores of
    // this run must keep their stored files, which a store at its quota would evict).
    std::printf("\nthe first /list after a write (part firstlist, a process of its own):\n");
    std::fflush(stdout);
    std::string out;
    const int code = kestrova_testing::run_program({bench_paired::selfPath(), "--firstlist-part", std::to_string(runs)},
                                                   &out, 4 * 3600 * 1000);
    std::printf("%s", out.c_str());
    const size_t at = out.find("FIRSTLIST RESULT\n");
    targets.push_back(at == std::string::npos ? "the first /list after a write: the part did not finish (exit " +
                                                    std::to_string(code) + ")"
                                              : out.substr(at + 17));
    allMet = allMet && code == 0;
  }

  if (part("img")) {
    // ---- stored files of 64 KB to 7 MB, whole ----
    resetPeak(server);
    std::string text = "/img of stored files, 8 connections, against the same file served by the server library "
                       "alone; ovralink's CPU time and page faults per request (medians):";
    std::map<size_t, double> perByte;
    double mostFaults = 0;
    for (const size_t bytes : storedSizes) {
      const std::string name = "stored-" + std::to_string(bytes);
      std::printf("\n/img of a stored file of %zu KB against the server library alone, 8 connections:\n", bytes >> 10);
      std::vector<double> cpu, pageFaults;
      const bench_paired::Pairs pairs = bench_paired::alternate(
          runs, [&] { return drive("file", aloneUrl + "/" + name + ".jpg", seconds, 8, 2, false).rps; },
          [&] {
            const Served s = serve(server, base_url + "/img/" + name + ".jpg", seconds, 8);
            cpu.push_back(s.cpuMs);
            pageFaults.push_back(s.faults);
            return s.rate;
          },
          "requests/s");
      const double cpuMedian = bench_paired::spreadOf(cpu).median;
      perByte[bytes] = cpuMedian / static_cast<double>(bytes);
      mostFaults = std::max(mostFaults, bench_paired::spreadOf(pageFaults).median);
      text += "\n  " + std::to_string(bytes >> 10) + " KB: " + bench_paired::describe(pairs, "requests/s") +
              fmt("; %.3f ms (%.2f ns a byte), %.1f page faults", cpuMedian, cpuMedian * 1e6 / static_cast<double>(bytes),
                  bench_paired::spreadOf(pageFaults).median);
    }
    const double growth = perByte[1536u << 10] / perByte[377u << 10];
    const double large = perByte[2u << 20] / perByte[377u << 10];
    text += fmt("\nCPU per byte of 1.5 MB / of 377 KB: %.2fx; of 2 MB / of 377 KB: %.2fx; target <= 1x: ", growth, large) +
            (large <= 1 ? "met" : "NOT met");
    text += fmt("\npage faults per request at most %.1f (any size); target < 1: ", mostFaults) +
            (mostFaults < 1 ? "met" : "NOT met");
    text += fmt("\novralink's peak resident memory during the files: %.0f MB", statusMb(server, "VmHWM"));
    targets.push_back(text);
    allMet = allMet && large <= 1 && mostFaults < 1;
  }

  if (part("idle")) {
    // ---- a request while idle connections are held open ----
    resetPeak(server);
    const double probeAlone = probeMs(port, "/gps/get", 21);
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line, "probe /gps/get, median of 21: %.2f ms with no idle connection\n", probeAlone);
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
    std::snprintf(line, sizeof line, "  ovralink's peak resident memory during the idle and not-reading clients: %.0f MB\n",
                  statusMb(server, "VmHWM"));
    text += line;
    const bool stallOk = probesFailed == 0 && worst >= 0 && worst < 8000;
    text += std::string("idle connections block nothing: ") + (idleOk ? "met" : "NOT met") +
            "; clients that do not read block others at most a few seconds (every probe answered, "
            "worst < 8 s): " + (stallOk ? "met" : "NOT met");
    targets.push_back(text);
    allMet = allMet && idleOk && stallOk;
  }

  if (part("crop") || part("smallcrop")) {
    // ---- crops of pictures of three sizes: ovralink against plain TurboJPEG ----
    // (part smallcrop: 640x480 alone, against the loop alone)
    const std::string baselineProgram = kestrova_testing::real_exe_dir() + "/bench_turbojpeg_crop";
    const std::vector<cv::Size> sizes = part("crop") ? cropSizes : std::vector<cv::Size>{cropSizes.front()};
    for (const cv::Size& size : sizes) {
      const cv::Rect region = cropRegion(size);
      const std::string query = "x1=" + std::to_string(region.x) + "&y1=" + std::to_string(region.y) + "&x2=" +
                                std::to_string(region.br().x) + "&y2=" + std::to_string(region.br().y);
      const std::string url = base_url + "/crop/frame-" + sizeName(size) + ".jpg?" + query;
      const std::string file = tree.path("frame-" + sizeName(size) + ".jpg");
      const bool fullHd = size.width == 1920, uhd = size.width == 3840;
      const double rssBefore = statusMb(server, "VmRSS");
      resetPeak(server);
      std::string text = "crops of " + sizeName(size) + " to " + std::to_string(region.width) + "x" +
                         std::to_string(region.height) + ", quality 90: ovralink (wrk) against the same picture "
                         "decoded, cropped and encoded by plain TurboJPEG in a process of its own on min(connections, " +
                         std::to_string(workers) + " workers) threads";
      bool cropsMet = true;
      const int plainPort = kestrova_testing::free_tcp_port();
      // A server in use has served crops on each of its workers before: the first crop a
      // worker makes maps its buffers, as the baseline's threads do before they count.
      drive("crop", url, 2, 2 * workers, 2, false);
      for (int connections : {1, 8, 64}) {
        const int threads = std::min(connections, workers);
        std::printf("\ncrops of %s, %d connection%s, baseline on %d thread%s:\n", sizeName(size).c_str(), connections,
                    connections == 1 ? "" : "s", threads, threads == 1 ? "" : "s");
        // Besides the rate, the CPU time and the page faults each side spends on a crop
        // (ovralink's own, without wrk's): what the server's path costs, whatever share of
        // the cores it was given.
        bench_paired::Pairs cpu;
        std::vector<double> faultsA, faultsB;
        const bench_paired::Pairs pairs = bench_paired::alternate(
            runs,
            [&] {
              std::map<std::string, double> named;
              const double rate = bench_paired::figureOf(
                  {baselineProgram, file, std::to_string(region.x), std::to_string(region.y),
                   std::to_string(region.br().x), std::to_string(region.br().y), std::to_string(threads),
                   std::to_string(seconds)},
                  seconds + 60, false, &named);
              cpu.a.push_back(named.count("cpu_ms") ? named["cpu_ms"] : -1);
              faultsA.push_back(named.count("faults") ? named["faults"] : -1);
              return rate;
            },
            [&] {
              const Served s = serve(server, url, seconds, connections);
              cpu.b.push_back(s.cpuMs);
              faultsB.push_back(s.faults);
              return s.rate;
            },
            "crops/s");
        const bench_paired::Spread ratio = pairs.ratio();
        const bench_paired::Spread cpuRatio = cpu.ratio();
        // A small picture's decoding is short: what the request costs beside it (parsing, the
        // budget, the gate's hand-overs, the reply) shows most, and is judged at every count.
        const bool small = size.width == 640;
        const double rateTarget = uhd ? 0.7 : small ? 0.9 : 0.8, cpuTarget = uhd ? 1.3 : small ? 1.1 : 1.15;
        const bool judged = fullHd || small || (uhd && connections >= 8);
        const bool rateMet = ratio.median >= rateTarget;
        const bool cpuMet = cpuRatio.median > 0 && cpuRatio.median <= cpuTarget;
        text += "\n  " + std::to_string(connections) + " connection" + (connections == 1 ? ": " : "s: ") +
                bench_paired::describe(pairs, "crops/s");
        if (judged) text += fmt("; target >= %.1fx: ", rateTarget) + (rateMet ? "met" : "NOT met");
        text += fmt("\n     CPU time per crop: ovralink %.2f ms, baseline %.2f ms (medians), ovralink / baseline "
                    "%.2fx, spread %.2f-%.2f",
                    bench_paired::spreadOf(cpu.b).median, bench_paired::spreadOf(cpu.a).median, cpuRatio.median,
                    cpuRatio.low, cpuRatio.high);
        text += fmt("; the request's own cost beside the codec's: %.3f ms a crop",
                    bench_paired::spreadOf(cpu.b).median - bench_paired::spreadOf(cpu.a).median);
        if (judged) text += fmt("; target <= %.2fx: ", cpuTarget) + (cpuMet ? "met" : "NOT met");
        text += fmt("\n     page faults per crop: ovralink %.1f, baseline %.1f (medians)",
                    bench_paired::spreadOf(faultsB).median, bench_paired::spreadOf(faultsA).median);
        if (judged) cropsMet = cropsMet && rateMet && cpuMet;
        if (small && part("crop")) {
          // The loop above never waits for a request; a server does, and pays for waking to
          // each one (cold caches, the hand-overs). What ovralink's request costs beyond that
          // is its cost beside the same crop served by a server of nothing but the codec and
          // the sockets (not judged).
          kestrova_testing::BackgroundProgram plain(
              {baselineProgram, "--serve", file, std::to_string(region.x), std::to_string(region.y),
               std::to_string(region.br().x), std::to_string(region.br().y), std::to_string(plainPort)},
              tree.path("plain-crops.out"));
          if (plain.start() && kestrova_testing::wait_for_tcp("127.0.0.1", plainPort, 30000)) {
            const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort) + "/crop?" + query;
            bench_paired::Pairs served;
            const bench_paired::Pairs plainPairs = bench_paired::alternate(
                runs,
                [&] {
                  const Served s = serve(plain.pid(), plainUrl, seconds, connections);
                  served.a.push_back(s.cpuMs);
                  return s.rate;
                },
                [&] {
                  const Served s = serve(server, url, seconds, connections);
                  served.b.push_back(s.cpuMs);
                  return s.rate;
                },
                "crops/s");
            const bench_paired::Spread plainCpu = served.ratio();
            text += "\n     against plain TurboJPEG answering the same requests over HTTP/1.1 (a thread a connection, "
                    "connections kept): " + bench_paired::describe(plainPairs, "crops/s");
            text += fmt("; CPU time per crop: ovralink %.2f ms, plain server %.2f ms (medians), %.2fx, spread "
                        "%.2f-%.2f (not judged)",
                        bench_paired::spreadOf(served.b).median, bench_paired::spreadOf(served.a).median,
                        plainCpu.median, plainCpu.low, plainCpu.high);
          } else {
            text += "\n     the plain TurboJPEG server did not start: no figure against it";
          }
          plain.stop();
        }
      }
      // The server works through what was still queued when the load stopped.
      get(port, "/gps/get");
      usleep(1000 * 1000);
      const double rssAfter = statusMb(server, "VmRSS");
      const double rssPeak = statusMb(server, "VmHWM");
      const double peakTarget = uhd ? 320 : 150;
      const bool peakJudged = fullHd || uhd;
      const bool peakMet = rssPeak > 0 && rssPeak <= peakTarget;
      text += fmt("\novralink's resident memory: %.0f MB at start, %.0f MB before these crops, %.0f MB at its peak "
                  "during them, %.0f MB after",
                  rssStart, rssBefore, rssPeak, rssAfter);
      if (peakJudged) text += fmt(" (target at most %.0f MB at the peak: ", peakTarget) + (peakMet ? "met)" : "NOT met)");
      targets.push_back(text);
      allMet = allMet && cropsMet && (!peakJudged || peakMet);
    }
  }
  if (part("burst")) {
    // ---- what the link keeps after a burst of large replies ----
    // Its resident memory idle (after the parts before, settled), then 64 connections
    // asking for stored files of 2 and 7 MB (the gate holds up to 8 MB of a reply for each),
    // then its memory each second for 40 s after the burst: the gate's reply blocks are
    // kept only while replies of the last 10 s need them. Target: back within 10 MB of
    // idle within 30 s of the burst's end.
    const auto settledMb = [&] {
      std::vector<double> readings;
      for (int i = 0; i < 5; ++i) {
        readings.push_back(statusMb(server, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return median(readings);
    };
    std::this_thread::sleep_for(std::chrono::seconds(25));   // what earlier parts left is given back first
    const double idle = settledMb();
    resetPeak(server);
    std::printf("\nburst: %.1f MB idle; 64 connections asking for stored files of 2 and 7 MB, %d s each\n", idle, seconds);
    drive("burst 2 MB", base_url + "/img/stored-" + std::to_string(2u << 20) + ".jpg", seconds, 64, 4, false);
    drive("burst 7 MB", base_url + "/img/stored-" + std::to_string(7u << 20) + ".jpg", seconds, 64, 4, false);
    const double peak = statusMb(server, "VmHWM");
    const auto end = std::chrono::steady_clock::now();
    std::string after;
    int backAt = -1;
    double at30 = 0;
    for (int second = 1; second <= 40; ++second) {
      std::this_thread::sleep_until(end + std::chrono::seconds(second));
      const double mb = statusMb(server, "VmRSS");
      if (second % 5 == 0) after += fmt(" %.0f s: %.1f MB;", second, mb);
      if (backAt < 0 && mb <= idle + 10) backAt = second;
      if (second == 30) at30 = mb;
    }
    std::string text = fmt("memory after a burst of 2 and 7 MB replies at 64 connections: %.1f MB idle, %.1f MB at the "
                           "peak, then",
                           idle, peak) +
                       after;
    text += fmt(" %.1f MB above idle 30 s after the burst; back within 10 MB of idle after %.0f s; target within 10 MB "
                "by 30 s: ",
                at30 - idle, backAt) +
            (at30 <= idle + 10 ? "met" : "NOT met");
    std::printf("%s\n", text.c_str());
    targets.push_back(text);
    allMet = allMet && at30 <= idle + 10;
  }

  if (part("slowcrop")) {
    // ---- a 4K whole-frame crop while 24 and 40 slow clients hold large replies ----
    const std::string target = "/crop/frame-3840x2160.jpg?x1=0&y1=0&x2=3840&y2=2160";
    constexpr int kProbes = 21;
    for (const int slow : {24, 40}) {
      std::printf("\na 4K whole-frame crop, %d probes one after another, with %d slow clients (each its own client, "
                  "taking its own 4K crop at 160 KB/s) against none:\n", kProbes, slow);
      std::map<std::string, std::vector<double>> alone, among;
      const auto side = [&](int clients, std::map<std::string, std::vector<double>>& figures) {
        std::map<std::string, double> named;
        const double medianMs = bench_paired::figureOf(
            {bench_paired::selfPath(), "--slowcrop-side", std::to_string(port), target, std::to_string(clients),
             std::to_string(kProbes)},
            600, true, &named);
        for (const auto& [name, value] : named) figures[name].push_back(value);
        return medianMs;
      };
      const bench_paired::Pairs pairs = bench_paired::alternate(
          runs, [&] { return side(0, alone); }, [&] { return side(slow, among); }, "ms");
      const auto med = [](std::map<std::string, std::vector<double>>& f, const std::string& name) {
        return bench_paired::spreadOf(f[name]);
      };
      const auto list = [](const std::vector<double>& values) {
        std::string text;
        for (double v : values) text += (text.empty() ? "" : " ") + fmt("%.0f", v);
        return text;
      };
      const bench_paired::Spread worst = med(among, "worst"), p90 = med(among, "p90");
      double over = 0, failed = 0;
      for (double v : among["over2s"]) over += v;
      for (double v : among["failed"]) failed += v;
      for (double v : alone["failed"]) failed += v;
      const bool met = failed == 0 && over == 0 && pairs.b.end() == std::find_if(pairs.b.begin(), pairs.b.end(),
                                                                                   [](double v) { return v < 0; });
      std::string text = "4K whole-frame crop (" + std::to_string(kProbes) + " probes a run from another client), " +
                         std::to_string(slow) + " slow clients taking 4K crops at 160 KB/s / none: " +
                         bench_paired::describe(pairs, "ms") +
                         fmt("\n  with them: p90 %.0f ms [%.0f-%.0f]", p90.median, p90.low, p90.high) +
                         fmt(", worst %.0f ms [%.0f-%.0f] (medians of the runs, spread)", worst.median, worst.low,
                             worst.high) +
                         fmt("; probes over 2 s: %.0f of %.0f", over, kProbes * static_cast<double>(pairs.b.size())) +
                         " (by run: " + list(among["over2s"]) + ")" +
                         fmt("\n  without: p90 %.0f ms, worst %.0f ms (medians of the runs)", med(alone, "p90").median,
                             med(alone, "worst").median) +
                         "\n  slow clients holding a reply when the probes began (by run): " +
                         list(among["holding"]) + "; replies they took whole / cut off: " + list(among["slow_whole"]) +
                         " / " + list(among["slow_cut"]) +
                         fmt("; probes not answered whole: %.0f; target: every probe answered, none over 2 s: ", failed) +
                         (met ? "met" : "NOT met");
      targets.push_back(text);
      allMet = allMet && met;
    }
  }
  link.stop();

  std::printf("\n%-30s %12s %10s %10s %10s  %s\n", "request", "requests/s", "p50", "p90", "p99", "errors");
  for (const Result& r : results) {
    std::printf("%-30s %12.0f %10s %10s %10s  %s\n", r.name.c_str(), r.rps, r.p50.c_str(), r.p90.c_str(),
                r.p99.c_str(), r.errors.c_str());
  }
  for (const std::string& t : targets) std::printf("\n%s\n", t.c_str());
  std::printf("\nmachine: %s\n", bench_paired::loadNote().c_str());
  return allMet ? 0 : 3;
}
