// put + reserve + delete round trips per second: BeanstalkClient against a minimal
// raw-socket loop speaking the same commands to the same beanstalkd (started here on
// 127.0.0.1), and MemoryStalkClient in the process. Prints each rate and the ratio of
// the client to the raw loop (target: 0.8 or better).
//
//   bench_beanstalk [seconds per round, default 2] [body bytes, default 200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "agent/webclient/beanstalk/beanstalk_client.h"
#include "agent/webclient/beanstalk/memory_stalk_client.h"
#include "kestrova_testing/beanstalkd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `once` repeatedly for `seconds`; returns round trips per second.
double rate(double seconds, const std::function<bool()>& once) {
  // The deadline is fixed before the first call and checked only between calls, so the last round
  // trip may run past it; the rate divides by the time that actually passed, so that overrun is
  // counted. With seconds of 0 or less the loop never runs and the rate is 0.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  long count = 0;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    // A single failed round trip ends the whole process with status 1, so no rate is ever printed
    // from a run that had failures.
    if (!once()) {
      std::fprintf(stderr, "a round trip failed\n");
      std::exit(1);
    }
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: the same commands written and read by hand on one socket.
class RawLoop {
public:
  // Connects to the loopback address on the given port and exits the process if that fails. It
  // then moves to its own tube for both putting and reserving and drops the default tube, reading
  // and discarding each reply line so the stream stays in step.
  RawLoop(int port, const std::string& body) : body_(body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    command("use bench-raw\r\n");
    line();
    command("watch bench-raw\r\n");
    line();
    command("ignore default\r\n");
    line();
    // Built once and resent on every round trip: priority 0, delay 0, time-to-run 60, then the
    // byte count. A 200-byte body gives "put 0 0 60 200\r\n", the body and a closing "\r\n".
    put_ = "put 0 0 60 " + std::to_string(body.size()) + "\r\n" + body + "\r\n";
  }
  ~RawLoop() { ::close(fd_); }

  bool roundTrip() {
    command(put_);
    const std::string inserted = line();
    // Only the first 9 characters are compared, so "INSERTED <id>" passes and any other reply
    // fails the round trip.
    if (inserted.compare(0, 9, "INSERTED ") != 0) return false;
    command("reserve-with-timeout 1\r\n");
    const std::string reserved = line();
    long long id = 0;
    unsigned long long bytes = 0;
    // Both the job id and the body's byte count must parse; a TIMED_OUT or error reply fails here.
    if (std::sscanf(reserved.c_str(), "RESERVED %lld %llu", &id, &bytes) != 2) return false;
    // The body is skipped unread together with its trailing "\r\n", so 200 body bytes take 202
    // bytes from the buffer.
    take(bytes + 2);
    command("delete " + std::to_string(id) + "\r\n");
    return line() == "DELETED";
  }

private:
  // Loops until the whole text is written, because send may write only part of it. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of SIGPIPE, and any error exits the process.
  void command(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      done += static_cast<size_t>(n);
    }
  }
  void fill() {
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) std::exit(1);
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  // Bytes after the first "\r\n" stay in buffer_ for the next read, since one recv may carry more
  // than one reply.
  std::string line() {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill();
    std::string out = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return out;
  }
  void take(size_t bytes) {
    while (buffer_.size() < bytes) fill();
    buffer_.erase(0, bytes);
  }

  int fd_ = -1;
  std::string body_, put_, buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const size_t bodyBytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 200;
  const std::string body(bodyBytes, 'j');

  kestrova_testing::Beanstalkd server;
  if (!server.running()) {
    std::fprintf(stderr, "beanstalkd: %s\n", server.error().c_str());
    return 1;
  }
  // The raw loop, the client and the in-process client each use a tube of their own, so none of
  // them reserves another's jobs.
  RawLoop raw(server.port(), body);
  Beanstalk::BeanstalkClient client(server.host(), server.port(), 2.0f);
  client.use("bench-client");
  client.watch("bench-client");
  client.ignore("default");
  Beanstalk::Job job;
  const auto viaClient = [&] {
    // A put result of 0 is treated as failure. The single job object is shared by both lambdas and
    // overwritten on each reserve.
    if (client.put(body, 0, 0, 60) == 0 || !client.reserve(job, 1)) return false;
    return client.deleteJob(job);
  };
  Beanstalk::MemoryStalkClient memory;
  memory.use("bench-memory");
  // The put's result is not checked here; a reserve with timeout 0 then has to find the job, or
  // the round trip fails.
  const auto viaMemory = [&] {
    memory.put(body, 0, 0, 60);
    return memory.reserve(job, 0) && memory.deleteJob(job);
  };

  // Interleaved rounds; the best of each counts (least disturbed by other load).
  double bestRaw = 0, bestClient = 0, bestMemory = 0;
  // Three interleaved rounds, each keeping the best rate seen, so a round slowed by other load on
  // the machine does not set the figure.
  for (int round = 0; round < 3; ++round) {
    bestRaw = std::max(bestRaw, rate(seconds, [&] { return raw.roundTrip(); }));
    bestClient = std::max(bestClient, rate(seconds, viaClient));
    bestMemory = std::max(bestMemory, rate(seconds, viaMemory));
  }
  std::printf("body bytes: %zu\n", bodyBytes);
  std::printf("raw socket loop:     %10.0f round trips/s\n", bestRaw);
  // The ratio divides by the best raw rate. The client meets its target when it reaches at least
  // 0.80 of it.
  std::printf("BeanstalkClient:     %10.0f round trips/s  (%.2f of raw; target >= 0.80)\n", bestClient,
              bestClient / bestRaw);
  std::printf("MemoryStalkClient:   %10.0f round trips/s  (%.1fx raw)\n", bestMemory, bestMemory / bestRaw);
  return 0;
}
