// BeanstalkClient against a real beanstalkd started on 127.0.0.1 by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/webclient/beanstalk/beanstalk_client.h"
#include "kestrova_testing/beanstalkd.h"
#include "kestrova_testing/tcp.h"

namespace {

using Beanstalk::BeanstalkClient;
using Beanstalk::ConnectException;
using Beanstalk::Job;
using Clock = std::chrono::steady_clock;

class BeanstalkClientTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(server.running()) << server.error(); }
  void connect(BeanstalkClient& client) { client.connect(server.host(), server.port(), 2.0f); }

  kestrova_testing::Beanstalkd server;
};

TEST_F(BeanstalkClientTest, JobsGoThroughTheirWholeLife) {
  BeanstalkClient producer(server.host(), server.port(), 2.0f);
  BeanstalkClient consumer;
  connect(consumer);
  ASSERT_TRUE(producer.use("ovrad"));
  ASSERT_TRUE(consumer.watch("ovrad"));
  ASSERT_TRUE(consumer.ignore("default"));
  EXPECT_EQ(producer.listTubeUsed(), "ovrad");
  EXPECT_EQ(consumer.listTubesWatched(), std::vector<std::string>{"ovrad"});
  EXPECT_EQ(consumer.listTubes(), (std::vector<std::string>{"default", "ovrad"}));
  EXPECT_TRUE(consumer.ping());

  // Bodies are bytes: line breaks and NULs travel unchanged.
  const std::string body("{\"plate\":\"ABC123\"}\r\n\0tail", 26);
  const int64_t first = producer.put(body, 100, 0, 60);
  const int64_t second = producer.put("second", 200, 0, 60);
  ASSERT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  const auto tube = consumer.statsTube("ovrad");
  EXPECT_EQ(tube.at("name"), "ovrad");
  EXPECT_EQ(tube.at("current-jobs-ready"), "2");
  EXPECT_EQ(consumer.statsJob(first).at("pri"), "100");
  EXPECT_FALSE(consumer.stats().at("version").empty());

  Job peeked;   // peeks look at the tube in use
  ASSERT_TRUE(producer.peekReady(peeked));
  EXPECT_EQ(peeked.id(), first);
  ASSERT_TRUE(consumer.peek(peeked, second));
  EXPECT_EQ(peeked.body(), "second");

  Job job;
  ASSERT_TRUE(consumer.reserve(job, 1));
  EXPECT_EQ(job.id(), first);
  EXPECT_EQ(job.body(), body);
  EXPECT_TRUE(consumer.touch(job));
  // Released with a delay it waits among the delayed jobs.
  ASSERT_TRUE(consumer.release(job, 100, 30));
  Job delayed;
  ASSERT_TRUE(producer.peekDelayed(delayed));
  EXPECT_EQ(delayed.id(), first);

  ASSERT_TRUE(consumer.reserve(job, 1));
  EXPECT_EQ(job.id(), second);
  ASSERT_TRUE(consumer.bury(job, 5));
  Job buried;
  ASSERT_TRUE(producer.peekBuried(buried));
  EXPECT_EQ(buried.id(), second);
  ASSERT_TRUE(producer.kick(10));
  EXPECT_FALSE(producer.peekBuried(buried));
  ASSERT_TRUE(consumer.reserve(job, 1));
  EXPECT_EQ(job.id(), second);
  EXPECT_TRUE(consumer.deleteJob(job));
  EXPECT_TRUE(consumer.deleteJob(first));

  // Server answers that are not failures of the exchange: plain false.
  EXPECT_FALSE(consumer.deleteJob(job));            // NOT_FOUND
  EXPECT_FALSE(consumer.release(job, 0, 0));        // NOT_FOUND
  EXPECT_FALSE(consumer.bury(job, 0));
  EXPECT_FALSE(consumer.touch(job));
  EXPECT_FALSE(consumer.peek(peeked, 999999));
  EXPECT_TRUE(consumer.statsTube("no-such-tube").empty());
  EXPECT_TRUE(consumer.statsJob(999999).empty());

  // A reserve that finds nothing within its time-out leaves the job alone.
  Job untouched(77, "keep", 4);
  EXPECT_FALSE(consumer.reserve(untouched, 0));
  EXPECT_EQ(untouched.id(), 77);
  EXPECT_EQ(untouched.body(), "keep");

  // Names outside the grammar are refused without disturbing the connection.
  EXPECT_FALSE(producer.use("bad\r\nuse other"));
  EXPECT_FALSE(producer.use(""));
  EXPECT_TRUE(producer.statsTube("bad name").empty());
  EXPECT_EQ(producer.listTubeUsed(), "ovrad");

  int major = 0, minor = 0, patch = 0;
  producer.version(major, minor, patch);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch), "1.2.0");
  producer.clear();   // nothing for a server client
  EXPECT_TRUE(producer.isConnected());
}

TEST_F(BeanstalkClientTest, ReservesWaitAsLongAsAsked) {
  BeanstalkClient client;
  connect(client);
  ASSERT_TRUE(client.watch("waiting"));

  // With a time-out longer than the 2 s socket limit the client still waits it out.
  Job job;
  auto start = Clock::now();
  EXPECT_FALSE(client.reserve(job, 3));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(job.id(), 0);

  // A job that arrives during the wait is handed out.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    BeanstalkClient producer(server.host(), server.port(), 2.0f);
    producer.use("waiting");
    producer.put("late", 0, 0, 60);
  });
  // Handed out when it arrives, not at the end of the wait (20 s; a loaded machine may
  // take seconds to deliver it).
  start = Clock::now();
  EXPECT_TRUE(client.reserve(job, 20));
  EXPECT_EQ(job.body(), "late");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));
  later.join();
  EXPECT_TRUE(client.deleteJob(job));

  // The form without time-out is bounded by the 2 s receive limit.
  start = Clock::now();
  EXPECT_THROW(client.reserve(job), ConnectException);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
}

TEST_F(BeanstalkClientTest, ConnectionRules) {
  BeanstalkClient client;
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(client.disconnect());
  // Not connected: sends fail, reported each operation's way.
  Job job(1, "x", 1);
  EXPECT_FALSE(client.use("ovrad"));
  EXPECT_EQ(client.put("x", 0, 0, 60), 0);
  EXPECT_THROW(client.deleteJob(job), ConnectException);
  EXPECT_THROW(client.reserve(job, 0), ConnectException);
  EXPECT_THROW(client.release(job, 0, 0), ConnectException);
  EXPECT_THROW(client.bury(job, 0), ConnectException);
  EXPECT_THROW(client.touch(job), ConnectException);
  EXPECT_FALSE(client.peekReady(job));
  EXPECT_TRUE(client.statsTube("ovrad").empty());
  EXPECT_EQ(client.listTubeUsed(), "");

  connect(client);
  EXPECT_TRUE(client.isConnected());
  try {
    client.connect("localhost", server.port(), 2.0f);
    ADD_FAILURE() << "a second connect must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "already connected to beanstalkd at 127.0.0.1");
  }
  EXPECT_TRUE(client.isConnected());
  EXPECT_TRUE(client.use("kept"));
  client.reconnect();
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(client.listTubeUsed(), "default");   // a new connection
  EXPECT_TRUE(client.disconnect());
  EXPECT_FALSE(client.disconnect());

  const int closedPort = kestrova_testing::free_tcp_port();
  try {
    BeanstalkClient refused("127.0.0.1", closedPort, 1.0f);
    ADD_FAILURE() << "connecting to a closed port must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to connect to beanstalkd at 127.0.0.1");
  }
  EXPECT_THROW(client.connect("127.0.0.1", closedPort, 1.0f), std::runtime_error);
  EXPECT_FALSE(client.isConnected());

  // Descriptor 0 is a socket like any other.
  const int savedStdin = ::dup(0);
  ::close(0);
  BeanstalkClient onZero;
  connect(onZero);
  const int handle = onZero.socketHandle();
  EXPECT_TRUE(onZero.isConnected());
  EXPECT_TRUE(onZero.use("zero"));
  EXPECT_GT(onZero.put("z", 0, 0, 60), 0);
  EXPECT_TRUE(onZero.disconnect());
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_EQ(handle, 0);
}

TEST_F(BeanstalkClientTest, RefusedPutsAndALostServer) {
  kestrova_testing::Beanstalkd small({"-z", "100"});
  ASSERT_TRUE(small.running()) << small.error();
  BeanstalkClient client(small.host(), small.port(), 2.0f);
  EXPECT_GT(client.put(std::string(100, 'a'), 0, 0, 60), 0);
  EXPECT_EQ(client.put(std::string(101, 'a'), 0, 0, 60), 0);   // JOB_TOO_BIG
  EXPECT_GT(client.put("still fine", 0, 0, 60), 0);

  ASSERT_TRUE(small.drain());
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int64_t id = 1;
  while (id != 0 && Clock::now() < deadline) {
    id = client.put("refused", 0, 0, 60);   // DRAINING once the signal is handled
    if (id != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(id, 0);

  // The server goes away: every later send fails quietly (no SIGPIPE ends the process).
  small.stop();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.put("gone", 0, 0, 60), 0);
  EXPECT_FALSE(client.use("gone"));
  EXPECT_THROW(client.deleteJob(id), ConnectException);
  EXPECT_TRUE(client.isConnected());   // nothing notices a broken connection by itself
}

TEST(BeanstalkYaml, TokensAfterTheMarker) {
  const struct {
    std::string text;
    std::vector<std::string> list;
    Beanstalk::StatsMap map;
  } cases[] = {
      {"---\n- default\n- ovrad\n", {"default", "ovrad"}, {}},
      {"---\n- default\n- ovrad", {"default"}, {}},   // a last token without white space
      {"---\ncurrent-jobs-ready: 3\nname: ovrad\n", {"current-jobs-ready:", "3", "name:", "ovrad"},
       {{"current-jobs-ready", "3"}, {"name", "ovrad"}}},
      {"---\nname: ovrad", {"name:"}, {{"name", "ovrad"}}},         // the last value survives
      {"junk\n---\na: 1\na: 2\n", {"a:", "1", "a:", "2"}, {{"a", "2"}}},
      {"no marker: 1\n", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Beanstalk::parseYamlList(c.text), c.list) << c.text;
    if (c.text.find("- ") == std::string::npos) {
      EXPECT_EQ(Beanstalk::parseYamlMap(c.text), c.map) << c.text;
    }
  }
}

}  // namespace
