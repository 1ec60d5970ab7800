// Real WS-Discovery multicast: the test runs itself again inside a private network
// namespace (unshare -n) with a veth pair, where probes to 239.255.255.250:3702 reach a
// responder on the other end and a device's Hello to the group reaches the discovery; the
// fixed HTTPS ports are checked there too, and what a forged answer on them gets. Nothing
// leaves the namespace. Needs root; skipped otherwise.
#include "onvif/onvifdevicequery.h"
#include "onvif/onvifdiscovery.h"

#include "kestrova_testing/fake_onvif.h"
#include "kestrova_testing/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

using kestrova_testing::FakeDiscoveryResponder;
using kestrova_testing::FakeOnvifDevice;
using kestrova_testing::run_program;

namespace {

std::string selfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const std::string kBasicOverUnverifiedHttps =
    ": The device offers only Basic authentication, and its HTTPS certificate could not be verified, so anyone "
    "could pose as it; the password was not sent. Turn on Digest authentication on the device, or give it a "
    "certificate this computer trusts.";

bool sh(const std::vector<std::string>& argv) { return run_program(argv, nullptr, 10000) == 0; }

void writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream(path) << value;
}

// veth0 10.203.0.1 and veth1 10.203.0.2, both up, in the current (private) namespace.
void bringUpVethPair() {
  ASSERT_TRUE(sh({"ip", "link", "set", "lo", "up"}));
  ASSERT_TRUE(sh({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}));
  ASSERT_TRUE(sh({"ip", "addr", "add", "10.203.0.1/24", "dev", "veth0"}));
  ASSERT_TRUE(sh({"ip", "addr", "add", "10.203.0.2/24", "dev", "veth1"}));
  ASSERT_TRUE(sh({"ip", "link", "set", "veth0", "up"}));
  ASSERT_TRUE(sh({"ip", "link", "set", "veth1", "up"}));
  // Both ends are local here: accept packets from a local source on the receiving end.
  for (const char* dev : {"all", "default", "veth0", "veth1"}) {
    writeSysctl(std::string("/proc/sys/net/ipv4/conf/") + dev + "/rp_filter", "0");
    writeSysctl(std::string("/proc/sys/net/ipv4/conf/") + dev + "/accept_local", "1");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // links come up
}

}  // namespace

TEST(MulticastDiscovery, FindsTheResponderInAPrivateNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (!sh({"unshare", "-n", "ip", "link", "add", "t0", "type", "veth", "peer", "name", "t1"})) {
    GTEST_SKIP() << "this machine does not allow a private network namespace with a veth pair";
  }
  for (const char* inner : {"MulticastDiscovery.DISABLED_InsideNamespace",
                            "MulticastDiscovery.DISABLED_HellosInsideNamespace",
                            "MulticastDiscovery.DISABLED_SecurePortsInsideNamespace",
                            "MulticastDiscovery.DISABLED_ForgedAnswersInsideNamespace"}) {
    std::string out;
    const int code = run_program({"unshare", "-n", selfExe(), "--gtest_also_run_disabled_tests",
                                  std::string("--gtest_filter=") + inner},
                                 &out, 60000, true);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

// Runs only inside the namespace made above.
TEST(MulticastDiscovery, DISABLED_InsideNamespace) {
  bringUpVethPair();
  if (HasFatalFailure()) return;

  FakeOnvifDevice cam;
  FakeDiscoveryResponder responder(true, "10.203.0.2");
  ASSERT_TRUE(responder.ok());
  const std::string port = std::to_string(cam.port());
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://169.254.7.7/onvif/device_service http://127.0.0.1:" +
                                                          port + "/onvif/device_service"));

  OnvifDiscovery d(2);
  d.start();
  while (d.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto devices = d.devicesSnapshot();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].host, "127.0.0.1");
  EXPECT_EQ(devices[0].port, cam.port());
  EXPECT_GE(responder.probes(), 2u);

  // The real program over the same multicast path.
  const kestrova_testing::ProgramRun run = kestrova_testing::run_program_with_input(
      {ONVIFSCAN_BIN, "-a", "-t", "2", "--username", "u", "--password", "p"}, "", 30000);
  const int code = run.exit_code;
  const std::string& out = run.out;
  const std::string& err = run.err;
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\n127.0.0.1:" + port + "\nScanning host: 127.0.0.1:" + port +
                     "\n  - successful connection\n  - stream MainStream - H264 (1920x1080): "
                     "rtsp://127.0.0.1:8554/main\n"),
            std::string::npos)
      << out;
}

// A camera that only announces itself: its Hello to 239.255.255.250:3702, sent while the
// discovery runs, lists it, though it answers no probe.
TEST(MulticastDiscovery, DISABLED_HellosInsideNamespace) {
  bringUpVethPair();
  if (HasFatalFailure()) return;
  FakeDiscoveryResponder camera(true, "10.203.0.2");   // no messages: silent to probes
  ASSERT_TRUE(camera.ok());

  OnvifDiscovery d(2);
  d.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(camera.announce(FakeDiscoveryResponder::hello("http://10.203.0.2:8899/onvif/device_service")));
  while (d.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto devices = d.devicesSnapshot();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].host, "10.203.0.2");
  EXPECT_EQ(devices[0].port, 8899);
  EXPECT_GE(camera.probes(), 2u);   // the probes reached it; it answered none
}

// Ports 443 and 8443 mean HTTPS; any other port plain HTTP. Inside the namespace the fixed
// ports are ours alone.
TEST(MulticastDiscovery, DISABLED_SecurePortsInsideNamespace) {
  ASSERT_TRUE(sh({"ip", "link", "set", "lo", "up"}));
  for (int port : {443, 8443}) {
    FakeOnvifDevice plain(port);
    ASSERT_EQ(plain.port(), port);
    OnvifDeviceQuery q("127.0.0.1", port, "", "");
    EXPECT_EQ(q.errorStr, "Error requesting capabilities. Internal failure (-2)") << port;
    EXPECT_EQ(plain.tlsHellos(), 1u) << port;
    EXPECT_EQ(plain.count(FakeOnvifDevice::Op::Any), 0u);
  }
  for (int port : {80, 8080, 444}) {
    FakeOnvifDevice plain(port);
    OnvifDeviceQuery q("127.0.0.1", port, "", "");
    EXPECT_TRUE(q.validCamera) << port << ": " << q.errorStr;
    EXPECT_EQ(plain.tlsHellos(), 0u);
  }
  // A certificate this machine does not trust: Digest still works, Basic is never sent.
  for (int port : {443, 8443}) {
    for (auto auth : {FakeOnvifDevice::Auth::Basic, FakeOnvifDevice::Auth::Digest}) {
      FakeOnvifDevice cam;
      cam.setCredentials("admin", "S3cret!pw");
      cam.setAuth(FakeOnvifDevice::Op::Any, auth);
      ASSERT_TRUE(cam.startTls(port)) << cam.tlsError();
      OnvifDeviceQuery q("127.0.0.1", port, "admin", "S3cret!pw");
      if (auth == FakeOnvifDevice::Auth::Digest) {
        EXPECT_TRUE(q.validCamera) << port << ": " << q.errorStr;
        continue;
      }
      EXPECT_FALSE(q.validCamera);
      EXPECT_EQ(q.errorStr, "capabilities" + kBasicOverUnverifiedHttps) << port;
      EXPECT_GE(cam.count(FakeOnvifDevice::Op::Capabilities), 1u);
      for (const auto& r : cam.requests()) EXPECT_EQ(r.authorization, "") << port;
    }
  }
}

// Anyone on the network may answer a probe (copying its MessageID) or announce a device.
// A ProbeMatch and a Hello naming http:// addresses on the HTTPS ports of a peer that
// accepts any login over Basic get the probe's scan, but no password.
TEST(MulticastDiscovery, DISABLED_ForgedAnswersInsideNamespace) {
  bringUpVethPair();
  if (HasFatalFailure()) return;
  FakeOnvifDevice matched, announced;
  for (FakeOnvifDevice* peer : {&matched, &announced}) {
    peer->setCredentials("admin", "S3cret!pw");
    peer->setAuth(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Auth::Basic);
  }
  ASSERT_TRUE(matched.startTls(443)) << matched.tlsError();
  ASSERT_TRUE(announced.startTls(8443)) << announced.tlsError();
  FakeDiscoveryResponder forger(true, "10.203.0.2");
  ASSERT_TRUE(forger.ok());
  forger.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:443/onvif/device_service"));

  auto scan = std::async(std::launch::async, [] {
    return kestrova_testing::run_program_with_input(
        {ONVIFSCAN_BIN, "-a", "-t", "2", "--username", "admin", "--password", "S3cret!pw"}, "", 60000);
  });
  // Announced again and again until the scan is over, as a forger would.
  const std::string hello = FakeDiscoveryResponder::hello("http://127.0.0.1:8443/onvif/device_service");
  while (scan.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) forger.announce(hello);
  const kestrova_testing::ProgramRun run = scan.get();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (int port : {443, 8443}) {
    const std::string p = std::to_string(port);
    EXPECT_NE(run.out.find("\nScanning host: 127.0.0.1:" + p + "\n  - error: capabilities" +
                           kBasicOverUnverifiedHttps + "\n"),
              std::string::npos)
        << run.out;
  }
  for (FakeOnvifDevice* peer : {&matched, &announced}) {
    EXPECT_GE(peer->count(FakeOnvifDevice::Op::Capabilities), 1u) << run.out;
    for (const auto& r : peer->requests()) EXPECT_EQ(r.authorization, "");
  }
}
