// The WebSocket connection against a fake TLS WebSocket server on loopback: register
// message, requests answered by the workers, ping and pong supervision, the closing
// sequence, certificate checks, proxy credentials kept out of the log, and messages of a
// closed connection never run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "fake_ws_server.h"
#include "kestrova/ovra.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/tcp.h"
#include "link/requests.h"
#include "link/websocket.h"
#include "link_test_support.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ringvault/ringvault.h"

namespace {

using link_fixture::FakeWsServer;
using link_fixture::WsReceived;

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

class WebSocketTest : public link_fixture::CertificatesTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    server_ = std::make_unique<FakeWsServer>(certs_->cert_file(), certs_->key_file());
    ASSERT_TRUE(server_->ok());
    link_fixture::clearLog();
    timings_.connectDelayMs = 0;
  }

  DaemonConfig& load(std::map<std::string, std::string> keys = {}) {
    keys.emplace("company_id", "c1");
    keys.emplace("tls_ca_file", certs_->ca_file());
    return tree_.load(keys);
  }

  // Runs a WebSocket on its own thread; the future is ready when run returned.
  std::future<void> start(const std::string& url) {
    socket_ = std::make_unique<WebSocket>(url, tree_.config.get(), timings_);
    return std::async(std::launch::async, [this] { socket_->run(); });
  }

  static bool finished(std::future<void>& run, int timeoutMs) {
    return run.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  }

  // The agent's next message on the server, parsed.
  Json::Value nextReply(int timeoutMs = 10000) {
    WsReceived received;
    if (!server_->next(received, timeoutMs)) return Json::Value();
    EXPECT_EQ(received.opcode, 2) << "replies are binary frames";
    return parse(received.payload);
  }

  link_fixture::LinkTree tree_;
  std::unique_ptr<FakeWsServer> server_;
  std::unique_ptr<WebSocket> socket_;
  LinkTimings timings_;
};

TEST_F(WebSocketTest, RegistersAnswersConcurrentlyAndEndsCleanlyWhenTheServerCloses) {
  DaemonConfig& config = load();
  auto run = start(server_->url());
  ASSERT_TRUE(server_->waitForConnections(1, 10000));

  WsReceived registration;
  ASSERT_TRUE(server_->next(registration, 10000));
  EXPECT_EQ(registration.opcode, 2);
  EXPECT_EQ(registration.payload, "{\"agent_id\":\"" + config.agent_uid +
                                      "\",\"company_id\":\"c1\",\"direction\":\"request\","
                                      "\"site_id\":\"\",\"type\":\"register\",\"version\":\"" +
                                      ovra::Ovra::getVersion() + "\"}\n");

  // A payload is taken up to its first zero byte; the reply carries the id as text.
  ASSERT_TRUE(server_->send(
      std::string("{\"type\":\"video_meta\",\"direction\":\"request\",\"transaction_id\":42}") +
      std::string(1, '\0') + "junk"));
  Json::Value reply = nextReply();
  EXPECT_EQ(reply["transaction_id"], "42");
  EXPECT_EQ(reply["direction"], "response");
  EXPECT_FALSE(reply.isMember("video_clips"));

  // Six slow requests are answered by six workers at once, not one after another.
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(server_->send(
        R"({"type":"debug_sleep_test","direction":"request","sleep_delay_ms":1500})"));
  }
  for (int i = 0; i < 6; ++i) {
    WsReceived received;
    ASSERT_TRUE(server_->next(received, 10000));
    EXPECT_EQ(received.payload, "{\"success\": \"Sleep Complete!\"}");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - burst, std::chrono::milliseconds(6 * 1500));

  link_fixture::clearLog();
  server_->close(1000);
  ASSERT_TRUE(finished(run, 15000));

  // The loop ends once the library leaves the open state; the close and termination
  // callbacks arrive while the loop or the drain after it polls.
  const int notOpen = link_fixture::findLog("WebSocket Is Not Open !");
  const int cancel = link_fixture::findLog("Canceling timer", notOpen);
  const int reset = link_fixture::findLog("Resetting client", cancel);
  EXPECT_GE(notOpen, 0);
  EXPECT_GE(cancel, 0);
  EXPECT_GE(reset, 0);
  const int closed = link_fixture::findLog("client close callback");
  ASSERT_GE(closed, 0);
  EXPECT_EQ(link_fixture::findLog("WebSocket Stop.", closed), closed + 1);
  const int terminated = link_fixture::findLog("Connection termination callback", closed);
  ASSERT_GE(terminated, 0);
  EXPECT_EQ(link_fixture::findLog("WebSocket Stop.", terminated), terminated + 1);
  EXPECT_LT(terminated, reset);
  int exits = 0;
  for (const std::string& line : link_fixture::logLines()) exits += line == "worker thread exit";
  EXPECT_EQ(exits, 6);
  EXPECT_EQ(WebSocket::queuedMessages(), 0u);
}

TEST_F(WebSocketTest, MissingPongsCloseTheConnectionOnlyAfterThreeInARow) {
  load();
  // Long enough for the paced TLS handshake to finish before the first ping.
  timings_.pingIntervalMs = 2000;
  timings_.pongTimeoutMs = 1200;
  // Pings 1, 2: no pong; 3: pong; 4, 5, 6: no pong.
  server_->setPongPolicy([](int ping) { return ping == 3; });
  auto run = start(server_->url());
  ASSERT_TRUE(server_->waitForConnections(1, 10000));
  EXPECT_TRUE(link_fixture::waitForLog("Setting ping interval to 2000 ms and pong timeout to 1200 ms", 1000));

  int code = -1;
  ASSERT_TRUE(server_->waitForClosed(30000, &code));
  EXPECT_EQ(code, 1000);
  ASSERT_TRUE(finished(run, 15000));

  const char* sequence[] = {"Pong timeout dropped: 1", "Pong timeout dropped: 2",
                            "Pong received after", "Pong timeout dropped: 1",
                            "Pong timeout dropped: 2", "Pong timeout, resetting connection",
                            "Closed connection"};
  int at = 0;
  for (const char* text : sequence) {
    const int found = link_fixture::findLog(text, at);
    ASSERT_GE(found, 0) << text;
    at = found + 1;
  }
  const int pong = link_fixture::findLog("Pong received after");
  EXPECT_NE(link_fixture::logLines()[pong].find(" dropped: 0 internal cycle time: 100"),
            std::string::npos);
  EXPECT_GE(server_->pings(), 6);
}

TEST_F(WebSocketTest, ServerCertificatesAreVerifiedUnlessVerificationIsOff) {
  // The test CA again in a file every member of the group may write (as ovrad.conf is):
  // naming it does not make the link trust it.
  std::ifstream in(certs_->ca_file(), std::ios::binary);
  const std::string sharedCa =
      tree_.tree.write_file("etc/kestrova/shared-ca.pem",
                            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), 0664);
  enum Ca { None, Trusted, Shared };
  const struct {
    const char* name;
    Ca ca;
    bool verify;
    const char* host;
    bool listening;   // false: a port where nothing listens, the connection is refused
    bool opens;
  } cases[] = {
      {"untrusted CA", None, true, "127.0.0.1", true, false},
      {"name not in the certificate", Trusted, true, "localhost", true, false},
      {"trusted", Trusted, true, "127.0.0.1", true, true},
      {"verification off", None, false, "127.0.0.1", true, true},
      {"CA in a file the group may write", Shared, true, "127.0.0.1", true, false},
      {"refused", Trusted, true, "127.0.0.1", false, false},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_fixture::clearLog();
    tree_.load({{"company_id", "c1"},
                {"tls_ca_file", c.ca == Trusted ? certs_->ca_file() : c.ca == Shared ? sharedCa : ""},
                {"tls_verify_peer", c.verify ? "1" : "0"}});
    const int port = c.listening ? server_->port() : kestrova_testing::free_tcp_port();
    const std::string url = "wss://" + std::string(c.host) + ":" + std::to_string(port) + "/";
    auto run = start(url);
    if (c.opens) {
      ASSERT_TRUE(server_->waitForConnections(++opened, 10000));
      server_->close(1000);
    }
    const bool ended = finished(run, 15000);
    if (!ended && server_->connections() > opened) server_->close(1000);   // opened when it must not: end it
    ASSERT_TRUE(ended || finished(run, 15000));
    EXPECT_EQ(server_->connections(), opened);
    if (!c.opens) {
      EXPECT_GE(link_fixture::findLog("Connection failed"), 0);
    }
    // The connection is called established only when it was, after its handshakes.
    const int established = link_fixture::findLog("Established connection to: " + url);
    EXPECT_EQ(established >= 0, c.opens);
    EXPECT_EQ(link_fixture::findLog("TLS peer verification is off") >= 0, !c.verify);
    EXPECT_EQ(link_fixture::findLog("tls_ca_file " + sharedCa + " is not used") >= 0, c.ca == Shared);
    socket_.reset();
  }
}

TEST_F(WebSocketTest, InvalidEndpointAndProxyCredentials) {
  load();
  auto run = start("");
  ASSERT_TRUE(finished(run, 10000));
  const int created = link_fixture::findLog("could not create connection because: ");
  ASSERT_GE(created, 0);
  EXPECT_GE(link_fixture::findLog("Caught websockets exception: ", created), 0);
  socket_.reset();

  // The proxy's password never reaches the log; a proxy that does not answer ends the
  // attempt like any failed connect.
  link_fixture::clearLog();
  ::setenv("https_proxy", "http://user:s3cr3t@127.0.0.1:9/", 1);
  run = start(server_->url());
  const bool ended = finished(run, 20000);
  ::unsetenv("https_proxy");
  ASSERT_TRUE(ended);
  EXPECT_GE(link_fixture::findLog("Configuring proxy for http://user:***@127.0.0.1:9/"), 0);
  for (const std::string& line : link_fixture::logLines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(WebSocketTest, MessagesOfAClosedConnectionAreDroppedNotRun) {
  load();
  auto run = start(server_->url());
  ASSERT_TRUE(server_->waitForConnections(1, 10000));
  WsReceived registration;
  ASSERT_TRUE(server_->next(registration, 10000));
  // Two rounds of long work for the six workers: the second round must still be queued
  // when the close is handled, even on a busy machine. (More messages would not help: the
  // connection's own loop handles one event per 10 ms, so many replies delay the close.)
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(server_->send(
        R"({"type":"debug_sleep_test","direction":"request","sleep_delay_ms":4000})"));
  }
  ASSERT_TRUE(link_fixture::waitForLog("Processing request: debug_sleep_test", 10000));
  server_->close(1000);
  ASSERT_TRUE(finished(run, 20000));
  EXPECT_GE(link_fixture::findLog("unanswered messages of the closed connection"), 0);
  EXPECT_EQ(WebSocket::queuedMessages(), 0u);
  socket_.reset();

  // The next connection answers only what it is asked.
  auto again = start(server_->url());
  ASSERT_TRUE(server_->waitForConnections(2, 10000));
  WsReceived received;
  do {
    ASSERT_TRUE(server_->next(received, 10000));
  } while (received.connection != 2);
  EXPECT_NE(received.payload.find("\"register\""), std::string::npos);
  ASSERT_TRUE(server_->send(R"({"type":"nothing","direction":"request"})"));
  ASSERT_TRUE(server_->next(received, 10000));
  EXPECT_EQ(received.connection, 2);
  EXPECT_EQ(received.payload, "{\"error\": \"Unknown request type\"}");
  server_->close(1000);
  ASSERT_TRUE(finished(again, 15000));
}

}  // namespace

namespace {

size_t countLog(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : link_fixture::logLines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(WebSocketTest, LargeRepliesForAServerThatReadsNothingWaitOrAreAnsweredBusy) {
  load();
  // A clip whose reply (as Base64) is 8 MB; two such fill the bound below.
  std::vector<unsigned char> clip(6u << 20);
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  {
    RingVault video(tree_.videoDir(), 1, false);
    ASSERT_TRUE(video.write_blob_at("big-clip", clip, "{}", 1000));
  }
  // A camera whose whole frame (noise, so it hardly compresses) is a reply of about 3 MB.
  cv::Mat noise(1080, 1920, CV_8UC3);
  cv::randu(noise, 0, 256);
  setCameraTestForTesting([&](const std::string&, float, const std::string&) {
    CameraTestOutcome outcome;
    outcome.success = true;
    outcome.frame = noise.clone();
    return outcome;
  });
  const size_t limit = 16u << 20;
  timings_.outboundLimitBytes = static_cast<long long>(limit);
  timings_.downloadWaitMs = 1000;
  timings_.pingIntervalMs = 600000;   // no ping supervision during the test

  const struct {
    const char* name;
    std::string request;   // without its transaction id
    const char* member;    // of a full reply
  } cases[] = {
      {"clip downloads", R"("type":"video_download","uuid":"big-clip")", "video"},
      // Whole frames: a camera test's picture is a large reply too.
      {"camera tests", R"("type":"config_camera_test","stream_url":"rtsp://cam/x","max_width":0)", "image"},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_fixture::clearLog();
    link_fixture::PausableRelay relay(server_->port());
    ASSERT_GT(relay.port(), 0);
    auto run = start("wss://127.0.0.1:" + std::to_string(relay.port()) + "/");
    ASSERT_TRUE(server_->waitForConnections(++opened, 10000));
    WsReceived registration;
    ASSERT_TRUE(server_->next(registration, 10000));

    // From now on the server takes nothing the agent sends, and asks 40 times.
    relay.pauseClient(true);
    const int requests = 40;
    for (int i = 0; i < requests; ++i) {
      ASSERT_TRUE(server_->send("{\"direction\":\"request\",\"transaction_id\":" + std::to_string(i) + "," +
                                c.request + "}"));
    }
    // Every request is answered (queued for sending) in the end, in full or busy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (countLog("Sending message of length") < static_cast<size_t>(requests) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(countLog("Sending message of length"), static_cast<size_t>(requests));

    // Once the server reads again it gets every answer: some in full, the rest busy.
    relay.pauseClient(false);
    int full = 0, busy = 0;
    size_t replyBytes = 0;
    for (int i = 0; i < requests; ++i) {
      const Json::Value answer = nextReply(20000);
      ASSERT_TRUE(answer.isObject()) << "answers taken: " << i;
      if (answer.isMember(c.member)) {
        ++full;
        replyBytes = answer[c.member].asString().size();
        if (std::string(c.member) == "video") {
          EXPECT_EQ(answer["video"].asString(), ovrasupport::base64_encode(clip.data(), clip.size()));
        }
      } else {
        EXPECT_EQ(answer["response_code"], "BUSY");
        EXPECT_TRUE(answer.isMember("error"));
        ++busy;
      }
    }
    EXPECT_GE(full, 1);
    EXPECT_GE(busy, 1);
    EXPECT_EQ(full + busy, requests);
    // What waited for the peer stayed near the bound: the replies that went past it are at
    // most those of the six workers that had room at once (without it, all 40 would wait).
    ASSERT_GT(replyBytes, 0u);
    EXPECT_LE(static_cast<size_t>(full), limit / replyBytes + 6);
    EXPECT_LE(socket_->peakQueuedReplyBytes(), limit + 6 * replyBytes);
    EXPECT_GE(socket_->peakQueuedReplyBytes(), replyBytes);
    // Sent replies give their bytes back.
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (socket_->queuedReplyBytes() > 0 && std::chrono::steady_clock::now() < drained) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(socket_->queuedReplyBytes(), 0u);
    server_->close(1000);
    ASSERT_TRUE(finished(run, 20000));
    socket_.reset();
  }
  setCameraTestForTesting(nullptr);
}

TEST_F(WebSocketTest, OtherRepliesForAServerThatReadsNothingAreBoundedToo) {
  load();
  // Status replies carry the tail of the agent's log: its last quarter mebibyte here.
  std::string log;
  for (int i = 0; i < 20; ++i) log += std::string(100000, 'a' + i % 26) + "\n";
  tree_.tree.write_file("var/log/ovra.log", log);
  link_fixture::PausableRelay relay(server_->port());
  ASSERT_GT(relay.port(), 0);
  const size_t allowance = 512u << 10;
  timings_.smallReplyLimitBytes = static_cast<long long>(allowance);
  timings_.pingIntervalMs = 600000;
  auto run = start("wss://127.0.0.1:" + std::to_string(relay.port()) + "/");
  ASSERT_TRUE(server_->waitForConnections(1, 10000));
  WsReceived registration;
  ASSERT_TRUE(server_->next(registration, 10000));

  // None of the replies is taken: what waits stays within the allowance (and one reply
  // past it); the rest is not sent. Without a bound all 60, 15 MB, would wait (less what
  // the sockets on the way hold).
  relay.pauseClient(true);
  const int requests = 60;
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(server_->send(R"({"type":"agent_status","direction":"request","transaction_id":)" + std::to_string(i) + "}"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (countLog("Sending message of length") < static_cast<size_t>(requests) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(countLog("Sending message of length"), static_cast<size_t>(requests));
  EXPECT_LE(socket_->peakQueuedReplyBytes(), allowance + (512u << 10));
  EXPECT_GE(countLog("bytes of replies wait for the server to take them"), 1u);

  // Once the server reads again it gets the replies that were kept, whole.
  relay.pauseClient(false);
  WsReceived received;
  ASSERT_TRUE(server_->next(received, 20000));
  EXPECT_GE(parse(received.payload)["agent_log"].asString().size(), 200000u);
  server_->close(1000);
  ASSERT_TRUE(finished(run, 20000));
}

}  // namespace

namespace {

TEST_F(WebSocketTest, RequestsBeyondWhatMayWaitForAWorkerAreRefused) {
  load();
  timings_.pingIntervalMs = 600000;
  auto run = start(server_->url());
  ASSERT_TRUE(server_->waitForConnections(1, 10000));
  WsReceived registration;
  ASSERT_TRUE(server_->next(registration, 10000));
  // The six workers sleep; a thousand more requests may wait, the rest are refused. Far more
  // than fit are sent, so workers that finish a sleep while a loaded machine is still
  // sending cannot make room for all of them.
  for (int i = 0; i < 1300; ++i) {
    ASSERT_TRUE(server_->send(R"({"type":"debug_sleep_test","direction":"request","sleep_delay_ms":5000})"));
  }
  EXPECT_TRUE(link_fixture::waitForLog("requests wait for a worker already", 60000));
  EXPECT_LE(WebSocket::queuedMessages(), 1000u);
  server_->close(1000);
  ASSERT_TRUE(finished(run, 30000));
  EXPECT_EQ(WebSocket::queuedMessages(), 0u);
}

}  // namespace
