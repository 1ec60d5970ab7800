// The onvifscan program against the scripted device and a discovery responder on
// 127.0.0.1: exact console lines on standard output and error, exit codes, prompts.
#include "kestrova_testing/fake_onvif.h"
#include "kestrova_testing/process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

using kestrova_testing::FakeDiscoveryResponder;
using kestrova_testing::FakeOnvifDevice;
using kestrova_testing::run_program_with_input;

namespace {

// Outcome of one run; code stays -1 only if scan never fills it.
struct ScanResult {
  int code = -1;
  std::string out, err;
};

// Prepends the program path, so callers pass only options, and feeds input on standard input with
// a 60000 ms limit. args is taken by value because it is changed here.
ScanResult scan(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), ONVIFSCAN_BIN);
  const kestrova_testing::ProgramRun run = run_program_with_input(args, input, 60000);
  ScanResult r;
  r.code = run.exit_code;
  r.out = run.out;
  r.err = run.err;
  return r;
}

// Splits at newlines and drops them; a final newline adds no empty entry, so "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string streamLines(int port) {
  return "Scanning host: 127.0.0.1:" + std::to_string(port) +
         "\n  - successful connection\n"
         "  - stream MainStream - H264 (1920x1080): rtsp://127.0.0.1:8554/main\n"
         "  - stream SubStream - MJPEG (640x360): rtsp://127.0.0.1:8554/sub\n";
}

// Tests set environment variables that the child programs inherit; clearing them after each test
// keeps one test's probe targets or time limit out of the next.
class Onvifscan : public ::testing::Test {
protected:
  void TearDown() override {
    unsetenv("KESTROVA_ONVIF_PROBE_TARGETS");
    unsetenv("KESTROVA_ONVIF_TIMEOUT_MS");
  }
};

}  // namespace

TEST_F(Onvifscan, CommandLineHelpVersionAndErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    // Substrings expected on standard output and error. An empty one matches any output, since
    // find("") returns 0.
    std::string inOut, inErr;
  } cases[] = {
      {{"--help"}, "Zandrel Vantor Onvif Scanner", ""},
      {{"-h"}, "--autodiscover", ""},
      {{"--version"}, "1.0.0", ""},
      {{"127.0.0.1", "127.0.0.2"}, "", "PARSE ERROR"},
      {{"-p", "eighty", "127.0.0.1"}, "", "PARSE ERROR"},
      {{"-t"}, "", "PARSE ERROR"},
      // Out of range: refused before any work, never a discovery that found nothing.
      {{"-a", "-t", "4000"}, "", "Refused: -t/--timeout: a discovery takes from 1 to 3600 seconds, not 4000."},
      {{"-t", "-5"}, "", "not -5"},
      {{"-t", "0"}, "", "not 0"},
      {{"-t", "2147483647"}, "", "not 2147483647"},
      {{"-p", "1885555", "127.0.0.1"}, "", "Refused: -p/--port: a port is from 1 to 65535, not 1885555."},
      {{"-p", "0", "127.0.0.1"}, "", "not 0"},
  };
  for (const Case& c : cases) {
    // Username and password are offered on input, so a prompt shown before the refusal would be
    // answered and would show up as "Enter your" rather than ending on end of input.
    const ScanResult r = scan(c.args, "user\nsecret\n");
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    // Both checks together prove the refusal comes before prompting and before discovery.
    EXPECT_EQ(r.out.find("Enter your"), std::string::npos) << "no prompt after " << c.args[0];
    EXPECT_EQ(r.out.find("Autodiscovering"), std::string::npos) << "no work after " << c.args[0];
  }
}

TEST_F(Onvifscan, SingleHostListsItsStreams) {
  FakeOnvifDevice cam;
  cam.setCredentials("admin", "secret");
  cam.setAuth(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Auth::Digest);
  const std::string port = std::to_string(cam.port());
  const ScanResult r = scan({"127.0.0.1", "-p", port, "--username", "admin", "--password", "secret"});
  EXPECT_EQ(r.code, 0);
  // With Digest and the right password, the output is exactly the stream lines and nothing goes to
  // standard error.
  EXPECT_EQ(r.out, streamLines(cam.port()));
  EXPECT_EQ(r.err, "");

  const ScanResult bad = scan({"127.0.0.1", "--port", port, "--username", "admin", "--password", "wrong"});
  EXPECT_EQ(bad.code, 0);
  // A failure on one host is a line on standard output; the exit status stays 0.
  EXPECT_EQ(bad.out, "Scanning host: 127.0.0.1:" + port + "\n  - error: capabilities: Invalid credentials\n");

  const ScanResult unknown = scan({"bad host", "--username", "a", "--password", "b"});
  EXPECT_EQ(unknown.code, 0);
  // Without -p the host is shown with port 80.
  EXPECT_EQ(unknown.out, "Scanning host: bad host:80\n  - error: Could not resolve hostname\n");
}

// A device listing Media2 among its services is asked through it, so H.265 is named.
TEST_F(Onvifscan, EncodingNamesAndProfilesWithoutEncoder) {
  FakeOnvifDevice cam;
  // An empty encoding and a 0x0 size are printed as "Unknown (0x0)", and the profile is still
  // listed.
  cam.setProfiles2({{"Main", "m", "H265", 3840, 2160, "rtsp://127.0.0.1/m", false},
                    {"Bare", "b", "", 0, 0, "rtsp://127.0.0.1/b", false},
                    {"Mpeg", "g", "MPEG4", 352, 288, "rtsp://127.0.0.1/g", false}});
  const ScanResult r = scan({"127.0.0.1", "-p", std::to_string(cam.port()), "--username", "u", "--password", "p"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Scanning host: 127.0.0.1:" + std::to_string(cam.port()) +
                       "\n  - successful connection\n"
                       "  - stream Main - H265 (3840x2160): rtsp://127.0.0.1/m\n"
                       "  - stream Bare - Unknown (0x0): rtsp://127.0.0.1/b\n"
                       "  - stream Mpeg - MPEG4 (352x288): rtsp://127.0.0.1/g\n");
}

TEST_F(Onvifscan, PromptsRepeatOnEmptyLinesAndEndOfInputExitsOne) {
  FakeOnvifDevice cam;
  cam.setCredentials("admin", "secret");
  cam.setAuth(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Auth::Digest);
  const std::string port = std::to_string(cam.port());
  struct Case {
    std::vector<std::string> extra;
    std::string input;
    int code;
    // Expected standard output. The username prompt gets no newline of its own, while each
    // password prompt is followed by one, written after the hidden input.
    std::string out;
  } cases[] = {
      {{}, "\nadmin\n\nsecret\n", 0,
       "Enter your ONVIF username: Enter your ONVIF username: Enter your password: \nEnter your password: \n" +
           streamLines(cam.port())},
      {{"--username", "admin"}, "secret\n", 0, "Enter your password: \n" + streamLines(cam.port())},
      {{"--password", "secret"}, "admin\n", 0, "Enter your ONVIF username: " + streamLines(cam.port())},
      {{}, "", 1, "Enter your ONVIF username: \n"},
      {{}, "\n\n", 1, "Enter your ONVIF username: Enter your ONVIF username: Enter your ONVIF username: \n"},
      {{"--username", "admin"}, "", 1, "Enter your password: \n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"127.0.0.1", "-p", port};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Trace of the first case: the empty line repeats the username prompt, "admin" is taken, the
    // next empty line repeats the password prompt, and "secret" is taken, so the scan runs.
    const ScanResult r = scan(args, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.out, c.out);
    // End of input at any prompt ends with status 1 and a message on standard error.
    if (c.code == 1) {
      EXPECT_NE(r.err, "");
    }
  }
}

TEST_F(Onvifscan, AutodiscoveryScansTheFoundHostsThenTheNamedOne) {
  FakeOnvifDevice cam;
  FakeDiscoveryResponder responder;
  const std::string port = std::to_string(cam.port());
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:" + port + "/onvif/device_service"));
  // Probes go to this unicast address instead of the multicast group, so the responder on a local
  // port answers them.
  setenv("KESTROVA_ONVIF_PROBE_TARGETS", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);

  // One host found by discovery plus one named host. The found host is listed, then both are
  // scanned, so the stream lines appear twice.
  const ScanResult r = scan({"-a", "-t", "2", "127.0.0.1", "-p", port, "--username", "u", "--password", "p"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> progress, rest;
  for (const std::string& l : lines(r.out)) {
    (l.find("% complete") != std::string::npos ? progress : rest).push_back(l);
  }
  // How many progress lines appear depends on timing, so they are only checked for allowed values;
  // everything else must match exactly.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "0% complete");
  for (const std::string& p : progress) EXPECT_TRUE(p == "0% complete" || p == "50% complete") << p;
  // With a timeout of 2, progress moves in steps of 100 / 2 = 50, so only 0% and 50% are allowed.
  const std::string expected = "Autodiscovering hosts...\nTimeout is in 2 seconds\n127.0.0.1:" + port + "\n" +
                               streamLines(cam.port()) + streamLines(cam.port());
  std::string joined;
  for (const std::string& l : rest) joined += l + "\n";
  EXPECT_EQ(joined, expected);
  // find returning 0 means the output starts with these lines, so progress begins straight after
  // the timeout line.
  EXPECT_EQ(r.out.find("Autodiscovering hosts...\nTimeout is in 2 seconds\n0% complete\n"), 0u);
}

TEST_F(Onvifscan, DiscoveryProgressFollowsTheTimeAndAnEmptyNetworkScansNothing) {
  FakeDiscoveryResponder responder;   // answers nothing
  setenv("KESTROVA_ONVIF_PROBE_TARGETS", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);
  // With no host named, discovery runs even without -a.
  const ScanResult r = scan({"-t", "5", "--username", "u", "--password", "p"});
  EXPECT_EQ(r.code, 0);
  const auto all = lines(r.out);
  // Steps of 100 / 5 = 20. Every line after the first two must be a progress line, so no host is
  // scanned.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "Autodiscovering hosts...");
  EXPECT_EQ(all[1], "Timeout is in 5 seconds");
  for (size_t i = 2; i < all.size(); ++i) {
    const std::string& l = all[i];
    EXPECT_TRUE(l == "0% complete" || l == "20% complete" || l == "40% complete" || l == "60% complete" ||
                l == "80% complete")
        << l;
  }
  // At least two probes reached the responder within the run.
  EXPECT_GE(responder.probes(), 2u);
}

TEST_F(Onvifscan, PasswordIsNotEchoedOnATerminal) {
  // Runs on a terminal, where typed text would appear in the captured output if echo were on.
  kestrova_testing::TerminalProgram program({ONVIFSCAN_BIN, "bad host", "--username", "u"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for("Enter your password: ", 10000)) << program.output();
  program.type("hunter2-typed\n");
  // The name-lookup error shows the program went past the prompt with the typed password.
  ASSERT_TRUE(program.wait_for("Could not resolve hostname", 10000)) << program.output();
  EXPECT_EQ(program.wait(10000), 0);
  EXPECT_EQ(program.output().find("hunter2"), std::string::npos) << program.output();
  EXPECT_NE(program.output().find("  - error: Could not resolve hostname"), std::string::npos)
      << program.output();
}

// A profile name is the device's text: it cannot add a line of its own, steer the terminal
// or display reversed; addresses are filtered as before.
TEST_F(Onvifscan, ProfileNamesCannotForgeLinesOrControlTheTerminal) {
  FakeOnvifDevice cam;
  // The first name carries a line-break character reference followed by text shaped like a stream
  // line. The expected output shows the break dropped and that text kept on the stream's own line.
  // The other names carry bytes and references that the expected output shows removed.
  cam.setProfiles({{"Main&#10;  - stream forged - H264 (1920x1080): rtsp://203.0.113.9/evil", "a", "H264", 1920,
                    1080, "rtsp://127.0.0.1/a", false},
                   {"Sub\xc2\x9b" "2J&#x9b;31m", "b", "JPEG", 640, 360, "rtsp://127.0.0.1/b", false},
                   {"Lobby\xe2\x80\xae" "maerts&#x2067;", "c", "H264", 1280, 720, "rtsp://127.0.0.1/c", false}});
  const ScanResult r = scan({"127.0.0.1", "-p", std::to_string(cam.port()), "--username", "u", "--password", "p"});
  EXPECT_EQ(r.code, 0);
  // The JPEG encoding is shown as MJPEG.
  EXPECT_EQ(r.out, "Scanning host: 127.0.0.1:" + std::to_string(cam.port()) +
                       "\n  - successful connection\n"
                       "  - stream Main  - stream forged - H264 (1920x1080): rtsp://203.0.113.9/evil - H264 "
                       "(1920x1080): rtsp://127.0.0.1/a\n"
                       "  - stream Sub2J31m - MJPEG (640x360): rtsp://127.0.0.1/b\n"
                       "  - stream Lobbymaerts - H264 (1280x720): rtsp://127.0.0.1/c\n");
}

// The time-limit seam may shorten the limit, never remove it: against a device that never
// answers, every such value still ends with the usual time-out (the default 10 s).
TEST_F(Onvifscan, ATimeLimitSeamCannotRemoveTheLimit) {
  FakeOnvifDevice cam;
  // The device never answers, so only the time limit ends each request.
  cam.setBehaviour(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Behaviour::Silence);
  const std::string port = std::to_string(cam.port());
  std::vector<std::future<std::pair<double, ScanResult>>> runs;
  // Zero, negative, non-numeric and very large values; the runs go in parallel to keep the test
  // short.
  for (const char* value : {"0", "-1", "none", "999999999"}) {
    runs.push_back(std::async(std::launch::async, [=] {
      const auto start = std::chrono::steady_clock::now();
      const kestrova_testing::ProgramRun run = run_program_with_input(
          {"env", std::string("KESTROVA_ONVIF_TIMEOUT_MS=") + value, ONVIFSCAN_BIN, "127.0.0.1", "-p", port,
           "--username", "u", "--password", "p"},
          "", 60000);
      ScanResult r;
      r.code = run.exit_code;
      r.out = run.out;
      return std::make_pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), r);
    }));
  }
  for (auto& f : runs) {
    const auto [seconds, r] = f.get();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Scanning host: 127.0.0.1:" + port +
                         "\n  - error: Error requesting capabilities. Timed out receiving data (-4)\n");
    // A run that reaches the 60 s kill would fail both the output check and this one.
    EXPECT_LT(seconds, 40.0);   // a hang runs into the 60 s kill
  }
  // Each of the four runs sent exactly one capabilities request, with no retry.
  EXPECT_EQ(cam.count(FakeOnvifDevice::Op::Capabilities), 4u);
}

// Only answers to our own probes are scanned: a ProbeMatch relating to nothing we sent,
// naming another device, receives no request and so no credentials.
TEST_F(Onvifscan, ForgedProbeMatchesAreNotScanned) {
  FakeOnvifDevice genuine, elsewhere;
  FakeDiscoveryResponder responder;
  const std::string path = "/onvif/device_service";
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:" + std::to_string(genuine.port()) + path));
  // The extra arguments give this ProbeMatch a relation that matches no probe the program sent.
  responder.addMessage(FakeDiscoveryResponder::probeMatch("http://127.0.0.1:" + std::to_string(elsewhere.port()) + path,
                                                          "tds:Device", "urn:uuid:forged", "uuid:forged-relation"));
  setenv("KESTROVA_ONVIF_PROBE_TARGETS", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);
  const ScanResult r = scan({"-a", "-t", "1", "--username", "admin", "--password", "secret"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(streamLines(genuine.port())), std::string::npos) << r.out;
  // The port must not appear anywhere in the output, not even in the list of found hosts.
  EXPECT_EQ(r.out.find(std::to_string(elsewhere.port())), std::string::npos) << r.out;
  // The second device received no request at all, so it never saw any credentials.
  EXPECT_EQ(elsewhere.count(FakeOnvifDevice::Op::Any), 0u);
}

// An IPv6 device is reached and written as in a URL: "[::1]:port".
TEST_F(Onvifscan, AnIpv6HostIsScannedAndShownInBrackets) {
  FakeOnvifDevice cam(0, true);
  // A port of 0 here means the device did not start listening.
  ASSERT_NE(cam.port(), 0);
  const std::string port = std::to_string(cam.port());
  // Bare and bracketed forms are both accepted and printed the same way.
  for (const char* host : {"::1", "[::1]"}) {
    const ScanResult r = scan({host, "-p", port, "--username", "u", "--password", "p"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Scanning host: [::1]:" + port +
                         "\n  - successful connection\n"
                         "  - stream MainStream - H264 (1920x1080): rtsp://127.0.0.1:8554/main\n"
                         "  - stream SubStream - MJPEG (640x360): rtsp://127.0.0.1:8554/sub\n")
        << host;
  }
}

TEST_F(Onvifscan, AnInterruptedPasswordPromptLeavesTheTerminalEchoing) {
  for (const int signal : {SIGINT, SIGTERM}) {
    kestrova_testing::TerminalProgram program({ONVIFSCAN_BIN, "bad host", "--username", "u"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for("Enter your password: ", 10000)) << program.output();
    // Echo is off while the password is being asked for.
    EXPECT_FALSE(program.echoes());
    if (signal == SIGINT) {
      // Typed as the terminal's interrupt character, so the terminal raises SIGINT itself.
      program.type("\x03");   // Ctrl-C
    } else {
      kill(program.pid(), SIGTERM);
    }
    // The expected status is 128 plus the signal number, for example 130 for SIGINT and 143 for
    // SIGTERM.
    EXPECT_EQ(program.wait(10000), 128 + signal) << program.output();
    // Echo is on again after the signal, though the program did not end normally.
    EXPECT_TRUE(program.echoes()) << signal;
  }
}

// A device that offers only Basic over plain HTTP never sees the password, however it was
// found; the line says why and how to get on.
TEST_F(Onvifscan, ABasicOnlyDeviceOverHttpGetsNoPasswordAndTheErrorSaysWhy) {
  FakeOnvifDevice cam;
  cam.setCredentials("admin", "S3cret!pw");
  cam.setAuth(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Auth::Basic);
  FakeDiscoveryResponder responder;
  const std::string port = std::to_string(cam.port());
  // The responder sends a Hello naming the device, so the device is found without answering a
  // probe.
  responder.addMessage(FakeDiscoveryResponder::hello("http://127.0.0.1:" + port + "/onvif/device_service"));
  setenv("KESTROVA_ONVIF_PROBE_TARGETS", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);
  const ScanResult r = scan({"-a", "-t", "1", "--username", "admin", "--password", "S3cret!pw"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\n127.0.0.1:" + port + "\nScanning host: 127.0.0.1:" + port +
                       "\n  - error: capabilities: The device offers only Basic authentication, which would send "
                       "the password unencrypted over HTTP; it was not sent. Turn on Digest authentication on "
                       "the device, or use HTTPS (port 443 or 8443) with a certificate this computer trusts.\n"),
            std::string::npos)
      << r.out;
  // The device is still asked for its capabilities, without credentials.
  EXPECT_GE(cam.count(FakeOnvifDevice::Op::Capabilities), 1u);
  // Every request reached the device with an empty Authorization header.
  for (const auto& req : cam.requests()) EXPECT_EQ(req.authorization, "");
}
