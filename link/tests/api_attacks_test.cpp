// The real ovralink, from a staged install tree, against clients out to make it work for
// nothing or to hold what others need: clients that leave before their answer, requests
// whose pictures would add up to gigabytes, many addresses of one client, more requests than
// the workers take, and request heads the gate and the server could read differently. Each
// test names the bound it checks; the link's work is read from its log (at its usual level:
// a crop's start shows as "Has max width", the first ten every 10 s) and from /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "http_client.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "ringvault/ringvault.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrova_testing::smoothJpeg;
using link_fixture::Reply;

constexpr int64_t kTime = 1700000000000LL;
// What the link logs as a worker starts on a crop.
const char kCropStarted[] = "Has max width: 0";

// A field of /proc/<pid>/<file> ("VmHWM:" of status, "rchar:" of io), as a number.
long long procField(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

// Ends a connection with a reset instead of an orderly close.
void resetClient(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// How many lines of a kind the link logged in `text`: those written as they are (holding
// `what`) and those its summaries count ("] <kind>: N more such lines ...").
size_t loggedOf(const std::string& text, const std::string& kind, const std::string& what) {
  const std::string summary = "] " + kind + ": ";
  size_t count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(summary);
    if (at != std::string::npos && line.find(" more such line", at) != std::string::npos) {
      count += static_cast<size_t>(std::atoll(line.c_str() + at + summary.size()));
    } else if (line.find(what) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

class LinkUnderAttack : public testing::Test {
protected:
  // Seeds the stores (`seed` writes into the plate and clip stores), then starts ovralink
  // serving them with `extra` lines in its configuration.
  void start(const std::function<void(RingVault& plates, RingVault& clips)>& seed, const std::string& extra = "",
             const std::string& bind = "127.0.0.1") {
    program_ = tree_.install_program("ovralink");
    {
      RingVault plates(tree_.data_dir() + "/plates", 1, false);
      RingVault clips(tree_.data_dir() + "/video", 1, false);
      seed(plates, clips);
    }
    port_ = kestrova_testing::free_tcp_port();
    ASSERT_GT(port_, 0);
    tree_.write_file("etc/kestrova/ovrad.conf",
                     "[daemon]\r\nstore_plates_location = " + tree_.data_dir() + "/plates\r\nstore_video_location = " +
                         tree_.data_dir() + "/video\r\nweb_server_enabled = 1\r\nweb_server_port = " +
                         std::to_string(port_) + "\r\nweb_service_bind_address = " + bind +
                         "\r\nwebsockets_enabled = 0\r\nlog_level = DEBUG\r\n" + extra);
    tree_.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    link_ = std::make_unique<kestrova_testing::BackgroundProgram>(
        std::vector<std::string>{program_, "-f", "--config", tree_.config_dir()}, tree_.path("link.out"));
    ASSERT_TRUE(link_->start());
    // An address of all (::) takes IPv4 connections too.
    ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", port_, 60000)) << log();
    pid_ = link_->pid();
  }
  void TearDown() override {
    if (link_) link_->stop();
  }

  // `count` requests of `target` at once, each answered with a picture of `size`.
  void expectPicturesAtOnce(int count, const std::string& target, cv::Size size) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < count; ++i) {
      replies.push_back(std::async(std::launch::async, [this, target] { return link_fixture::request(port_, target); }));
    }
    for (auto& reply : replies) {
      const Reply r = reply.get();
      ASSERT_EQ(r.status, 200) << r.all().substr(0, 300);
      std::vector<unsigned char> bytes(r.body.begin(), r.body.end());
      EXPECT_EQ(cv::imdecode(bytes, cv::IMREAD_COLOR).size(), size) << target;
    }
  }

  std::string log() const { return tree_.read_file("link.out"); }
  // Waits until the log holds `text` `count` times (at most `ms`); whether it does.
  bool waitForLog(const std::string& text, size_t count, int ms) const {
    const auto by = Clock::now() + std::chrono::milliseconds(ms);
    while (countOf(log(), text) < count) {
      if (Clock::now() > by) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  kestrova_testing::InstallTree tree_;
  std::string program_;
  std::unique_ptr<kestrova_testing::BackgroundProgram> link_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// RFC 9112 lets a server ignore empty lines before the request line; the server behind the
// gate does, so the gate must too (it answered 400 where the server would answer 200).
TEST_F(LinkUnderAttack, EmptyLinesBeforeTheRequestLineAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start([](RingVault&, RingVault&) {}));
  const struct {
    const char* what;
    std::vector<std::string> pieces;   // sent one after the other
  } cases[] = {
      {"one CRLF", {"\r\nGET /gps/get HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"a bare LF", {"\nGET /gps/get HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"two empty lines", {"\r\n\r\nGET /gps/get HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"the empty line sent apart", {"\r\n", "GET /gps/get HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"an HTTP/1.0 request", {"\r\nGET /gps/get HTTP/1.0\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = kestrova_testing::open_http_client("127.0.0.1", port_, "");
    ASSERT_GE(fd, 0);
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
      std::this_thread::yield();
    }
    std::string reply;
    char buf[4096];
    pollfd ready{fd, POLLIN, 0};
    while (!kestrova_testing::reply_whole(reply) && poll(&ready, 1, 20000) == 1) {
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      reply.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() >= 2 ? reply.size() - 2 : 0), "{}") << reply;
  }
}

// A clip goes out from its file in pieces, and a client that has gone before its answer
// started costs a piece or two, not the clip: fifty HTTP/1.0 clients (which may not be asked
// whether they are still there, so their requests are made) ask for a 40 MB clip and close
// at once. Before, each request read the whole clip into memory (43 ms of CPU and 454 MB at
// fifty a second).
TEST_F(LinkUnderAttack, ClientsGoneBeforeTheirClipCostAPieceOfIt) {
  const size_t clipBytes = 40u << 20;
  ASSERT_NO_FATAL_FAILURE(start([&](RingVault&, RingVault& clips) {
    std::vector<unsigned char> clip(clipBytes);
    cv::randu(cv::Mat(1, static_cast<int>(clip.size()), CV_8UC1, clip.data()), 0, 256);
    ASSERT_TRUE(clips.write_blob_at("agent0-1-5000", clip, "{}", kTime));
  }));
  const long long readBefore = procField(pid_, "io", "rchar:");
  const long long peakBefore = procField(pid_, "status", "VmHWM:");
  ASSERT_GT(readBefore, 0);
  constexpr int kClients = 50;
  for (int i = 0; i < kClients; ++i) {
    const int fd = kestrova_testing::open_http_client("127.0.0.1", port_, "GET /video/get/agent0-1-5000.mp4 HTTP/1.0\r\n\r\n");
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Every one of them was made and ended (the lines after the first few are counted in a
  // summary once their interval is over).
  const auto by = Clock::now() + std::chrono::seconds(60);
  while (loggedOf(log(), "web server reply not sent whole", "whole: its client has gone") <
             kClients &&
         Clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(loggedOf(log(), "web server reply not sent whole", "whole: its client has gone"),
            static_cast<size_t>(kClients))
      << log();
  // The clip read from its file and relayed to the gate: a few pieces each, where each
  // request read the whole clip (and the gate took up to 8 MB of it) before.
  const long long read = procField(pid_, "io", "rchar:") - readBefore;
  EXPECT_LT(read, static_cast<long long>(kClients) * (4 << 20)) << read / kClients << " bytes a request";
  EXPECT_LT(procField(pid_, "status", "VmHWM:") - peakBefore, 64 * 1024) << "kB more at the peak";

  // A client that reads gets the whole clip.
  const Reply whole = link_fixture::request(port_, "/video/get/agent0-1-5000.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), clipBytes);
}

// Pictures are decoded in part and within one memory budget that all workers share: eight
// scaled copies of an 8192 x 8192 picture at once (decoded whole, 192 MiB each, they took
// the link from 85 MB to 1.6 GB) are decoded at the coder's 1/8 size, and a crop that would
// need more than the whole budget is refused with 503 and the reason.
TEST_F(LinkUnderAttack, PicturesAreDecodedInPartWithinTheMemoryBudget) {
  ASSERT_NO_FATAL_FAILURE(start([](RingVault& plates, RingVault&) {
    ASSERT_TRUE(plates.write_blob_at("huge-picture", smoothJpeg(8192, 8192), "{}", kTime));
    ASSERT_TRUE(plates.write_blob_at("large-picture", smoothJpeg(3000, 2000), "{}", kTime + 1));
  }, "web_server_memory_mb = 64\r\n"));
  const long long peakBefore = procField(pid_, "status", "VmHWM:");

  expectPicturesAtOnce(8, "/img/huge-picture.jpg?max_width=100", cv::Size(100, 100));
  EXPECT_LT(procField(pid_, "status", "VmHWM:") - peakBefore, 100 * 1024) << "kB more at the peak";

  // A whole 8192 x 8192 crop, decoded and encoded a strip at a time, needs 97 MB for its
  // reply: more than one picture may take of the 64 MB budget (three quarters).
  const Reply refused = link_fixture::request(port_, "/crop/huge-picture.jpg?x1=0&y1=0&x2=8192&y2=8192");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "Service busy: the picture needs 97 MB to decode, more than web_server_memory_mb allows one picture (48 of 64 MB)");
  // A crop within it is made, its pixels as the whole picture's, and so are several at once
  // whose sum passes the budget: they wait for each other.
  expectPicturesAtOnce(4, "/crop/large-picture.jpg?x1=100&y1=50&x2=2900&y2=1950", cv::Size(2800, 1900));
}

// The memory budget's places to wait are taken in turns, client by client: one client on
// eight connections asks again and again for a planted picture (13 KB whose header claims
// 8192 x 8192) cropped to 5300 x 5300, each needing 121 of the 128 MB; another client's
// crop of a 1920 x 1080 picture (9 MB, more than is left beside one of the attacker's) is
// answered after about one of the attacker's pictures. Before, the attacker's requests took
// all six places, and every other client's crop was answered 503 at once.
TEST_F(LinkUnderAttack, OneClientsPicturesLeaveOthersTheirTurnForMemory) {
  const std::string obstacle = kestrova_testing::accountTestObstacle();
  if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  const std::vector<unsigned char> planted = kestrova_testing::jpegClaiming(smoothJpeg(320, 240), 8192, 8192);
  ASSERT_LT(planted.size(), 64u << 10);
  ASSERT_NO_FATAL_FAILURE(start([&](RingVault& plates, RingVault&) {
    ASSERT_TRUE(plates.write_blob_at("planted-picture", planted, "{}", kTime));
    ASSERT_TRUE(plates.write_blob_at("probe-picture", smoothJpeg(1920, 1080), "{}", kTime + 1));
  }));
  const std::string attack = "GET /crop/planted-picture.jpg?x1=0&y1=0&x2=5300&y2=5300 HTTP/1.1\r\n\r\n";
  // What one of the attacker's pictures takes on this machine now, alone.
  const auto alone = Clock::now();
  const kestrova_testing::HttpExchange one = kestrova_testing::http_exchange("127.0.0.1", port_, attack, 60000);
  ASSERT_EQ(one.status, 200) << one.text.substr(0, 300);
  const auto pictureMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - alone).count();

  // The attacker: eight connections, each asking again as soon as it has its answer.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> attacker;
  for (int i = 0; i < 8; ++i) {
    attacker.emplace_back([&] {
      while (!stop) {
        if (kestrova_testing::http_exchange("127.0.0.1", port_, attack, 60000).status != 0) ++answered;
      }
    });
  }
  // Every worker has had one of its requests.
  const auto busyBy = Clock::now() + std::chrono::seconds(60);
  while (answered < 8 && Clock::now() < busyBy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(answered.load(), 8);

  // Another client (another account on this host), a process of its own for each crop.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("probe " + std::to_string(i));
    const auto asked = Clock::now();
    const int code = kestrova_testing::runAs(kestrova_testing::kDesktop, 022, [this] {
      close_range(3, ~0u, 0);
      const kestrova_testing::HttpExchange r = kestrova_testing::http_exchange(
          "127.0.0.1", port_, "GET /crop/probe-picture.jpg?x1=0&y1=0&x2=1920&y2=1080 HTTP/1.1\r\n\r\n", 30000);
      if (r.status == 200) return 0;
      std::fprintf(stderr, "%s\n", r.text.substr(0, 300).c_str());
      return r.status == 503 ? 2 : 1;
    }, 60000);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_EQ(code, 0) << "the crop was not answered (2: refused with 503) after " << tookMs << " ms; one of the "
                       << "attacker's pictures takes " << pictureMs << " ms";
    // Within 2 s on a machine where one of the attacker's pictures takes half a second;
    // where it takes longer (more so while the attacker's requests beyond its share are
    // refused as fast as it sends them), within a few of them.
    EXPECT_LT(tookMs, std::max<long long>(2000, 5 * pictureMs)) << "one of the attacker's pictures takes " << pictureMs
                                                                << " ms alone";
  }
  stop = true;
  for (std::thread& t : attacker) t.join();
}

// What the kernel holds unsent on the TCP connections of local port `port` (established
// ones and those the link has closed that still hold a reply), from /proc/net/tcp{,6}; and
// how many there are.
struct SendQueues {
  long long bytes = 0;
  int connections = 0;
};
SendQueues sendQueuesOf(int port) {
  SendQueues total;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "0A") continue;   // the listening socket
      total.bytes += std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
      ++total.connections;
    }
  }
  return total;
}

// A client's share of the system's socket memory is bounded: it keeps at most 128
// connections, each with a send buffer of 256 KB, and a connection counts until its client
// has taken the reply, also after the link has handed all of it to the kernel. One client
// opens 400 connections for a stored 2 MB item and reads a little now and then: the rest
// are refused with the reason, and what the kernel holds for them stays within the bound.
// Before, every connection was served, and each held as much of its reply as the kernel's
// send buffer grew to (500 such clients held 410 MB); a reply handed over whole no longer
// counted at all.
TEST_F(LinkUnderAttack, SlowReadersHoldABoundedShareOfSocketMemory) {
  ASSERT_NO_FATAL_FAILURE(start([](RingVault& plates, RingVault&) {
    std::vector<unsigned char> item(2u << 20);
    cv::randu(cv::Mat(1, static_cast<int>(item.size()), CV_8UC1, item.data()), 0, 256);
    ASSERT_TRUE(plates.write_blob_at("large-item", item, "{}", kTime));
  }));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);
  constexpr int kConnections = 400;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = kestrova_testing::open_http_client("127.0.0.1", port_, "GET /img/large-item.jpg HTTP/1.1\r\n\r\n");
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Slow readers: each takes 4 KB every 100 ms, for four seconds and until every connection
  // has the start of its answer (how soon depends on the machine: a busy one took five).
  std::vector<std::string> starts(fds.size());
  char buf[4096];
  SendQueues most;
  const auto by = Clock::now() + std::chrono::seconds(60);
  for (int round = 0; Clock::now() < by; ++round) {
    size_t answered = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      const ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 && starts[i].size() < 512) starts[i].append(buf, static_cast<size_t>(std::min<ssize_t>(got, 512)));
      answered += starts[i].find("\r\n\r\n") != std::string::npos;
    }
    const SendQueues now = sendQueuesOf(port_);
    most.bytes = std::max(most.bytes, now.bytes);
    most.connections = std::max(most.connections, now.connections);
    if (round >= 40 && answered == fds.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Served, refused for holding too many, or (a machine too busy to serve the ones let in
  // within the queue time-out) answered busy.
  size_t served = 0, refused = 0, busy = 0;
  for (const std::string& start : starts) {
    if (start.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++served;
    if (start.find("Service busy: this client holds too many connections already") != std::string::npos) ++refused;
    if (start.find("Service busy: no worker was free in time") != std::string::npos) ++busy;
  }
  EXPECT_LE(served, 128u);
  EXPECT_GE(refused, fds.size() - 128);
  EXPECT_EQ(served + refused + busy, fds.size()) << served << " served, " << refused << " refused, " << busy
                                                 << " busy";
  // 128 send buffers of 256 KB (the kernel counts twice that for its own bookkeeping).
  EXPECT_LE(most.bytes, 128LL * (512 << 10)) << "bytes unsent at most, on " << most.connections << " connections";
  for (int fd : fds) resetClient(fd);
}

// Clients that read their pictures slowly but steadily get them whole while other pictures
// wait for memory. The gate held no reply bytes beyond each exchange's floor while any
// picture waited for room, so the workers of such replies kept writing, the readers were cut
// off as holding a worker others waited for, asked again, and their pictures were made again
// (24 slow readers of 4K crops cut 700 times in a minute, another client's crop took 4 s).
// Sixteen connections ask for a 1920x1080 crop of about 1.5 MB, with room in the budget for
// three such pictures at once, and each takes 32 KB every 100 ms.
TEST_F(LinkUnderAttack, SlowReadersGetTheirPicturesWholeWhileOthersWaitForMemory) {
  std::vector<unsigned char> noise;
  {
    cv::Mat picture(1080, 1920, CV_8UC3);
    cv::randu(picture, 0, 255);
    cv::imencode(".jpg", picture, noise, {cv::IMWRITE_JPEG_QUALITY, 90});
  }
  ASSERT_GT(noise.size(), 1u << 20);
  ASSERT_NO_FATAL_FAILURE(start(
      [&](RingVault& plates, RingVault&) { ASSERT_TRUE(plates.write_blob_at("noise-picture", noise, "{}", kTime)); },
      "web_server_memory_mb = 32\r\n"));
  constexpr int kReaders = 16;
  struct Reader {
    int fd = -1;
    std::string reply;
    bool ended = false;
  };
  std::vector<Reader> readers(kReaders);
  for (Reader& r : readers) {
    r.fd = kestrova_testing::open_http_client(
        "127.0.0.1", port_, "GET /crop/noise-picture.jpg?x1=0&y1=0&x2=1920&y2=1080 HTTP/1.1\r\n\r\n");
    ASSERT_GE(r.fd, 0);
  }
  // Each reply takes about five seconds at this pace; a reader cut off ends sooner.
  const auto by = Clock::now() + std::chrono::seconds(120);
  auto next = Clock::now();
  size_t ended = 0;
  std::vector<char> buf(32 << 10);
  while (ended < readers.size() && Clock::now() < by) {
    for (Reader& r : readers) {
      if (r.ended) continue;
      const ssize_t got = recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got > 0) {
        r.reply.append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.ended = true;
        ++ended;
        close(r.fd);
      }
    }
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  size_t whole = 0;
  for (Reader& r : readers) {
    if (!r.ended) resetClient(r.fd);
    const size_t head = r.reply.find("\r\n\r\n");
    const std::string length = "Content-Length: ";
    const size_t at = r.reply.find(length);
    if (r.reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && head != std::string::npos && at < head &&
        r.reply.size() - head - 4 == std::stoul(r.reply.substr(at + length.size()))) {
      ++whole;
    } else {
      ADD_FAILURE() << "not whole (" << r.reply.size() << " bytes): " << r.reply.substr(0, 200);
    }
  }
  EXPECT_EQ(whole, readers.size());
}

// Once its client has gone, a request's decoding stops: eight requests for a picture that
// takes the decoder most of a second, their clients gone as soon as a worker has each
// (closing, or resetting, the connection), went on decoding for a minute after the gate had
// dropped them, and the requests behind them waited.
TEST_F(LinkUnderAttack, DecodingStopsWhenTheClientHasGone) {
  ASSERT_NO_FATAL_FAILURE(start([](RingVault& plates, RingVault&) {
    // Blurred noise: a progressive picture that takes the decoder a good part of a second.
    cv::Mat noise(6000, 6000, CV_8UC3);
    cv::randu(noise, 0, 255);
    cv::blur(noise, noise, cv::Size(5, 5));
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", noise, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    ASSERT_TRUE(plates.write_blob_at("slow-picture", jpeg, "{}", kTime));
    // Its coefficients alone take 104 MB: more than one picture may hold of the default.
  }, "web_server_memory_mb = 160\r\n"));
  const struct {
    const char* what;
    bool reset;
  } cases[] = {{"closed", false}, {"reset", true}};
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = kestrova_testing::open_http_client("127.0.0.1", port_, "GET /crop/slow-picture.jpg?x1=0&y1=0&x2=64&y2=64 HTTP/1.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitForLog(kCropStarted, ++asked, 20000)) << log();
    if (c.reset) {
      resetClient(fd);
    } else {
      close(fd);
    }
    EXPECT_TRUE(waitForLog("web server stopped decoding a picture: its client has gone", asked, 20000)) << log();
  }
  // A client that stays gets the crop.
  const Reply r = link_fixture::request(port_, "/crop/slow-picture.jpg?x1=0&y1=0&x2=64&y2=64");
  EXPECT_EQ(r.status, 200);
}

// Replies to requests sent on `fds` (each closed once its reply is complete), read until all
// have ended or `ms` have passed; each reply's text by descriptor order.
std::vector<std::string> repliesOf(const std::vector<int>& fds, int ms) {
  std::vector<std::string> replies(fds.size());
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  size_t left = fds.size();
  const auto by = Clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (left > 0 && Clock::now() < by) {
    if (poll(open.data(), open.size(), 200) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      const ssize_t got = recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) replies[i].append(buf, static_cast<size_t>(got));
      // A reply ends with its connection, or by its length (a kept connection stays open).
      if ((got > 0 && kestrova_testing::reply_whole(replies[i])) ||
          (got <= 0 && (got == 0 || (errno != EAGAIN && errno != EINTR)))) {
        close(open[i].fd);
        open[i].fd = -1;
        --left;
      }
    }
  }
  for (const pollfd& p : open) {
    if (p.fd >= 0) close(p.fd);
  }
  return replies;
}

// Under overload the refusal says why, in the reply and (once for a burst) in the log: one
// client asks for far more crops at once than the workers make in the ten seconds a request
// may wait (and than the connections a client may hold), and the ones left waiting that
// long (or beyond those connections) are refused. Before, they had an empty 503
// and the log said nothing.
TEST_F(LinkUnderAttack, OverloadIsExplainedInTheReplyAndTheLog) {
  ASSERT_NO_FATAL_FAILURE(start([](RingVault& plates, RingVault&) {
    // Every crop of its last rows decodes (without keeping) all the rows above.
    cv::Mat noise(4096, 4096, CV_8UC3);
    cv::randu(noise, 0, 255);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", noise, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    ASSERT_TRUE(plates.write_blob_at("heavy-picture", jpeg, "{}", kTime));
  }));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string ask = "GET /crop/heavy-picture.jpg?x1=4088&y1=4088&x2=4096&y2=4096 HTTP/1.1\r\n\r\n";
  auto askMany = [&](size_t count) {
    std::vector<int> fds;
    for (size_t i = 0; i < count; ++i) {
      const int fd = kestrova_testing::open_http_client("127.0.0.1", port_, ask);
      if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_EQ(fds.size(), count);
    return fds;
  };
  // The rate the workers make them at on this machine now.
  const auto start = Clock::now();
  const std::vector<std::string> sample = repliesOf(askMany(32), 120000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const std::string& reply : sample) ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
  // Enough for fourteen seconds of work.
  const size_t count = std::min<size_t>(4000, static_cast<size_t>(32 / seconds * 14) + 50);
  const std::vector<std::string> replies = repliesOf(askMany(count), 180000);
  // Those beyond the 128 connections a client may hold are refused too, for that reason.
  const std::string busy = "Service busy: no worker was free in time; the request was not made, try again later\n";
  const std::string tooMany =
      "Service busy: this client holds too many connections already; the request was not made, try again later\n";
  size_t refused = 0;
  for (const std::string& reply : replies) {
    if (reply.rfind("HTTP/1.1 503", 0) == 0) {
      ++refused;
      const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
      EXPECT_TRUE(body == busy || body == tooMany) << body;
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    }
  }
  EXPECT_GT(refused, 0u) << "of " << count;
  EXPECT_GE(countOf(log(), "web server busy: "), 1u) << log().substr(0, 4000);
  const std::string text = log();
  EXPECT_TRUE(text.find("web server busy: a request answered 503 (no worker was free in time)") != std::string::npos ||
              text.find("web server busy: a request answered 503 (this client holds too many connections already)") !=
                  std::string::npos);
}

// A burst of refusals is logged in a few lines that say how many there were and why: one
// client's 300 requests for a picture larger than one picture may take, each refused at once,
// wrote a line each (one attacker drove 7,000 such lines in one test run).
TEST_F(LinkUnderAttack, ABurstOfRefusalsIsLoggedInAFewLinesThatCountThem) {
  const std::vector<unsigned char> planted = kestrova_testing::jpegClaiming(smoothJpeg(320, 240), 8192, 8192);
  ASSERT_NO_FATAL_FAILURE(start(
      [&](RingVault& plates, RingVault&) { ASSERT_TRUE(plates.write_blob_at("planted-picture", planted, "{}", kTime)); }));
  const std::string why = "the picture needs 97 MB to decode, more than web_server_memory_mb allows one picture (96 of 128 MB)";
  constexpr int kRequests = 300;
  const auto started = Clock::now();
  int refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    const kestrova_testing::HttpExchange r = kestrova_testing::http_exchange(
        "127.0.0.1", port_, "GET /crop/planted-picture.jpg?x1=0&y1=0&x2=8192&y2=8192 HTTP/1.1\r\n\r\n", 30000);
    if (r.status == 503 && r.text.find(why) != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, kRequests);
  // Within one interval of the log's summaries (10 s), the burst took a few lines and their
  // summary, which comes once the interval is over.
  ASSERT_LT(Clock::now() - started, std::chrono::seconds(10)) << "the burst outlasted one interval";
  // Its own summary: other kinds of lines (each crop's) are summed up on their own, a moment
  // apart.
  const std::string line = "web server refused a picture (503): " + why;
  ASSERT_TRUE(waitForLog(" more such lines in 10 s, not written one by one (the first: " + line + ")", 1, 30000))
      << log().substr(0, 4000);
  const std::string text = log();
  const size_t asIs = countOf(text, line + "\n");
  EXPECT_GE(asIs, 1u);
  EXPECT_LE(asIs, 10u);
  const size_t at = text.find("web server refused a picture (503): " + std::to_string(kRequests - asIs) +
                              " more such lines in 10 s, not written one by one (the first: " + line + ")");
  EXPECT_NE(at, std::string::npos) << text.substr(0, 4000);
  // Lines of the kind: those as they are and the summary.
  EXPECT_EQ(countOf(text, "] web server refused a picture (503): "), asIs + 1);
}

// ---- clients that multiply their addresses -----------------------------------------------

// Requests waiting for a worker take turns client by client, and a client is not an address:
// an attacker keeps every worker busy with crops from 64 addresses, two requests each, and a
// probe of another client comes after. The attacker's crops answered while the probe waited
// are counted: one line per address gave the attacker 64 turns to the probe's one.
// They change the network's addresses, so they run only in a private network namespace of
// their own, which LinkClientTurns.InAPrivateNetworkNamespace makes for them (it sets
// kPrivateNetwork); run anywhere else they are skipped.
const char kPrivateNetwork[] = "KESTROVA_TEST_PRIVATE_NETWORK";
class ClientTurns : public LinkUnderAttack {
protected:
  void SetUp() override {
    if (getenv(kPrivateNetwork) == nullptr) {
      GTEST_SKIP() << "changes the network's addresses: run by LinkClientTurns.InAPrivateNetworkNamespace";
    }
  }
  // The probe: sends its request from `source`, says so with a byte on `sent`, and another
  // once its reply begins to come; 0 when it was answered 200.
  static int probeFrom(const std::string& source, int port, int sent) {
    const int fd = kestrova_testing::open_http_client(source, port, "GET /img/probe-picture.jpg HTTP/1.1\r\n\r\n");
    if (fd < 0 || write(sent, "s", 1) != 1) return 1;
    std::string reply;
    char buf[4096];
    pollfd wait{fd, POLLIN, 0};
    while (!kestrova_testing::reply_whole(reply) && poll(&wait, 1, 60000) == 1) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0 && reply.empty() && write(sent, "a", 1) != 1) break;
      if (got <= 0) break;
      reply.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return reply.rfind("HTTP/1.1 200 ", 0) == 0 ? 0 : 1;
  }
  // 64 addresses of one host (NET.0.1 to NET.0.64, the attacker's) and one of another (NET.1.1,
  // the probe's) on lo, and the link started with a planted picture claiming 8192 x 8192
  // ("planted-picture") and a 1920x1080 one ("probe-picture") stored.
  void startWithPlantedPicture(const std::string& net, std::vector<std::string>& attacker) {
    std::string batch = "link set lo up\naddr add " + net + ".1.1/32 dev lo\n";
    for (int i = 0; i < 64; ++i) {
      attacker.push_back(net + ".0." + std::to_string(i + 1));
      batch += "addr add " + attacker.back() + "/32 dev lo\n";
    }
    const kestrova_testing::ProgramRun ip = kestrova_testing::run_program_with_input({"ip", "-batch", "-"}, batch, 20000);
    ASSERT_EQ(ip.exit_code, 0) << ip.err;
    const std::vector<unsigned char> planted = kestrova_testing::jpegClaiming(smoothJpeg(320, 240), 8192, 8192);
    ASSERT_NO_FATAL_FAILURE(start([&](RingVault& plates, RingVault&) {
      ASSERT_TRUE(plates.write_blob_at("planted-picture", planted, "{}", kTime));
      ASSERT_TRUE(plates.write_blob_at("probe-picture", smoothJpeg(1920, 1080), "{}", kTime + 1));
    }));
  }
  // `probe(sent)` runs probeFrom (or its like) with `sent` the pipe to say its request is sent.
  void attackAndProbe(const std::vector<std::string>& attacker, const std::function<int(int sent)>& probe) {
    std::vector<int> held;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& source : attacker) {
        const int fd = kestrova_testing::open_http_client(source, port_,
                                  "GET /crop/turn-picture.jpg?x1=0&y1=0&x2=1600&y2=1200 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_GE(fd, 0) << source;
        held.push_back(fd);
      }
    }
    // The attacker's crops answered so far (their replies wait unread).
    const auto answered = [&held] {
      std::vector<pollfd> fds;
      for (int fd : held) fds.push_back({fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 0);
      return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
    };
    // Every worker has had one of them.
    const auto by = Clock::now() + std::chrono::seconds(30);
    while (answered() < 8 && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(answered(), 8u);
    // Counted from when the probe's request is sent until its reply begins to come (a probe
    // of another account starts a process first and ends it after, while the attacker's
    // crops go on being served).
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    std::future<int> probed = std::async(std::launch::async, [&] { return probe(sent[1]); });
    const auto nextByte = [&] {
      pollfd ready{sent[0], POLLIN, 0};
      char byte = 0;
      return poll(&ready, 1, 60000) == 1 && read(sent[0], &byte, 1) == 1;
    };
    ASSERT_TRUE(nextByte()) << "the probe sent nothing";
    const size_t before = answered();
    const bool replied = nextByte();
    const size_t servedFirst = answered() - before;
    std::printf("attacker's crops answered between the probe's request and its reply: %zu\n", servedFirst);
    EXPECT_EQ(probed.get(), 0) << "the probe was not answered";
    EXPECT_TRUE(replied);
    close(sent[0]);
    close(sent[1]);
    // Those in the workers' hands when it came, and a turn or two of the attacker's.
    EXPECT_LE(servedFirst, 16u) << "crops served before the probe, of " << held.size();
    for (int fd : held) resetClient(fd);
  }
  static void seedTurnPicture(RingVault& plates, RingVault&) {
    ASSERT_TRUE(plates.write_blob_at("turn-picture", smoothJpeg(1600, 1200), "{}", kTime));
    ASSERT_TRUE(plates.write_blob_at("probe-picture", smoothJpeg(64, 48), "{}", kTime + 1));
  }
};

TEST(LinkClientTurns, InAPrivateNetworkNamespace) {
  const std::string obstacle = kestrova_testing::accountTestObstacle();
  if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  std::string out;
  if (kestrova_testing::run_program({"unshare", "-n", "true"}, &out, 10000, true) != 0) {
    GTEST_SKIP() << "this machine does not allow a private network namespace: " << out;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const int code = kestrova_testing::run_program(
      {"unshare", "-n", "env", std::string(kPrivateNetwork) + "=1", self, "--gtest_filter=ClientTurns.*"}, &out,
      240000, true);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 4 tests"), std::string::npos) << out;
}

// Loopback clients count by the account that owns the connection: a local account may bind
// any of 127.0.0.0/8.
TEST_F(ClientTurns, LoopbackAddressesOfOneAccountAreOneClient) {
  ASSERT_EQ(kestrova_testing::run_program({"ip", "link", "set", "lo", "up"}, nullptr, 10000), 0);
  ASSERT_NO_FATAL_FAILURE(start(seedTurnPicture));
  std::vector<std::string> attacker;
  for (int i = 0; i < 64; ++i) attacker.push_back("127.0.1." + std::to_string(i + 1));
  attackAndProbe(attacker, [this](int sent) {
    return kestrova_testing::runAs(kestrova_testing::kDesktop, 022, [this, sent] {
      dup2(sent, 3);
      close_range(4, ~0u, 0);
      // From one of the attacker's own addresses: the account makes the client.
      return probeFrom("127.0.1.1", port_, 3);
    });
  });
}

// An IPv6 client counts by its /64: one host may hold all of it.
TEST_F(ClientTurns, AddressesOfOneIpv6PrefixAreOneClient) {
  std::string batch = "link set lo up\naddr add fd00:2::1/64 dev lo nodad\n";
  std::vector<std::string> attacker;
  for (int i = 0; i < 64; ++i) {
    char address[64];
    std::snprintf(address, sizeof address, "fd00:1::%x", i + 16);
    attacker.push_back(address);
    batch += std::string("addr add ") + address + "/64 dev lo nodad\n";
  }
  const kestrova_testing::ProgramRun ip = kestrova_testing::run_program_with_input({"ip", "-batch", "-"}, batch, 20000);
  ASSERT_EQ(ip.exit_code, 0) << ip.err;
  ASSERT_NO_FATAL_FAILURE(start(seedTurnPicture, "", "::"));
  attackAndProbe(attacker, [this](int sent) { return probeFrom("fd00:2::1", port_, sent); });
}

// The memory budget with many addresses: each of N addresses of one host keeps one request
// for the planted picture cropped to 5300 x 5300 (a large one: its reply alone is counted at
// 40 MB) while another client crops a 1920x1080 picture one crop after another (an ordinary
// one). Every crop is answered, and while each waits at most a few of the attacker's pictures
// are (those in work when it came, and the next two), whatever the number of addresses.
// Before, with the picture taking 121 of the 128 MB, the crops waited behind every attacker's
// request waiting before them (six places, each holding a worker), and on loaded cores were
// refused with 503 at 6 to 64 addresses; earlier still, every freed place went to an
// attacker's next request and every other client's crop was refused at once.
TEST_F(ClientTurns, ManyAddressesLeaveOthersTheirTurnForMemory) {
  std::vector<std::string> attacker;
  ASSERT_NO_FATAL_FAILURE(startWithPlantedPicture("10.9", attacker));
  const std::string attack = "GET /crop/planted-picture.jpg?x1=0&y1=0&x2=5300&y2=5300 HTTP/1.1\r\n\r\n";
  const auto alone = Clock::now();
  ASSERT_EQ(kestrova_testing::http_exchange(attacker[0], port_, attack, 60000).status, 200);
  const long long pictureMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - alone).count();
  for (const size_t addresses : {size_t{1}, size_t{6}, size_t{12}, size_t{64}}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < addresses; ++i) {
      threads.emplace_back([&, i] {
        while (!stop) answered += kestrova_testing::http_exchange(attacker[i], port_, attack, 60000).status == 200;
      });
    }
    const auto busyBy = Clock::now() + std::chrono::seconds(60);
    while (answered < 2 && Clock::now() < busyBy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<long long> waits;
    int refused = 0, mostMeanwhile = 0;
    for (int i = 0; i < 9; ++i) {
      const int before = answered;
      const kestrova_testing::HttpExchange r = kestrova_testing::http_exchange(
          "10.9.1.1", port_, "GET /crop/probe-picture.jpg?x1=0&y1=0&x2=1920&y2=1080 HTTP/1.1\r\n\r\n", 30000);
      mostMeanwhile = std::max(mostMeanwhile, answered - before);
      refused += r.status != 200;
      waits.push_back(r.took_ms);
      EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    std::sort(waits.begin(), waits.end());
    std::printf("%zu addresses: %d of 9 crops refused, waits median %lld ms, worst %lld ms; one of the attacker's "
                "pictures alone %lld ms, %d answered meanwhile, at most %d while one crop waited\n",
                addresses, refused, waits[waits.size() / 2], waits.back(), pictureMs, answered.load(), mostMeanwhile);
    // Two large ones fit in work at once (three quarters of the budget), and two wait.
    EXPECT_LE(mostMeanwhile, 4) << "of the attacker's pictures were answered while one crop waited";
  }
}

// Turns by what each client has had: 64 addresses of one host each keep a crop of 3300 x
// 3300 of the planted picture in work (an ordinary one, just below the large ones' eighth of
// the budget, so the eight workers all take them) while another host crops a 1920x1080
// picture one crop after another. A request counts at least a tenth of a second of a worker:
// where the attacker's crops take less, the 65 clients take turns a request each (a round is
// 64 crops of under a tenth of a second on 8 workers, under 0.8 s); where they take longer,
// each counts as the square of its tenths and the probe goes ahead of them, the more the
// longer they take (at three tenths, 7 to 12 of the attacker's crops answered while it
// waited, those in the workers' hands when it came and those beside its own; at 0.1-0.13 s,
// 27 to 43, a median wait of 0.46-0.49 s). Either way its median wait stays within a second. Before, turns went a request an address whatever each took, and
// each crop waited for a turn of every address (about 60 of the attacker's crops, 2 s).
TEST_F(ClientTurns, ManyAddressesOfLongCropsLeaveOthersTheirTurnForTheWorkers) {
  std::vector<std::string> attacker;
  ASSERT_NO_FATAL_FAILURE(startWithPlantedPicture("10.11", attacker));
  const std::string attack = "GET /crop/planted-picture.jpg?x1=0&y1=0&x2=3300&y2=3300 HTTP/1.1\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (const std::string& address : attacker) {
    threads.emplace_back([&, address] {
      while (!stop) answered += kestrova_testing::http_exchange(address, port_, attack, 60000).status == 200;
    });
  }
  // Every address has had a crop (before, its turn is as good as the probe's).
  const auto busyBy = Clock::now() + std::chrono::seconds(120);
  while (answered < 64 && Clock::now() < busyBy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<int> meanwhile;
  std::vector<long long> waits;
  int refused = 0;
  const int answeredBefore = answered;
  const auto probing = Clock::now();
  for (int i = 0; i < 9; ++i) {
    const int before = answered;
    const kestrova_testing::HttpExchange r = kestrova_testing::http_exchange(
        "10.11.1.1", port_, "GET /crop/probe-picture.jpg?x1=0&y1=0&x2=1920&y2=1080 HTTP/1.1\r\n\r\n", 30000);
    meanwhile.push_back(answered - before);
    waits.push_back(r.took_ms);
    refused += r.status != 200;
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
  }
  // What an attacker's crop took on its worker, on average, while the probe asked (the eight
  // workers all busy with them but for the probe's).
  const double probingMs = std::chrono::duration<double, std::milli>(Clock::now() - probing).count();
  const double cropMs = 8 * probingMs / std::max(1, answered - answeredBefore);
  stop = true;
  for (std::thread& t : threads) t.join();
  std::sort(meanwhile.begin(), meanwhile.end());
  std::sort(waits.begin(), waits.end());
  std::printf("64 addresses of 3300 x 3300 crops of about %.0f ms each: %d of 9 crops refused, waits median %lld ms, "
              "worst %lld ms; the attacker's crops answered while one waited: median %d, most %d (%d in all)\n",
              cropMs, refused, waits[4], waits.back(), meanwhile[4], meanwhile.back(), answered.load());
  EXPECT_LE(waits[4], 1000);
  if (cropMs >= 300) {
    // Three tenths of a second and more (each counted as nine of the probe's): the probe
    // goes ahead of nearly every address. Those of the eight workers when it came, those
    // beside its own, about one in nine of the others, and a tie now and then; a turn of
    // every address would be 64.
    EXPECT_LE(meanwhile[4], 24);
  }
}

}  // namespace
