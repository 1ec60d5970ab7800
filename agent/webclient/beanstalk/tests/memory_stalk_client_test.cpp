// The in-process queue: tubes shared by name across instances and threads, counters,
// the byte limit, clear.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/webclient/beanstalk/memory_stalk_client.h"
#include "ovralog/ovralog.h"

namespace {

using Beanstalk::Job;
using Beanstalk::MemoryStalkClient;

// The registry lives as long as the process: every test takes tube names of its own.
TEST(MemoryStalk, InstancesShareTubesByName) {
  MemoryStalkClient producer, consumer, other;
  producer.use("share");
  consumer.watch("share");
  other.use("share-other");
  EXPECT_EQ(producer.put("a", 0, 0, 60), 1);
  EXPECT_EQ(producer.put("bb", 0, 0, 60), 2);
  EXPECT_EQ(consumer.put("ccc", 0, 0, 60), 3);   // counted per tube over all instances
  EXPECT_EQ(other.put("x", 0, 0, 60), 1);
  EXPECT_EQ(consumer.readyCount(), 3);
  EXPECT_EQ(consumer.byteCount(), 6);

  Job job;
  ASSERT_TRUE(consumer.reserve(job, 10));
  EXPECT_EQ(job.id(), 1);
  EXPECT_EQ(job.body(), "a");
  EXPECT_EQ(consumer.readyCount(), 2);
  EXPECT_EQ(consumer.byteCount(), 5);

  // Given back, it is served before the waiting jobs and is not counted.
  Job back(1, "a", 1);
  EXPECT_TRUE(consumer.release(back, 0, 0));
  Job buried(1, "buried", 6);
  EXPECT_TRUE(other.bury(buried, 0));   // goes to the tube of the instance that buries
  EXPECT_EQ(consumer.readyCount(), 2);
  ASSERT_TRUE(consumer.reserve(job, 0));
  EXPECT_EQ(job.body(), "a");
  ASSERT_TRUE(consumer.reserve(job, 0));
  EXPECT_EQ(job.body(), "bb");
  ASSERT_TRUE(consumer.reserve(job, 0));
  EXPECT_EQ(job.body(), "ccc");
  EXPECT_EQ(job.id(), 1);

  // Empty: false, id 0, the body left alone, counters reset.
  EXPECT_FALSE(consumer.reserve(job, 5));
  EXPECT_EQ(job.id(), 0);
  EXPECT_EQ(job.body(), "ccc");
  EXPECT_EQ(consumer.readyCount(), 0);
  EXPECT_EQ(consumer.byteCount(), 0);
  EXPECT_EQ(producer.put("d", 0, 0, 60), 4);

  ASSERT_TRUE(other.reserve(job, 0));
  EXPECT_EQ(job.body(), "buried");
  ASSERT_TRUE(other.reserve(job, 0));
  EXPECT_EQ(job.body(), "x");

  // The empty name is a tube like any other.
  MemoryStalkClient unnamed, unnamed2;
  const int64_t id = unnamed.put("anon", 0, 0, 60);
  EXPECT_GE(id, 1);
  ASSERT_TRUE(unnamed2.reserve(job, 0));
  EXPECT_EQ(job.body(), "anon");

  // What concerns a server never fails and changes nothing.
  EXPECT_TRUE(unnamed.isConnected());
  EXPECT_TRUE(unnamed.disconnect());
  EXPECT_TRUE(unnamed.isConnected());
  unnamed.connect("127.0.0.1", 1, 0.1f);
  unnamed.reconnect();
  EXPECT_TRUE(unnamed.kick(5));
  EXPECT_TRUE(unnamed.deleteJob(job));
  EXPECT_TRUE(unnamed.statsTube("share").empty());
}

TEST(MemoryStalk, TheByteLimitDropsTheOldestJobs) {
  MemoryStalkClient::setByteLimitForTesting(100);
  ovra::OvraLog::instance().clearRecent();
  MemoryStalkClient q;
  q.use("limit");
  EXPECT_EQ(q.put(std::string(40, '1'), 0, 0, 60), 1);
  EXPECT_EQ(q.put(std::string(40, '2'), 0, 0, 60), 2);
  EXPECT_EQ(q.put(std::string(20, '3'), 0, 0, 60), 3);   // exactly at the limit: kept
  EXPECT_EQ(q.readyCount(), 3);
  EXPECT_EQ(q.byteCount(), 100);
  EXPECT_TRUE(ovra::OvraLog::instance().recent().empty());

  // 50 more bytes: the two oldest go, one warning each with the bytes before the drop.
  EXPECT_EQ(q.put(std::string(50, '4'), 0, 0, 60), 4);
  EXPECT_EQ(q.readyCount(), 2);
  EXPECT_EQ(q.byteCount(), 70);
  const std::vector<std::pair<int, std::string>> expected = {
      {ovra::OVRA_LOG_WARN, "Dropping plate result due to full memory queue (150 bytes)"},
      {ovra::OVRA_LOG_WARN, "Dropping plate result due to full memory queue (110 bytes)"},
  };
  EXPECT_EQ(ovra::OvraLog::instance().recent(), expected);
  Job job;
  ASSERT_TRUE(q.reserve(job, 0));
  EXPECT_EQ(job.body(), std::string(20, '3'));

  // One body over the limit on an empty tube drops itself; its id is still returned.
  MemoryStalkClient huge;
  huge.use("limit-huge");
  EXPECT_EQ(huge.put(std::string(101, 'h'), 0, 0, 60), 1);
  EXPECT_EQ(huge.readyCount(), 0);
  EXPECT_EQ(huge.byteCount(), 0);
  EXPECT_FALSE(huge.reserve(job, 0));
  EXPECT_EQ(huge.put("small", 0, 0, 60), 2);
  MemoryStalkClient::setByteLimitForTesting(0);
}

TEST(MemoryStalk, ManyThreadsOneTube) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      MemoryStalkClient q;
      q.use("threads");
      for (int i = 0; i < kPerProducer; ++i) q.put(std::to_string(p) + ":" + std::to_string(i), 0, 0, 60);
    });
  }
  // Two consumers while the producers run: every job exactly once, and the jobs of one
  // producer in the order it put them (each consumer's view).
  std::atomic<int> taken{0};
  std::vector<std::map<int, int>> lastSeen(2);
  std::vector<std::vector<std::string>> got(2);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([c, &taken, &lastSeen, &got] {
      MemoryStalkClient q;
      q.watch("threads");
      Job job;
      while (taken.load() < kProducers * kPerProducer) {
        if (!q.reserve(job, 0)) {
          std::this_thread::yield();
          continue;
        }
        ++taken;
        got[c].push_back(job.body());
        const size_t colon = job.body().find(':');
        const int producer = std::stoi(job.body().substr(0, colon));
        const int index = std::stoi(job.body().substr(colon + 1));
        auto it = lastSeen[c].find(producer);
        if (it != lastSeen[c].end()) {
          EXPECT_GT(index, it->second);
        }
        lastSeen[c][producer] = index;
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  std::map<std::string, int> seen;
  for (const auto& list : got) {
    for (const auto& body : list) ++seen[body];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
  MemoryStalkClient q;
  q.use("threads");
  EXPECT_EQ(q.put("next", 0, 0, 60), kProducers * kPerProducer + 1);
}

TEST(MemoryStalk, ClearEmptiesEveryTubeAndTheyStayUsable) {
  MemoryStalkClient a, b;
  a.use("clear-a");
  b.use("clear-b");
  a.put("1", 0, 0, 60);
  a.put("22", 0, 0, 60);
  Job job(1, "r", 1);
  b.release(job, 0, 0);
  a.clear();
  // The counters stay as clear left them; the jobs are gone.
  EXPECT_EQ(a.readyCount(), 2);
  EXPECT_EQ(a.byteCount(), 3);
  EXPECT_FALSE(b.reserve(job, 0));
  EXPECT_FALSE(a.reserve(job, 0));
  EXPECT_EQ(a.readyCount(), 0);
  // And the tubes work on.
  EXPECT_EQ(a.put("after", 0, 0, 60), 3);
  ASSERT_TRUE(a.reserve(job, 0));
  EXPECT_EQ(job.body(), "after");
  EXPECT_TRUE(b.release(job, 0, 0));
  ASSERT_TRUE(b.reserve(job, 0));
  EXPECT_EQ(job.body(), "after");

  // clear while other threads put and reserve is safe (each keeps the queue it took).
  std::atomic<bool> stop{false};
  std::thread worker([&stop] {
    MemoryStalkClient q;
    q.use("clear-race");
    Job j;
    while (!stop.load()) {
      q.put("x", 0, 0, 60);
      q.reserve(j, 0);
    }
  });
  for (int i = 0; i < 200; ++i) a.clear();
  stop = true;
  worker.join();
}

}  // namespace
