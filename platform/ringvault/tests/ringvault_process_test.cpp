#include "ringvault/ringvault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "temp_store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string key_of(int round, int n) { return "r" + std::to_string(round) + "-" + std::to_string(n); }

// Forks a writer that stores items key_of(round, 0..count-1) (count < 0: until killed) and
// reports each completed write's number through the returned pipe.
pid_t start_writer(const std::string& folder, int round, int count, size_t size, int& report_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int status = 0;
    {
    RingVault writer(folder, 0, false);
      for (int n = 0; count < 0 || n < count; ++n) {
        std::vector<unsigned char> data = payload(n, size);
        if (!writer.write_blob_qualified(key_of(round, n), data, key_of(round, n))) {
          status = 1;
          break;
        }
        if (write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
          status = 2;
          break;
        }
      }
    }
    _exit(status);
  }
  close(fds[1]);
  report_fd = fds[0];
  return pid;
}

// Reads the numbers reported so far, waiting up to `wait_ms` for the first one.
// Returns false at end of stream.
bool read_reports(int fd, std::vector<int>& reported, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  int buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  // Reports are 4-byte writes, so a read never splits one.
  for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(int)); ++i) reported.push_back(buf[i]);
  return true;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(RingVaultProcesses, ReaderSeesEveryCompletedWriteOfAnotherProcess) {
  TempFolder tmp;
  std::string folder = tmp / "store";
  const int count = 200;
  // The reader opens before the writer process has created the store.
  RingVault reader(folder, 1, true);
  int fd = -1;
  pid_t pid = start_writer(folder, 0, count, 3000, fd);
  ASSERT_GT(pid, 0);

  std::mutex mu;
  std::vector<int> reported;
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  // Extra threads of the same reader instance read recent items meanwhile.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      std::vector<unsigned char> out;
      for (size_t i = 0; !done; ++i) {
        int n = -1;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!reported.empty()) n = reported[i % reported.size()];
        }
        if (n < 0) {
          std::this_thread::yield();
          continue;
        }
        if (!reader.read_blob(key_of(0, n), out) || out != payload(n, 3000)) ++errors;
      }
    });
  }

  auto deadline = Clock::now() + std::chrono::seconds(90);
  size_t checked = 0;
  bool open = true;
  while (open && Clock::now() < deadline) {
    std::vector<int> fresh;
    open = read_reports(fd, fresh, 50);
    {
      std::lock_guard<std::mutex> lock(mu);
      reported.insert(reported.end(), fresh.begin(), fresh.end());
    }
    for (; checked < reported.size(); ++checked) {
      int n = reported[checked];
      std::vector<unsigned char> out;
      std::string meta;
      ASSERT_TRUE(reader.read_blob(key_of(0, n), out)) << n;
      EXPECT_EQ(out, payload(n, 3000));
      ASSERT_TRUE(reader.read_meta(key_of(0, n), meta));
      EXPECT_EQ(meta, key_of(0, n));
      EXPECT_GE(reader.list_meta(0, UINT64_MAX, "r0").size(), checked + 1);
    }
  }
  done = true;
  for (auto& th : threads) th.join();
  close(fd);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(reported.size(), static_cast<size_t>(count));
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(reader.list_meta(0, UINT64_MAX, "").size(), static_cast<size_t>(count));
}

TEST(RingVaultProcesses, WriterKilledMidWriteLosesNoCompletedWrite) {
  TempFolder tmp;
  std::string folder = tmp / "store";
  size_t expected_items = 0;
  // Varied delays before the kill land it in different steps of a write.
  const int delays_us[] = {0, 90, 170, 260, 400, 650, 900, 1300};
  for (int round = 0; round < 8; ++round) {
    int fd = -1;
    pid_t pid = start_writer(folder, round, -1, 20000, fd);
    ASSERT_GT(pid, 0);
    std::vector<int> reported;
    const size_t stop_after = 10 + 3 * static_cast<size_t>(round);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (reported.size() < stop_after && Clock::now() < deadline)
      ASSERT_TRUE(read_reports(fd, reported, 50));
    std::this_thread::sleep_for(std::chrono::microseconds(delays_us[round]));
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    // Collect what was reported before the kill, up to the end of the pipe.
    for (int i = 0; i < 1000 && read_reports(fd, reported, 100); ++i) {
    }
    close(fd);
    ASSERT_GE(reported.size(), stop_after);

    // Every reported write is there, for a reader and for a new writer.
    RingVault reader(folder, 1, true);
    for (int n : reported) {
      std::vector<unsigned char> out;
      ASSERT_TRUE(reader.read_blob(key_of(round, n), out)) << "round " << round << " item " << n;
      EXPECT_EQ(out, payload(n, 20000));
    }
    size_t listed = reader.list_meta(0, UINT64_MAX, "r" + std::to_string(round)).size();
    EXPECT_GE(listed, reported.size());
    expected_items += listed;

    // The store stays usable, and the new writer's first write removes the dead one's leftovers.
    RingVault writer(folder, 0, false);
    std::vector<unsigned char> data = payload(round, 500);
    ASSERT_TRUE(writer.write_blob_qualified("after-" + std::to_string(round), data, ""));
    ++expected_items;
    EXPECT_EQ(writer.list_meta(0, UINT64_MAX, "").size(), expected_items);
    auto files = blob_files(folder);
    EXPECT_EQ(files.size(), expected_items);
    for (const auto& f : files) EXPECT_EQ(f.find_first_not_of("0123456789"), std::string::npos) << f;
  }
}
