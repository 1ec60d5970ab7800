// Discovery against WS-Discovery responders on 127.0.0.1 (probe target injected), the
// answer rules, and the run's timing and lifecycle.
#include "onvif/onvifdiscovery.h"

#include "onvif/onvifclient.h"
#include "onvif/onvifwork.h"
#include "kestrova_testing/fake_onvif.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using kestrova_testing::FakeDiscoveryResponder;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls every 10 ms until the time is up, then asks once more, so a condition that turns true
// right at the deadline still counts.
bool waitFor(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class Discovery : public ::testing::Test {
protected:
  // Clearing the probe targets after each test keeps a later discovery from probing a responder
  // that is already gone.
  void TearDown() override { onvif::setProbeTargets({}); }
};

}  // namespace

// Six messages give three devices. The hello repeats 8080 and adds nothing, the bye and the
// unparsable text add nothing, and the https address without a port is listed with port 80.
TEST_F(Discovery, EachHostAndPortIsListedOnceAndByesAreIgnored) {
  FakeDiscoveryResponder responder;
  ASSERT_TRUE(responder.ok());
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:8080/onvif/device_service"));
  responder.addMessage(FakeDiscoveryResponder::hello("http://127.0.0.1:8080/onvif/device_service"));
  responder.addMessage(FakeDiscoveryResponder::bye());
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:8081/onvif/device_service"));
  responder.addMessage(FakeDiscoveryResponder::probeMatch("https://127.0.0.1/onvif/secure"));
  responder.addMessage("<not xml");
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});

  OnvifDiscovery d(2);
  d.start();
  ASSERT_TRUE(waitFor([&] { return !d.running.load(); }, 5000));
  const auto devices = d.devicesSnapshot();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].host, "127.0.0.1");
  EXPECT_EQ(devices[0].port, 8080);
  EXPECT_EQ(devices[0].servicePath, "/onvif/device_service");
  EXPECT_FALSE(devices[0].https);
  EXPECT_EQ(devices[1].port, 8081);
  EXPECT_EQ(devices[2].port, 80);
  EXPECT_EQ(devices[2].servicePath, "/onvif/secure");
  EXPECT_TRUE(devices[2].https);
  // One probe for each device type.
  const auto types = responder.probeTypes();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], "tds:Device");
  EXPECT_EQ(types[1], "dn:NetworkVideoTransmitter");
  EXPECT_FLOAT_EQ(d.progress.load(), 50.0f);
}

// A ProbeMatch names the address the credentials will go to: only an answer to one of our
// own probes counts. Hellos are announcements and relate to nothing.
TEST_F(Discovery, ProbeMatchesCountOnlyWhenTheyRelateToOurProbes) {
  FakeDiscoveryResponder responder;
  ASSERT_TRUE(responder.ok());
  const std::string path = "/onvif/device_service";
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:8080" + path));
  // This match relates to a message ID the discovery never sent, and the next one relates to none.
  // Only 8080 and the hello on 8083 may be listed.
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:8081" + path, "tds:Device",
                                                          "urn:uuid:forged", "uuid:00000000-0000-4000-8000-000000000000"));
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:8082" + path, "tds:Device",
                                                          "urn:uuid:unrelated", ""));
  responder.addMessage(FakeDiscoveryResponder::hello("http://127.0.0.1:8083" + path));
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});

  OnvifDiscovery d(1);
  d.start();
  ASSERT_TRUE(waitFor([&] { return !d.running.load(); }, 5000));
  std::vector<int> ports;
  for (const OnvifDevice& device : d.devicesSnapshot()) ports.push_back(device.port);
  EXPECT_EQ(ports, (std::vector<int>{8080, 8083}));
}

TEST(DiscoveryAnswers, DeviceAddressRule) {
  struct Case {
    std::string xaddrs, types;
    bool listed;
    std::string host;
    int port;
    std::string path;
  } cases[] = {
      {"http://169.254.1.1/a http://192.168.1.5:81/b http://10.0.0.1/c", "dn:NetworkVideoTransmitter", true,
       "192.168.1.5", 81, "/b"},
      {"http://cam.example/x http://[fe80::1]:8000/y", "tds:Device", true, "fe80::1", 8000, "/y"},
      {"http://169.254.3.3/z", "tds:Device", true, "169.254.3.3", 80, "/z"},
      {"https://10.1.2.3/onvif/device_service", "tds:Device", true, "10.1.2.3", 80, "/onvif/device_service"},
      {"http://10.1.2.3:0/x", "tds:Device", false, "", 0, ""},
      {"http://10.1.2.3/x", "tds:Printer", false, "", 0, ""},
      {"ftp://10.1.2.3/x", "tds:Device", false, "", 0, ""},
      {"", "tds:Device", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    int kind = -1;
    std::vector<onvif::ProbeRecord> records;
    // The message parses either way; whether a record is listed is a separate result.
    ASSERT_TRUE(onvif::parseDiscoveryMessage(FakeDiscoveryResponder::probeMatch(c.xaddrs, c.types), kind, records));
    EXPECT_EQ(kind, onvif::kProbeMatch);
    ASSERT_EQ(records.size(), c.listed ? 1u : 0u) << c.xaddrs;
    if (!c.listed) continue;
    EXPECT_EQ(records[0].host, c.host);
    EXPECT_EQ(records[0].port, c.port);
    EXPECT_EQ(records[0].path, c.path);
    EXPECT_EQ(records[0].endpoint, "urn:uuid:fake-device");
  }
  int kind = -1;
  std::vector<onvif::ProbeRecord> records;
  std::string relatesTo;
  // RelatesTo comes back without its surrounding blanks: " uuid:1234 " gives "uuid:1234".
  ASSERT_TRUE(onvif::parseDiscoveryMessage(
      FakeDiscoveryResponder::probeMatch("http://10.0.0.1/x", "tds:Device", "urn:uuid:a", " uuid:1234 "), kind,
      records, &relatesTo));
  EXPECT_EQ(relatesTo, "uuid:1234");
  // A Bye yields one record carrying only its endpoint and clears relatesTo.
  ASSERT_TRUE(onvif::parseDiscoveryMessage(FakeDiscoveryResponder::bye("urn:uuid:gone"), kind, records, &relatesTo));
  EXPECT_EQ(relatesTo, "");
  EXPECT_EQ(kind, onvif::kBye);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].host, "");
  EXPECT_EQ(records[0].endpoint, "urn:uuid:gone");
}

// The callback is driven directly, with no run and no network. A bye, an empty host and port 0
// each leave the list empty.
TEST(DiscoveryCallback, IgnoresByesAndEmptyAddressesAndCapsTheList) {
  OnvifDiscovery d(1);
  onvif::ProbeRecord r;
  r.host = "10.0.0.1";
  r.port = 80;
  onvifProbeCallback(&r, onvif::kBye, &d);
  r.host = "";
  onvifProbeCallback(&r, onvif::kProbeMatch, &d);
  r.host = "10.0.0.1";
  r.port = 0;
  onvifProbeCallback(&r, onvif::kHello, &d);
  EXPECT_TRUE(d.devicesSnapshot().empty());
  for (int i = 0; i < 1100; ++i) {
    r.host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    r.port = 80;
    onvifProbeCallback(&r, i % 2 ? onvif::kHello : onvif::kProbeMatch, &d);
    onvifProbeCallback(&r, onvif::kProbeMatch, &d);
  }
  const auto devices = d.devicesSnapshot();
  ASSERT_EQ(devices.size(), OnvifDiscovery::kMaxDevices);
  EXPECT_EQ(devices.back().host, "10.0.3.255");
}

TEST_F(Discovery, ZeroOrNegativeTimeEndsAtOnceAfterProbing) {
  // A zero or negative time still sends both probes, one per device type. The run ends within a
  // second and progress stays at 0.
  for (int t : {0, -3}) {
    FakeDiscoveryResponder responder;
    onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
    const auto start = Clock::now();
    OnvifDiscovery d(t);
    d.start();
    ASSERT_TRUE(waitFor([&] { return !d.running.load(); }, 3000));
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(d.progress.load(), 0.0f);
    EXPECT_TRUE(waitFor([&] { return responder.probes() == 2; }, 2000));
  }
}

// A discovery of a time out of range is refused with why, never run as one that found
// nothing (the job's own time bound, seconds * 1000 + 30000, overflowed an int before).
TEST_F(Discovery, ATimeOutOfRangeIsRefusedNotAnEmptyNetwork) {
  FakeDiscoveryResponder responder;
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  // The values fall below the range, just above it, and far above it. 2147453 * 1000 + 30000 =
  // 2147483000 still fits in an int, while 2147483647 would not.
  for (const int seconds : {0, -5, 3601, 4000, 2147453, 2147483647}) {
    SCOPED_TRACE(seconds);
    std::string why;
    EXPECT_TRUE(discoverOnvifDevices(seconds, &why).empty());
    EXPECT_EQ(why, "a discovery takes from 1 to 3600 seconds, not " + std::to_string(seconds));
  }
  // No probe went out because discoverOnvifDevices returns before agentwork::run whenever
  // discoverySecondsRefusal is not empty.
  EXPECT_EQ(responder.probes(), 0u) << "nothing was sent";
  // Both bounds of the range are accepted with an empty refusal.
  EXPECT_EQ(discoverySecondsRefusal(1), "");
  EXPECT_EQ(discoverySecondsRefusal(3600), "");
}

TEST_F(Discovery, StopStartAndDestructionFollowTheRunsLifecycle) {
  FakeDiscoveryResponder responder;
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});

  // stop on an idle object only sets the flag; the next start clears it.
  OnvifDiscovery d(3);
  d.stop();
  EXPECT_TRUE(d.stopRequested.load());
  d.start();
  EXPECT_FALSE(d.stopRequested.load());
  EXPECT_TRUE(d.running.load());
  // start while running changes nothing.
  std::thread* first = d.runThread.get();
  d.start();
  // The same runThread pointer shows that the second start made no new thread.
  EXPECT_EQ(d.runThread.get(), first);
  // A stop ends the run within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopAt = Clock::now();
  d.stop();
  ASSERT_TRUE(waitFor([&] { return !d.running.load(); }, 3000));
  EXPECT_LT(secondsSince(stopAt), 1.0);

  // Destroying a running discovery without stop waits until its time is up.
  const auto start = Clock::now();
  {
    // The destructor waits for the run to end. Without a stop, leaving this scope takes the full 2
    // seconds, checked as at least 1.9 s to allow for clock slack.
    OnvifDiscovery running(2);
    running.start();
  }
  EXPECT_GE(secondsSince(start), 1.9);
  EXPECT_LT(secondsSince(start), 10.0);
}
