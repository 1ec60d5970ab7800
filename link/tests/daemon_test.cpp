// The real ovralink program, copied into a staged install tree, against a fake web server
// (the account endpoint on plain HTTP) and a fake TLS WebSocket server with a test CA:
// command line and exit codes, the whole request protocol end to end with a recording
// `systemctl` on PATH, reconnection, the single instance, refused certificates, and a
// soak of mixed requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fake_ws_server.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/rtsp_server.h"
#include "kestrova_testing/tcp.h"
#include "link_test_support.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/ovrasupport.h"
#include "ringvault/ringvault.h"
#include "store_fixture.h"

extern char** environ;

namespace {

using link_fixture::FakeWsServer;
using link_fixture::WsReceived;
using Clock = std::chrono::steady_clock;

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

std::string compact(const Json::Value& value) { return Json::FastWriter().write(value); }

// One plain HTTP GET on loopback; the whole answer.
std::string httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// An environment value that removes the variable.
const char* const kUnset = "\x01unset";

// A started program whose standard output and error go to a file.
class Process {
public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output)
      : output_(output) {
    // Everything is prepared before fork: the child of a threaded process only execs.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& kv : env) {
      if (kv.second == kUnset) {
        merged.erase(kv.first);
      } else {
        merged[kv.first] = kv.second;
      }
    }
    std::vector<std::string> envText;
    for (const auto& kv : merged) envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  std::string output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool waitForOutput(const std::string& text, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return output().find(text) != std::string::npos;
  }
  size_t count(const std::string& text) const {
    const std::string all = output();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The exit code, or -1 when the program was still running after the time-out.
  int wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(5000) < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Resident memory in KiB.
  long rssKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  std::string output_;
};

cv::Mat testImage(int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(40, 90, 200));
  cv::rectangle(image, cv::Rect(width / 4, height / 4, width / 2, height / 2), cv::Scalar(255, 255, 255), -1);
  return image;
}
std::vector<unsigned char> jpeg(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", image, bytes);
  return bytes;
}

class DaemonTest : public link_fixture::CertificatesTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    program_ = tree_.install_program("ovralink");
    webPort_ = kestrova_testing::free_tcp_port();
    // The fake systemctl records its arguments and fails "start"; pkexec runs the rest.
    const std::string record = tree_.path("systemctl.log");
    tree_.write_file("fakebin/systemctl",
                     "#!/bin/sh\necho \"$@\" >> '" + record + "'\n[ \"$1\" = start ] && exit 1\nexit 0\n", 0755);
    tree_.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    env_ = {{"PATH", tree_.path("fakebin") + ":" + std::string(std::getenv("PATH"))},
            {"KESTROVA_TEST_HOOK_CONNECT_DELAY_MS", "100"},
            {"KESTROVA_TEST_HOOK_RECONNECT_PAUSE_MS", "200"},
            {"KESTROVA_TEST_HOOK_ACCOUNT_RETRY_MS", "300"},
            {"KESTROVA_WEBSOCKETS_ENDPOINT", kUnset},
            {"https_proxy", kUnset}};
  }

  void writeConfig(std::map<std::string, std::string> keys) {
    std::map<std::string, std::string> all = {
        {"store_plates_location", tree_.path("var/lib/kestrova/plates")},
        {"store_video_location", tree_.path("var/lib/kestrova/video")},
        {"upload_address", web_.url("/push/")},
        {"company_id", "c1"},
        {"websockets_enabled", "1"},
        {"tls_ca_file", certs_->ca_file()},
        {"web_server_enabled", "1"},
        {"web_server_port", std::to_string(webPort_)},
        {"web_service_bind_address", "127.0.0.1"}};
    for (const auto& kv : keys) all[kv.first] = kv.second;
    link_fixture::writeDaemonConfig(tree_, all);
  }

  std::unique_ptr<Process> start(std::vector<std::string> args, const std::string& output,
                                 std::map<std::string, std::string> extraEnv = {}) {
    args.insert(args.begin(), program_);
    std::map<std::string, std::string> env = env_;
    for (const auto& kv : extraEnv) env[kv.first] = kv.second;
    return std::make_unique<Process>(args, env, tree_.path(output));
  }

  std::vector<std::string> systemctlCalls() {
    std::vector<std::string> calls;
    std::istringstream in(tree_.read_file("systemctl.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  kestrova_testing::InstallTree tree_;
  kestrova_testing::FakeWebServer web_;
  std::string program_;
  int webPort_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonTest, CommandLineAndStartUpFailuresExitWithOne) {
  writeConfig({});
  const struct {
    std::vector<std::string> args;
    const char* output;   // expected in the program's output
  } cases[] = {
      {{"--help"}, "Kestrova Link Daemon"},
      {{"--version"}, "4.1.14"},
      {{"--bogus"}, "--bogus"},
      {{"-f", "--config", tree_.path("etc/nowhere")}, "ovralink exiting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto process = start(c.args, "cli.out");
    EXPECT_EQ(process->wait(10000), 1);
    EXPECT_NE(process->output().find(c.output), std::string::npos) << process->output();
  }

  // Daemon mode logs to the file; without a company the WebSocket stays off, and an
  // invalid port leaves the HTTP API off.
  writeConfig({{"company_id", ""}, {"web_server_port", "70000"}});
  const std::string log = tree_.path("var/log/daemon.log");
  auto daemon = start({"--config", tree_.config_dir() + "/", "-l", log}, "daemon.out");
  const auto logHas = [&](const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (tree_.read_file("var/log/daemon.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(logHas("Websockets are disabled.  Skipping initialization."));
  EXPECT_TRUE(logHas("Running Kestrova Link daemon in daemon mode."));
  EXPECT_TRUE(logHas("web server not loading.  Invalid port supplied in config (70000)"));
  EXPECT_TRUE(logHas("Using configuration dir: " + tree_.config_dir() + "/"));
  EXPECT_EQ(daemon->wait(300), -1) << "the daemon keeps running";
  EXPECT_EQ(web_.count("/api/accountinfo"), 0u);
}

// Started by systemd as Type=notify, the link says it is ready only once its API serves
// (or when it is to run without one), and exits with 1 when the API cannot start (the
// port is taken, no room in the temporary folder for its private socket), so that
// systemd starts it again rather than calling it active.
TEST_F(DaemonTest, ReadyOnlyOnceTheApiServesAndExitsWhenItCannotStart) {
  const std::string socketPath = tree_.path("notify.sock");
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The next message within the time, or "".
  const auto message = [&](int timeoutMs) {
    pollfd p{notify, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::string();
    char buffer[256];
    const ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };

  // A port someone else holds.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof held;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&held), &length);
  const int takenPort = ntohs(held.sin_port);
  const std::string apiFailed = "web server could not be started on 127.0.0.1:" + std::to_string(takenPort) + ": ";

  // As root: a temporary folder without room for one more entry, in a mount namespace of
  // the link's own (the tree, when it lies there, bound back in from /tmp's old place).
  // A chroot whose / is no mount point cannot make its mounts private: there the case is
  // left out rather than run with mounts that would reach the host.
  const bool root = ::geteuid() == 0 &&
                    std::system("/usr/bin/unshare -m --propagation private /bin/true 2> /dev/null") == 0;
  if (::geteuid() == 0 && !root) std::cout << "no private mount namespace here: the full /tmp case is left out\n";
  const std::vector<std::string> fullTmp = {
      "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
      "mount --rbind /tmp /mnt && mount -t tmpfs -o nr_inodes=16,size=64k none /tmp || exit 90\n"
      "case $1 in /tmp/*) mkdir -p \"$1\" && mount --bind \"/mnt/${1#/tmp/}\" \"$1\" || exit 91 ;; esac\n"
      "i=0\n"
      "while touch /tmp/.fill$i 2> /dev/null; do i=$((i + 1)); [ $i -lt 64 ] || exit 92; done\n"
      "shift\n"
      "exec \"$@\"",
      "sh", tree_.root(), program_};
  const struct {
    const char* what;
    std::map<std::string, std::string> keys;
    bool ready;
    bool noRoom;
  } cases[] = {
      {"the port taken", {{"company_id", ""}, {"web_server_port", std::to_string(takenPort)}}, false, false},
      {"no room in /tmp", {{"company_id", ""}}, false, true},
      {"the API serving", {{"company_id", ""}}, true, false},
      {"no API asked for", {{"company_id", ""}, {"web_server_enabled", "0"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.noRoom && !root) continue;
    writeConfig(c.keys);
    std::vector<std::string> command = {"-f", "--config", tree_.config_dir() + "/"};
    const std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", socketPath}, {"TMPDIR", kUnset}};
    std::unique_ptr<Process> link;
    if (c.noRoom) {
      command.insert(command.begin(), fullTmp.begin(), fullTmp.end());
      std::map<std::string, std::string> all = env_;
      for (const auto& kv : env) all[kv.first] = kv.second;
      link = std::make_unique<Process>(command, all, tree_.path("notify.out"));
    } else {
      link = start(command, "notify.out", env);
    }
    if (!c.ready) {
      // Why it gave up is the unit's status text (what `systemctl status` shows while the
      // unit waits to be started again), taken before it exits; it never said ready.
      const std::string status = message(20000);
      EXPECT_EQ(status.rfind(c.noRoom ? "STATUS=Exited: " : "STATUS=Exited: " + apiFailed, 0), 0u) << status;
      if (c.noRoom) {
        EXPECT_NE(status.find("No space left on device"), std::string::npos) << status;
      } else {
        EXPECT_NE(status.find("Address already in use"), std::string::npos) << status;
      }
      EXPECT_EQ(message(20000), "BARRIER=1");
      EXPECT_EQ(link->wait(20000), 1) << link->output();
      EXPECT_NE(link->output().find(c.noRoom ? "cannot make a private folder: No space left on device"
                                             : "The local HTTP API could not be started.  Exiting."),
                std::string::npos)
          << link->output();
      EXPECT_EQ(message(0), "") << "a link without its API said more";
      continue;
    }
    EXPECT_EQ(message(20000), "READY=1") << link->output();
    // Ready means serving: the API answers at once.
    if (c.keys.count("web_server_enabled") == 0) {
      EXPECT_NE(httpGet(webPort_, "/testovraimg.gif").find("200 OK"), std::string::npos);
    }
    EXPECT_EQ(link->wait(0), -1) << "the link keeps running";
  }
  // Without its configuration it says so too (a warning in its log, no error).
  ASSERT_EQ(::unlink(tree_.path("etc/kestrova/ovrad.conf").c_str()), 0);
  auto unconfigured = start({"-f", "--config", tree_.config_dir() + "/"}, "notify.out",
                            {{"NOTIFY_SOCKET", socketPath}, {"TMPDIR", kUnset}});
  EXPECT_EQ(message(20000), "STATUS=Exited: Unable to find agent configuration file: " + tree_.config_dir() +
                                "/ovrad.conf");
  EXPECT_EQ(message(20000), "BARRIER=1");
  EXPECT_EQ(unconfigured->wait(20000), 1) << unconfigured->output();
  ::close(taken);
  ::close(notify);
}

// In daemon mode the link logs to its file; why it cannot start goes to standard error
// as well, once (the journal, which `systemctl status` shows), with the journal's priority
// where standard error is the journal's stream.
TEST_F(DaemonTest, DaemonModeSaysWhyItCannotStartOnStandardErrorToo) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof held;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&held), &length);
  const std::string port = std::to_string(ntohs(held.sin_port));
  const std::string apiFailed = "web server could not be started on 127.0.0.1:" + port + ": ";
  const std::string noConfig =
      "Unable to find agent configuration file: " + tree_.config_dir() + "/ovrad.conf";
  const struct {
    const char* what;
    bool config;
    bool journal;
    std::string said;     // on standard error, once
    std::string logged;   // in the log file
  } cases[] = {
      {"the port taken", true, false, "error: " + apiFailed, apiFailed},
      {"the port taken, standard error the journal", true, true, "<3>" + apiFailed, apiFailed},
      {"no agent configuration", false, false, "warning: " + noConfig + "\n", noConfig + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.config) {
      writeConfig({{"company_id", ""}, {"web_server_port", port}});
    } else {
      ::unlink(tree_.path("etc/kestrova/ovrad.conf").c_str());
    }
    const std::string log = tree_.path("var/log/start.log");
    ::unlink(log.c_str());
    tree_.write_file("start.out", "");
    std::map<std::string, std::string> env;
    struct stat out {};
    ASSERT_EQ(::stat(tree_.path("start.out").c_str(), &out), 0);
    env["JOURNAL_STREAM"] = c.journal ? std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino) : kUnset;
    auto link = start({"--config", tree_.config_dir() + "/", "-l", log}, "start.out", env);
    EXPECT_EQ(link->wait(20000), 1) << link->output();
    EXPECT_EQ(link->count(c.said), 1u) << link->output();
    EXPECT_NE(tree_.read_file("var/log/start.log").find(c.logged), std::string::npos);
  }
  ::close(taken);

  // A store the service cannot see (it has a /tmp of its own) is said at start, there too.
  writeConfig({{"company_id", ""}, {"store_plates_location", "/tmp/kestrova-plates"}});
  auto running = start({"--config", tree_.config_dir() + "/", "-l", tree_.path("var/log/start.log")}, "start.out",
                       {{"JOURNAL_STREAM", kUnset}});
  EXPECT_TRUE(running->waitForOutput(
      "warning: store_plates_location /tmp/kestrova-plates is in a system temporary folder, which the link's "
      "service does not share",
      20000))
      << running->output();
  EXPECT_EQ(running->wait(0), -1) << "the link keeps running";
}

TEST_F(DaemonTest, AnswersEveryRequestTypeRestartsTheAgentAndReconnects) {
  FakeWsServer ws(certs_->cert_file(), certs_->key_file());
  ASSERT_TRUE(ws.ok());
  kestrova_testing::RtspServer rtsp;   // 640x480 H.264
  ASSERT_TRUE(rtsp.start());
  int accountRequests = 0;
  web_.route("/api/accountinfo", [&](const kestrova_testing::WebRequest&) {
    kestrova_testing::WebReply reply;
    if (++accountRequests == 1) {
      reply.status = 500;
      reply.body = R"({"error":"busy"})";
    } else {
      reply.body = R"({"company_id":"c1","websockets_url":")" + ws.url() + "\"}";
    }
    return reply;
  });
  writeConfig({});
  tree_.write_file("etc/kestrova/stream.d/cam1.conf", "stream = rtsp://cam1/live\r\ncamera_id = 3\r\n");
  const std::vector<unsigned char> plate = jpeg(testImage(640, 480));
  const std::vector<unsigned char> clip = {'m', 'p', '4', 0, 1, 2, 3};
  {
    RingVault plates(tree_.path("var/lib/kestrova/plates"), 1, false);
    ASSERT_TRUE(plates.write_blob_at("plate-1", plate, "{}", 1000));
    RingVault video(tree_.path("var/lib/kestrova/video"), 1, false);
    link_fixture::ClipItem item{"agentX-3-6000", 3, 5000, 6001};
    ASSERT_TRUE(video.write_blob_at(item.key, clip, link_fixture::clipMeta(item, clip.size()), item.time));
  }
  const std::vector<unsigned char> sample = jpeg(testImage(320, 240));
  tree_.write_file("var/lib/kestrova/samples/3.jpg", std::string(sample.begin(), sample.end()));
  tree_.write_file("var/lib/kestrova/kestrova_system_status.json", R"({"data_type":"heartbeat"})");
  std::string agentLog;
  for (int i = 1; i <= 30; ++i) agentLog += "agent line " + std::to_string(i) + "\r\n";
  tree_.write_file("var/log/ovra.log", agentLog);

  // No trailing slash: the daemon adds it.
  auto daemon = start({"-f", "--config", tree_.config_dir()}, "ovralink.out");
  ASSERT_TRUE(ws.waitForConnections(1, 30000)) << daemon->output();
  EXPECT_NE(daemon->output().find("Using configuration dir: " + tree_.config_dir() + "/"), std::string::npos);
  EXPECT_EQ(daemon->count("Failed requesting connection info from web server " + web_.url("/") + ": "), 1u);
  EXPECT_NE(daemon->output().find("Received endpoint address " + ws.url()), std::string::npos);
  EXPECT_NE(daemon->output().find("Running Kestrova Link daemon in the foreground."), std::string::npos);

  WsReceived received;
  ASSERT_TRUE(ws.next(received, 10000));
  const Json::Value registration = parse(received.payload);
  EXPECT_EQ(registration["type"], "register");
  EXPECT_EQ(registration["company_id"], "c1");
  EXPECT_EQ(received.opcode, 2);

  Json::Value document;
  // Requests with their transaction ids; messages without one get no id back.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"img", R"({"type":"image_download","uuid":"plate-1"})"},
      {"crop", R"({"type":"image_download","uuid":"plate-1","size":{"x":-10,"y":5,"width":100,"height":50}})"},
      {"sample", R"({"type":"image_download","camera_id":3})"},
      {"nosample", R"({"type":"image_download","camera_id":4})"},
      {"meta", R"({"type":"video_meta","camera_id":3,"agent_id":"agentX","start_time":0,"end_time":99999})"},
      {"clip", R"({"type":"video_download","uuid":"agentX-3-6000"})"},
      {"missing", R"({"type":"video_download","uuid":"agentX-3"})"},
      {"info", R"({"type":"config_info"})"},
      {"status", R"({"type":"agent_status"})"},
      {"stop", R"({"type":"config_agent_operation","agent_op":"stop"})"},
      {"start", R"({"type":"config_agent_operation","agent_op":"start"})"},
      {"bad-op", R"({"type":"config_agent_operation","agent_op":"Restart"})"},
      {"camera", R"({"type":"config_camera_test","stream_url":")" + rtsp.url() + R"("})"},
      {"camera-thumb", R"({"type":"config_camera_test","max_width":320,"gstreamer_format":"rtsph264","stream_url":")" +
                           rtsp.url() + R"("})"},
      {"camera-refused", R"({"type":"config_camera_test","stream_url":"rtsp://127.0.0.1:)" +
                             std::to_string(kestrova_testing::free_tcp_port()) + R"(/none"})"},
      {"kind", R"({"type":"image_download","camera_id":"3"})"},
  };
  for (const auto& r : requests) {
    Json::Value request = parse(r.second);
    request["direction"] = "request";
    request["transaction_id"] = r.first;
    ASSERT_TRUE(ws.send(compact(request)));
  }
  // Not answered: a response, a message without direction, text that is not JSON.
  ASSERT_TRUE(ws.send(R"({"type":"config_info","direction":"response","transaction_id":"x1"})"));
  ASSERT_TRUE(ws.send(R"({"type":"config_info","transaction_id":"x2"})"));
  ASSERT_TRUE(ws.send("{not json"));
  ASSERT_TRUE(ws.send(R"({"type":"debug_sleep_test","direction":"request","sleep_delay_ms":10})"));
  ASSERT_TRUE(ws.send(R"({"type":"make_coffee","direction":"request","transaction_id":"u"})"));

  std::map<std::string, Json::Value> replies;
  std::vector<std::string> fixed;
  const size_t expected = requests.size() + 2;
  while (replies.size() + fixed.size() < expected) {
    ASSERT_TRUE(ws.next(received, 40000)) << "replies so far: " << replies.size() + fixed.size();
    EXPECT_EQ(received.opcode, 2);
    if (received.payload.front() == '{' && received.payload.back() == '}') {
      fixed.push_back(received.payload);
      continue;
    }
    const Json::Value reply = parse(received.payload);
    EXPECT_EQ(reply["direction"], "response");
    replies[reply["transaction_id"].asString()] = reply;
  }
  std::sort(fixed.begin(), fixed.end());
  EXPECT_EQ(fixed, (std::vector<std::string>{"{\"error\": \"Unknown request type\"}",
                                             "{\"success\": \"Sleep Complete!\"}"}));
  const auto image = [](const Json::Value& reply) {
    std::vector<unsigned char> bytes;
    ovrasupport::base64_decode(reply["image"].asString(), bytes);
    return ovrasupport::FastJpegDecoder().decode(bytes, true);
  };
  EXPECT_EQ(replies["img"]["response_code"], "FOUND");
  EXPECT_EQ(image(replies["img"]).size(), cv::Size(640, 480));
  EXPECT_EQ(image(replies["crop"]).size(), cv::Size(90, 50));
  EXPECT_EQ(image(replies["sample"]).size(), cv::Size(320, 240));
  EXPECT_EQ(replies["nosample"]["response_code"], "NOT_FOUND");
  ASSERT_EQ(replies["meta"]["video_clips"].size(), 1u);
  EXPECT_EQ(replies["meta"]["video_clips"][0]["uuid"], "agentX-3-6000");
  EXPECT_EQ(replies["meta"]["video_clips"][0].size(), 14u);
  EXPECT_EQ(replies["clip"]["video"], ovrasupport::base64_encode(clip.data(), clip.size()));
  EXPECT_EQ(replies["missing"]["response_code"], "NOT_FOUND");
  EXPECT_TRUE(replies["info"]["config"]["stream.d"].isMember("cam1.conf"));
  EXPECT_EQ(replies["status"]["agent_status"]["ovrad_active"], true);
  EXPECT_EQ(replies["status"]["agent_log"].asString().substr(0, 14), "agent line 11\n");
  EXPECT_EQ(replies["stop"]["success"], true);
  EXPECT_EQ(replies["start"]["success"], false);   // the fake systemctl fails "start"
  EXPECT_EQ(replies["bad-op"]["success"], false);
  EXPECT_EQ(replies["camera"]["success"], true) << replies["camera"]["log"];
  EXPECT_EQ(replies["camera"]["width"], 640);
  EXPECT_EQ(replies["camera"]["height"], 480);
  EXPECT_EQ(replies["camera"]["thumb_width"], 640);
  EXPECT_EQ(image(replies["camera"]).size(), cv::Size(640, 480));
  EXPECT_EQ(replies["camera-thumb"]["success"], true) << replies["camera-thumb"]["log"];
  EXPECT_EQ(replies["camera-thumb"]["thumb_width"], 320);
  EXPECT_EQ(replies["camera-thumb"]["thumb_height"], 240);
  EXPECT_EQ(image(replies["camera-thumb"]).size(), cv::Size(320, 240));
  EXPECT_EQ(replies["camera-refused"]["success"], false);
  EXPECT_FALSE(replies["camera-refused"].isMember("image"));
  EXPECT_FALSE(replies["camera-refused"]["log"].asString().empty());
  EXPECT_TRUE(replies["kind"]["error"].isString());
  document = replies["info"]["config"];
  // Two workers ran the two operations, in either order.
  std::vector<std::string> calls = systemctlCalls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"start kestrova-agent.service",
                                             "stop kestrova-agent.service"}));

  // A push adding a camera, then a mask for it: both written, each followed by a restart.
  document["stream.d"]["cam2.conf"] = parse(R"([{"name":"stream","value":"rtsp://cam2/live"}])");
  Json::Value push;
  push["type"] = "config_push";
  push["direction"] = "request";
  push["transaction_id"] = 77;
  push["config"] = document;
  ASSERT_TRUE(ws.send(compact(push)));
  ASSERT_TRUE(ws.next(received, 20000));
  Json::Value reply = parse(received.payload);
  EXPECT_EQ(reply["transaction_id"], "77");
  EXPECT_FALSE(reply.isMember("error")) << reply;
  EXPECT_NE(tree_.read_file("etc/kestrova/stream.d/cam2.conf").find("camera_id = "), std::string::npos);

  std::vector<unsigned char> png;
  cv::imencode(".png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(255)), png);
  Json::Value mask;
  mask["type"] = "config_save_mask";
  mask["direction"] = "request";
  mask["transaction_id"] = "m";
  mask["stream_file"] = "cam2.conf";
  mask["mask_image"] = ovrasupport::base64_encode(png.data(), png.size());
  ASSERT_TRUE(ws.send(compact(mask)));
  ASSERT_TRUE(ws.next(received, 20000));
  reply = parse(received.payload);
  EXPECT_EQ(reply["transaction_id"], "m");
  EXPECT_FALSE(reply.isMember("error")) << reply;
  EXPECT_EQ(tree_.read_file("var/lib/kestrova/masks/cam2.conf.png"), std::string(png.begin(), png.end()));
  EXPECT_NE(tree_.read_file("etc/kestrova/stream.d/cam2.conf").find("detection_mask_image = "),
            std::string::npos);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (systemctlCalls().size() < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  calls = systemctlCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], "restart kestrova-agent.service");
  EXPECT_EQ(calls[3], "restart kestrova-agent.service");

  // The HTTP API serves meanwhile.
  EXPECT_NE(httpGet(webPort_, "/gps/get").find("\r\n\r\n{}"), std::string::npos);

  // A second instance refuses to run.
  auto second = start({"-f", "--config", tree_.config_dir()}, "second.out");
  EXPECT_EQ(second->wait(15000), 1);
  EXPECT_NE(second->output().find("Another instance of ovralink is already running.  Exiting."),
            std::string::npos);
  EXPECT_NE(second->output().find("ovralink exiting."), std::string::npos);

  // The server ends the connection; the agent comes back with a new one.
  ws.close(1000);
  ASSERT_TRUE(ws.waitForConnections(2, 30000)) << daemon->output();
  do {
    ASSERT_TRUE(ws.next(received, 10000));
  } while (received.connection != 2);
  EXPECT_EQ(parse(received.payload)["type"], "register");
  EXPECT_EQ(accountRequests, 2) << "the address is asked for once per process";
  EXPECT_EQ(daemon->count("Creating Websockets object"), 2u);
  EXPECT_EQ(daemon->wait(100), -1) << "still running";
}

TEST_F(DaemonTest, UntrustedServerCertificateIsRefused) {
  FakeWsServer ws(certs_->cert_file(), certs_->key_file());
  ASSERT_TRUE(ws.ok());
  writeConfig({{"tls_ca_file", ""}, {"web_server_enabled", "0"}});
  // A fixed endpoint: the account endpoint is not asked.
  auto daemon = start({"-f"}, "untrusted.out", {{"KESTROVA_WEBSOCKETS_ENDPOINT", ws.url()}});
  ASSERT_TRUE(daemon->waitForOutput("Connection failed", 30000)) << daemon->output();
  // It keeps trying, and is refused each time.
  ASSERT_TRUE(daemon->waitForOutput("Creating Websockets object", 1000));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (daemon->count("Connection failed") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(daemon->count("Connection failed"), 2u);
  EXPECT_EQ(ws.connections(), 0);
  EXPECT_GE(ws.failedHandshakes(), 1);
  EXPECT_EQ(web_.count("/api/accountinfo"), 0u);
}

// The server's texts reach the console and the log file without the control characters a
// terminal would act on, and the WebSocket address only with its secrets masked, in the
// link's own lines and in those of the WebSocket library.
TEST_F(DaemonTest, ServerTextIsFilteredAndAddressSecretsMaskedInConsoleAndLog) {
  // Nothing listens there: every connection attempt fails.
  const int refused = kestrova_testing::free_tcp_port();
  const std::string url = "wss://127.0.0.1:" + std::to_string(refused) + "/ws?token=SECRET-TOKEN&pwd=PASSWORD-X";
  int asked = 0;
  web_.route("/api/accountinfo", [&](const kestrova_testing::WebRequest&) {
    kestrova_testing::WebReply reply;
    if (++asked <= 2) {
      reply.status = 400;
      reply.body = R"({"error":"\u001b]0;PWNED\u0007\u001b[2J\u009b\u0000 after"})";
    } else {
      reply.body = R"({"company_id":"c1","websockets_url":")" + url + "\"}";
    }
    return reply;
  });
  writeConfig({{"web_server_enabled", "0"}});
  const std::string logFile = tree_.path("var/log/ovralink.log");
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "log file");
    asked = 0;
    auto daemon = console ? start({"-f"}, "console.out") : start({"-l", logFile}, "daemon.out");
    const auto text = [&] { return console ? daemon->output() : tree_.read_file("var/log/ovralink.log"); };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      const std::string all = text();
      size_t failures = 0;
      for (size_t at = all.find("Connection failed"); at != std::string::npos; at = all.find("Connection failed", at + 1))
        ++failures;
      if (failures >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    daemon->stop();
    const std::string all = text();
    ASSERT_NE(all.find("Connection failed"), std::string::npos) << all;

    // The refusal text shows, without what would act on the terminal.
    EXPECT_NE(all.find("Server responded with error: ]0;PWNED[2J after"), std::string::npos) << all;
    for (const std::string& control : {std::string("\x1b"), std::string("\x07"), std::string("\xc2\x9b"),
                                      std::string(1, '\0')}) {
      EXPECT_EQ(all.find(control), std::string::npos) << "control character in the output";
    }
    // The address's secrets never show, wherever it is logged.
    EXPECT_EQ(all.find("SECRET-TOKEN"), std::string::npos) << all;
    EXPECT_EQ(all.find("PASSWORD-X"), std::string::npos) << all;
    const std::string masked = "127.0.0.1:" + std::to_string(refused) + "/ws?token=***&pwd=***";
    for (const std::string line : {"Received endpoint address ", "Attempting Websockets connection to "}) {
      EXPECT_NE(all.find(line + "wss://" + masked), std::string::npos) << line;
    }
    // No attempt was ever called established.
    EXPECT_EQ(all.find("Established connection to: "), std::string::npos) << all;
    // The library's own line about the failed connection names the resource, masked.
    EXPECT_NE(all.find("[fail] WebSocket Connection Unknown - \"\" /ws?token=***&pwd=*** "), std::string::npos)
        << all;
  }
}

TEST_F(DaemonTest, SoakOfMixedRequestsLosesNothing) {
  FakeWsServer ws(certs_->cert_file(), certs_->key_file());
  ASSERT_TRUE(ws.ok());
  writeConfig({{"web_server_enabled", "0"}});
  {
    RingVault plates(tree_.path("var/lib/kestrova/plates"), 1, false);
    ASSERT_TRUE(plates.write_blob_at("plate-1", jpeg(testImage(160, 120)), "{}", 1000));
    RingVault video(tree_.path("var/lib/kestrova/video"), 1, false);
    link_fixture::ClipItem item{"agentX-3-6000", 3, 5000, 6001};
    const std::vector<unsigned char> clip(3000, 7);
    ASSERT_TRUE(video.write_blob_at(item.key, clip, link_fixture::clipMeta(item, clip.size()), item.time));
  }
  tree_.write_file("var/lib/kestrova/kestrova_system_status.json", R"({"data_type":"heartbeat"})");
  auto daemon = start({"-f"}, "soak.out", {{"KESTROVA_WEBSOCKETS_ENDPOINT", ws.url()}});
  ASSERT_TRUE(ws.waitForConnections(1, 30000)) << daemon->output();
  WsReceived received;
  ASSERT_TRUE(ws.next(received, 10000));   // register

  const char* kinds[] = {
      R"("type":"image_download","uuid":"plate-1","size":{"x":10,"y":10,"width":80,"height":60})",
      R"("type":"video_meta","camera_id":3,"agent_id":"agentX","start_time":0,"end_time":99999)",
      R"("type":"video_download","uuid":"agentX-3-6000")",
      R"("type":"agent_status")",
      R"("type":"image_download","uuid":"absent")",
      R"("type":"video_meta","camera_id":"3","agent_id":"agentX")",
  };
  const int kinds_count = sizeof(kinds) / sizeof(kinds[0]);
  const auto round = [&](int first, int count, int timeoutMs) {
    for (int i = first; i < first + count; ++i) {
      if (!ws.send(std::string("{\"direction\":\"request\",\"transaction_id\":") + std::to_string(i) +
                   "," + kinds[i % kinds_count] + "}")) {
        return false;
      }
    }
    std::set<int> seen;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (static_cast<int>(seen.size()) < count && Clock::now() < deadline) {
      WsReceived reply;
      if (!ws.next(reply, 1000)) continue;
      const Json::Value parsed = parse(reply.payload);
      const int id = std::atoi(parsed["transaction_id"].asCString());
      EXPECT_TRUE(id >= first && id < first + count) << reply.payload.substr(0, 200);
      seen.insert(id);
    }
    return static_cast<int>(seen.size()) == count;
  };
  ASSERT_TRUE(round(0, 2000, 60000));
  const long before = daemon->rssKb();
  const auto start = Clock::now();
  ASSERT_TRUE(round(2000, 10000, 120000));
  const long after = daemon->rssKb();
  std::cout << "10000 requests in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms; resident " << before << " KiB -> " << after << " KiB" << std::endl;
  EXPECT_EQ(daemon->wait(10), -1) << "still running";
  EXPECT_LT(after - before, 8 * 1024) << "resident memory grew";
  EXPECT_EQ(ws.connections(), 1);
}

}  // namespace

namespace {

// A web server that asks for clips and reads nothing of what the link sends: the replies
// wait in the link, bounded, and a clip is read and encoded only once there is room for
// it, so what the link holds meanwhile stays within about 100 MB of its idle size.
TEST_F(DaemonTest, AServerThatReadsNothingCostsTheLinkBoundedMemory) {
  FakeWsServer ws(certs_->cert_file(), certs_->key_file());
  ASSERT_TRUE(ws.ok());
  link_fixture::PausableRelay relay(ws.port());
  ASSERT_GT(relay.port(), 0);
  writeConfig({{"web_server_enabled", "0"}});
  // A clip as large as what may wait to be sent (its reply, as Base64, is 43 MB).
  const size_t clipBytes = 32u << 20;
  {
    RingVault video(tree_.path("var/lib/kestrova/video"), 1, false);
    std::vector<unsigned char> clip(clipBytes);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    ASSERT_TRUE(video.write_blob_at("big-clip", clip, "{}", 1000));
  }
  auto daemon = start({"-f"}, "unread.out",
                      {{"KESTROVA_WEBSOCKETS_ENDPOINT", "wss://127.0.0.1:" + std::to_string(relay.port()) + "/"}});
  ASSERT_TRUE(ws.waitForConnections(1, 30000)) << daemon->output();
  WsReceived received;
  ASSERT_TRUE(ws.next(received, 10000));   // register
  const long idle = daemon->rssKb();

  // From now on the server takes nothing, and asks for the clip 40 times.
  relay.pauseClient(true);
  const int requests = 40;
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(ws.send(R"({"type":"video_download","direction":"request","uuid":"big-clip","transaction_id":)" +
                        std::to_string(i) + "}"));
  }
  long peak = idle;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (daemon->count("Sending message of length") < static_cast<size_t>(requests) && Clock::now() < deadline) {
    peak = std::max(peak, daemon->rssKb());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(daemon->count("Sending message of length"), static_cast<size_t>(requests)) << "every request answered";
  std::cout << "resident " << idle / 1024 << " MB idle, " << peak / 1024 << " MB at the highest" << std::endl;
  // Each worker that got room held its clip, the reply's text, a copy in the reply object,
  // the written reply and its masked frame: about 250 MB above idle here.
  EXPECT_LT(peak - idle, 110 * 1024);
  EXPECT_EQ(daemon->wait(10), -1) << "still running";
}

}  // namespace

namespace {

// The listening sockets of a process, from its descriptors and the kernel's tables: TCP
// ports (IPv4 and IPv6) and Unix-domain socket names ("@..." for abstract ones).
struct Listeners {
  std::set<int> tcpPorts;
  std::vector<std::string> unixNames;
};

Listeners listenersOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    char target[256];
    const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  Listeners found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) {
        found.tcpPorts.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  std::ifstream unixTable("/proc/net/unix");
  std::string line;
  std::getline(unixTable, line);
  while (std::getline(unixTable, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
    // Flags 00010000: the socket listens.
    if (flags == "00010000" && inodes.count(inode) != 0) found.unixNames.push_back(name);
  }
  return found;
}

// Nothing a local account opens may hold what the gate needs: the API is the process's one
// TCP listener, and the server behind the gate is reached through a socket no other
// account can connect to. As a local user would try it: idle connections to every other
// port the link listens on, while probes go through the gate.
TEST_F(DaemonTest, NoOtherAccountCanReachOrHoldTheServerBehindTheGate) {
  writeConfig({{"websockets_enabled", "0"}});
  auto daemon = start({"-f"}, "private.out");
  ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", webPort_, 30000)) << daemon->output();
  ASSERT_EQ(kestrova_testing::http_exchange("127.0.0.1", webPort_, "GET /gps/get HTTP/1.1\r\n\r\n", 10000).status, 200);

  const Listeners listeners = listenersOf(daemon->pid());
  EXPECT_EQ(listeners.tcpPorts, std::set<int>{webPort_}) << "TCP ports the link listens on";
  for (const std::string& name : listeners.unixNames) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty() || name[0] == '@') << "an abstract socket has no permissions";
    // Its folder is the link's account's alone.
    struct stat folder {};
    ASSERT_EQ(lstat(std::filesystem::path(name).parent_path().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, geteuid());
    EXPECT_EQ(folder.st_mode & 077, 0u);
    // Other accounts, in the link's group or not, cannot connect to it.
    if (geteuid() == 0) {
      for (const kestrova_testing::Account* account : {&kestrova_testing::kDesktop, &kestrova_testing::kOutsider}) {
        const int outcome = kestrova_testing::runAs(*account, 007, [&] {
          const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
          return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : errno == EACCES ? 0 : 2;
        });
        EXPECT_EQ(outcome, 0) << account->name;
      }
    }
  }

  // Sixteen idle connections to every other TCP port of the link (a local user can open
  // them), then twelve requests through the gate: each is answered at once.
  std::vector<int> idle;
  for (int port : listeners.tcpPorts) {
    if (port == webPort_) continue;
    for (int i = 0; i < 16; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) idle.push_back(fd);
    }
  }
  int answered = 0;
  long long slowest = 0;
  for (int i = 0; i < 12; ++i) {
    const kestrova_testing::HttpExchange probe =
        kestrova_testing::http_exchange("127.0.0.1", webPort_, "GET /gps/get HTTP/1.1\r\n\r\n", 5000);
    answered += probe.status == 200;
    slowest = std::max(slowest, probe.took_ms);
  }
  for (int fd : idle) close(fd);
  EXPECT_EQ(answered, 12) << "slowest probe " << slowest << " ms";
}

// Requests for keys that are not stored, a hundred a second from one address, leave the
// API to the rest of the network: a client at another address is answered within a
// second while the flood goes on.
TEST_F(DaemonTest, AFloodOfMissingKeysFromOneAddressLeavesOtherAddressesServed) {
  writeConfig({{"websockets_enabled", "0"}});
  {
    RingVault plates(tree_.path("var/lib/kestrova/plates"), 1, false);
    ASSERT_TRUE(plates.write_blob_at("plate-1", jpeg(testImage(640, 480)), "{}", 1000));
    RingVault(tree_.path("var/lib/kestrova/video"), 1, false);
  }
  auto daemon = start({"-f"}, "flood.out");
  ASSERT_TRUE(kestrova_testing::wait_for_tcp("127.0.0.1", webPort_, 30000)) << daemon->output();

  // The flood: a new request every 10 ms from 127.0.0.1, each connection closed once answered.
  auto flood = std::make_unique<kestrova_testing::HttpFlood>(
      webPort_, [](int n) { return "GET /img/missing-" + std::to_string(n) + ".jpg HTTP/1.1\r\nHost: x\r\n\r\n"; },
      10);
  // The probes from another address, once the flood has run for two seconds.
  while (flood->sent() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<long long> waits;
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    const kestrova_testing::HttpExchange probe = kestrova_testing::http_exchange(
        "127.0.0.2", webPort_, "GET /img/plate-1.jpg HTTP/1.1\r\nHost: x\r\n\r\n", 15000);
    answered += probe.status == 200;
    waits.push_back(probe.took_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const int sent = flood->sent();
  flood.reset();
  std::cout << sent << " requests for missing keys; the other address's waits (ms):";
  for (long long w : waits) std::cout << " " << w;
  std::cout << std::endl;
  EXPECT_EQ(answered, 8);
  // Answered within a second on an idle machine; the ceiling leaves room for a busy one
  // (the flood kept every probe waiting ten seconds, then refused it).
  EXPECT_LT(*std::max_element(waits.begin(), waits.end()), 3000);
  EXPECT_EQ(daemon->wait(10), -1) << "still running";
}

}  // namespace
