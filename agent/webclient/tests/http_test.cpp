// HTTP helpers against loopback peers: a plain fake web server, a TLS peer with its own
// certificate, and the single-instance lock across real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"

extern char** environ;

namespace {

using kestrova_testing::FakeWebServer;
using kestrova_testing::WebReply;
using kestrova_testing::WebRequest;
using Lines = std::vector<std::pair<int, std::string>>;

Lines warnings() {
  Lines out;
  for (const auto& l : ovra::OvraLog::instance().recent()) {
    if (l.first >= ovra::OVRA_LOG_WARN) out.push_back(l);
  }
  return out;
}

TEST(HttpScheme, OnlyHttpAndHttpsInAnyCaseCountAsAScheme) {
  const struct {
    std::string address;
    bool has;
  } cases[] = {
      {"http://h", true},        {"HTTPS://h", true},       {"hTtP://h/x", true},  {"https://", true},
      {"httpd-01.corp.example:8443", false},                {"https-gw:443", false},
      {"http:/h", false},        {"http", false},           {"httpx://h", false},  {"ftp://h", false},
      {"", false},               {" http://h", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasHttpScheme(c.address), c.has) << c.address;
    EXPECT_EQ(withHttpsScheme(c.address), c.has ? c.address : "https://" + c.address) << c.address;
  }
}

TEST(SplitUrl, Parts) {
  const struct {
    std::string url, scheme, port, host, path, query;
  } cases[] = {
      {"HTTPS://Web.Example.COM:8443/Api/Push?a=1&b=2", "https", "8443", "web.example.com", "/Api/Push", "a=1&b=2"},
      {"http://host", "http", "80", "host", "", ""},
      {"https://host/", "https", "443", "host", "/", ""},
      {"wss://host/ws", "wss", "80", "host", "/ws", ""},
      {"Host:8080/Path", "host:8080/path", "", "", "", ""},
      {"http://host?x=1", "http", "80", "host?x=1", "", ""},
      {"http://h/p?a=1?b=2", "http", "80", "h", "/p", "a=1?b=2"},
      {"https://host:/x", "https", "", "host", "/x", ""},
  };
  for (const auto& c : cases) {
    const UrlParts p = splitUrl(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.query, c.query) << c.url;
  }
}

class HttpTest : public testing::Test {
protected:
  void SetUp() override {
    setTlsOptions(TlsOptions{});
    ovra::OvraLog::instance().clearRecent();
    server.route("/ok", 200, R"({"ok":1})");
    server.route("/missing", 404, "not here");
    server.route("/busy", 503, "busy");
    auto redirect = [this](const std::string& to) {
      return [this, to](const WebRequest&) { return WebReply{302, "", server.url(to)}; };
    };
    server.route("/two", redirect("/two-b"));
    server.route("/two-b", redirect("/ok"));
    server.route("/three", redirect("/three-b"));
    server.route("/three-b", redirect("/three-c"));
    server.route("/three-c", redirect("/ok"));
    server.route("/echo", [](const WebRequest& r) { return WebReply{200, r.body, ""}; });
    server.route("/down", [this](const WebRequest&) { return WebReply{302, "", server.url("/ok")}; });
  }

  // A port with nobody listening.
  static std::string closedUrl() { return "http://127.0.0.1:1/x"; }

  FakeWebServer server;
};

TEST_F(HttpTest, GetReturnsBodyAndStatus) {
  const struct {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {server.url("/ok"), 200, R"({"ok":1})"},
      {server.url("/missing"), 404, "not here"},
      {server.url("/two"), 200, R"({"ok":1})"},      // two redirects are followed
      {server.url("/three"), -1, ""},                // a third is one too many
      {closedUrl(), -1, ""},
  };
  for (const auto& c : cases) {
    int status = 12345;
    const std::string body = httpGetJson(c.url, 5, &status);
    EXPECT_EQ(status, c.status) << c.url;
    if (c.status != -1) {
      EXPECT_EQ(body, c.body) << c.url;
    }
  }
  const auto sent = server.requests().front();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("charsets"), "utf-8");
  EXPECT_TRUE(warnings().empty());   // never logs

  // The whole transfer is bounded by the caller's time-out: the reply comes long after
  // it, so the ceiling leaves a busy machine room and still tells the two apart.
  server.route("/slow", [](const WebRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return WebReply{200, "late", ""};
  });
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  httpGetJson(server.url("/slow"), 1, &status);
  EXPECT_EQ(status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(HttpTest, PostTellsWhetherToSendAgain) {
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  const struct {
    std::string url;
    bool done;
    Lines logged;
  } cases[] = {
      {server.url("/ok"), true, {}},
      {server.url("/missing"), true, {{ovra::OVRA_LOG_WARN, "non-200 HTTP response received: 404"}}},
      {server.url("/busy"), false, {{ovra::OVRA_LOG_WARN, "503 HTTP response received. Retrying"}}},
      {closedUrl(), false, {{ovra::OVRA_LOG_WARN, "Curl error: Couldn't connect to server (7)"}}},
  };
  for (const auto& c : cases) {
    ovra::OvraLog::instance().clearRecent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpPostJson(handle, c.url, R"({"a":1})"), c.done) << c.url;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(warnings(), c.logged) << c.url;
    if (c.url == server.url("/busy")) {
      EXPECT_GE(took, std::chrono::milliseconds(500));
    }
  }
  EXPECT_TRUE(httpPostJson(nullptr, server.url("/ok"), "{}"));

  // The body and headers arrive as sent, and a redirect keeps the POST.
  server.route("/moved", [this](const WebRequest&) { return WebReply{302, "", server.url("/echo")}; });
  const size_t before = server.requests().size();
  EXPECT_TRUE(httpPostJson(handle, server.url("/moved"), R"({"b":2})"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  const auto& echo = requests.back();
  EXPECT_EQ(echo.path, "/echo");
  EXPECT_EQ(echo.method, "POST");
  EXPECT_EQ(echo.body, R"({"b":2})");
  EXPECT_EQ(echo.header("Content-Type"), "application/json");
  EXPECT_EQ(echo.header("Accept"), "application/json");
  EXPECT_EQ(echo.header("charsets"), "utf-8");
  curl_easy_cleanup(handle);
}

TEST(CurlCallbacks, CollectAndLog) {
  std::string collected;
  char part[] = "abc";
  EXPECT_EQ(curlWriteToString(part, 1, 3, &collected), 3u);
  EXPECT_EQ(curlWriteToString(part, 1, 2, &collected), 2u);
  EXPECT_EQ(collected, "abcab");
  // Collecting stops at the bound: the transfer ends instead of the body growing.
  std::string big(kMaxReplyBytes - 5, 'b');
  EXPECT_EQ(curlWriteToString(&big[0], 1, big.size(), &collected), big.size());
  EXPECT_EQ(curlWriteToString(part, 1, 1, &collected), 0u);
  EXPECT_EQ(collected.size(), kMaxReplyBytes);

  std::string chunk(999, 'x');
  ovra::OvraLog::instance().clearRecent();
  EXPECT_EQ(curlLogResponse(&chunk[0], 1, chunk.size(), nullptr), 999u);
  chunk.assign(1000, 'y');
  EXPECT_EQ(curlLogResponse(&chunk[0], 1, chunk.size(), nullptr), 1000u);
  std::string withNul("ok\0hidden", 9);
  EXPECT_EQ(curlLogResponse(&withNul[0], 1, withNul.size(), nullptr), 9u);
  const auto lines = ovra::OvraLog::instance().recent();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{ovra::OVRA_LOG_DEBUG, "Upload response: " + std::string(999, 'x')}));
  EXPECT_EQ(lines[1].second, "Upload response: ok");
}

// ---- TLS ------------------------------------------------------------------------------

TEST_F(HttpTest, TlsPeersAreVerified) {
  kestrova_testing::InstallTree tree;
  ASSERT_TRUE(server.start_tls()) << server.error();
  int status = 0;

  // Verification is on by default: a certificate nobody vouches for is refused.
  httpGetJson(server.tls_url("/ok"), 10, &status);
  EXPECT_EQ(status, -1);

  // Trusted through tls_ca_file, taken from the daemon configuration.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ntls_ca_file = " + server.ca_file() + "\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "");
  const DaemonConfig::Paths p = DaemonConfig::standardPaths();
  const DaemonConfig config(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
  ASSERT_TRUE(config.loaded);
  setTlsOptions(tlsOptionsFrom(config));
  EXPECT_EQ(httpGetJson(server.tls_url("/ok"), 10, &status), R"({"ok":1})");
  EXPECT_EQ(status, 200);
  // The host name must match the certificate as well.
  const std::string byName = "https://localhost:" + std::to_string(server.tls_port()) + "/ok";
  httpGetJson(byName, 10, &status);
  EXPECT_EQ(status, -1);
  // A redirect from https down to plain http is not followed.
  server.clear_requests();
  httpGetJson(server.tls_url("/down"), 10, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(server.count("/down"), 1u);
  EXPECT_EQ(server.count("/ok"), 0u);

  // tls_verify_peer = 0 connects, with a warning each time.
  setTlsOptions(TlsOptions{false, "", ""});
  ovra::OvraLog::instance().clearRecent();
  httpGetJson(server.tls_url("/ok"), 10, &status);
  EXPECT_EQ(status, 200);
  CURL* handle = curl_easy_init();
  EXPECT_TRUE(httpPostJson(handle, server.tls_url("/ok"), "{}"));
  curl_easy_cleanup(handle);
  const Lines expected(2, {ovra::OVRA_LOG_WARN,
                           "TLS certificate verification is off (tls_verify_peer = 0) for the connection to "
                           "127.0.0.1"});
  EXPECT_EQ(warnings(), expected);
  setTlsOptions(TlsOptions{});
}

// Every member of the group may write ovrad.conf: tls_ca_file names a CA only from a file
// no one but its owner (root or the running user) may write, opened as a regular file,
// never one the kernel makes up (a process's arguments in /proc belong to root when it
// runs a set-user-id program, yet its starter chose them); run as root, an ovrad.conf
// others may write names none at all, wherever it lies. Anything else is reported and the
// system store alone verifies the server.
TEST_F(HttpTest, AnExtraCaOthersMayWriteIsNotTrusted) {
  kestrova_testing::InstallTree tree;
  ASSERT_TRUE(server.start_tls()) << server.error();
  std::ifstream in(server.ca_file(), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(pem.empty());
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "");
  const bool root = geteuid() == 0;
  const kestrova_testing::TempDir rootsFolder(kestrova_testing::root_only_temp_base());
  ASSERT_EQ(chmod(rootsFolder.path().c_str(), 0755), 0);
  const std::string ca = tree.path("etc/kestrova/ca.pem");
  // A process whose arguments hold the CA, as the set-user-id program a member starts.
  pid_t holder = -1;
  const std::string argument = pem;
  char* const holderArgs[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 60; exit 0"),
                              const_cast<char*>(argument.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&holder, "/bin/sh", nullptr, nullptr, holderArgs, environ), 0);
  const char* const rootsRule = "run as root, a CA named in an ovrad.conf that other accounts may write is never trusted";
  const struct {
    const char* what;
    std::function<std::string()> make;
    const char* says;   // "" when the CA is used (not run as root)
    mode_t conf = 0664;  // of the ovrad.conf that names it: the group may write it, or root alone
  } cases[] = {
      {"its owner's alone, where only root may put files", [&] { return rootsFolder.write("ca.pem", pem); }, ""},
      {"its owner's alone, in a folder others may change",
       [&] { return tree.write_file("etc/kestrova/ca.pem", pem, 0644); }, ""},
      {"its owner's alone, in a folder others may change, named by root alone",
       [&] { return tree.write_file("etc/kestrova/ca.pem", pem, 0644); }, "", 0644},
      {"the group may write it", [&] { return tree.write_file("etc/kestrova/ca.pem", pem, 0664); },
       "it may be written by another account"},
      {"anyone may write it", [&] { return tree.write_file("etc/kestrova/ca.pem", pem, 0666); },
       "it may be written by another account"},
      {"a named pipe", [&] { return mkfifo(ca.c_str(), 0660) == 0 ? ca : ""; }, "it is not a regular file"},
      {"a link", [&] { return symlink(server.ca_file().c_str(), ca.c_str()) == 0 ? ca : ""; }, "it is a symbolic link"},
      {"a process's arguments", [&] { return "/proc/" + std::to_string(holder) + "/cmdline"; },
       "it is on a kernel file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string named = c.make();
    ASSERT_FALSE(named.empty());
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ntls_ca_file = " + named + "\n", c.conf);
    const DaemonConfig::Paths p = DaemonConfig::standardPaths();
    const DaemonConfig config(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
    ASSERT_TRUE(config.loaded);
    ovra::OvraLog::instance().clearRecent();
    const auto started = std::chrono::steady_clock::now();
    setTlsOptions(tlsOptionsFrom(config));   // as the link does for its heartbeats and requests
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string says = root && (c.conf & S_IWGRP) != 0 ? rootsRule : c.says;
    int status = 0;
    httpGetJson(server.tls_url("/ok"), 10, &status);
    EXPECT_EQ(status, says.empty() ? 200 : -1);
    const Lines said = warnings();
    if (says.empty()) {
      EXPECT_TRUE(said.empty());
    } else {
      ASSERT_FALSE(said.empty());
      EXPECT_EQ(said[0].second.rfind("tls_ca_file " + named + " is not used: " + says, 0), 0u) << said[0].second;
    }
    unlink(ca.c_str());
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  // Run as root, tls_verify_peer = 0 of an ovrad.conf others may write turns no check off
  // (the log says so); root's own ovrad.conf may.
  for (const mode_t conf : {mode_t(0664), mode_t(0644)}) {
    SCOPED_TRACE(conf == 0664 ? "the group may write ovrad.conf" : "root alone may write ovrad.conf");
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ntls_verify_peer = 0\n", conf);
    const DaemonConfig::Paths p = DaemonConfig::standardPaths();
    const DaemonConfig config(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
    ovra::OvraLog::instance().clearRecent();
    setTlsOptions(tlsOptionsFrom(config));
    const bool followed = !root || conf == 0644;
    EXPECT_EQ(tlsOptions().verify_peer, !followed);
    EXPECT_EQ(tlsOptionsFromFiles(p.configDir, p.defaultsFile).verify_peer, !followed);
    int status = 0;
    httpGetJson(server.tls_url("/ok"), 10, &status);
    EXPECT_EQ(status, followed ? 200 : -1);
    const Lines said = warnings();
    EXPECT_EQ(!said.empty() && said[0].second.rfind("tls_verify_peer = 0 is not followed: run as root", 0) == 0,
              !followed);
  }
  setTlsOptions(TlsOptions{});

  // A CA the person running a program names for the run may be any regular file.
  tree.write_file("etc/kestrova/ca.pem", pem, 0666);
  TlsOptions named;
  std::string why;
  ASSERT_TRUE(loadExtraCa(named, ca, nullptr, why)) << why;
  setTlsOptions(named);
  int status = 0;
  httpGetJson(server.tls_url("/ok"), 10, &status);
  EXPECT_EQ(status, 200);
  setTlsOptions(TlsOptions{});
}

// ---- single instance ------------------------------------------------------------------

// Run in a child process only: answers through the exit code.
TEST(SingleInstance, ChildProbe) {
  const char* exeDir = std::getenv("AGENT_TEST_PROBE_EXE_DIR");
  if (exeDir == nullptr) GTEST_SKIP() << "runs inside the single-instance test";
  ovrasupport::set_exe_dir_override(exeDir);
  std::_Exit(isSingleDaemonInstance() ? 10 : 11);
}

int probeInChild(const std::string& exeDir) {
  const std::string self = kestrova_testing::real_exe_dir() + "/agent_http_test";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("AGENT_TEST_PROBE_EXE_DIR=" + exeDir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SingleInstance.ChildProbe";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), &filter[0], nullptr};
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, OneProcessHoldsTheLock) {
  kestrova_testing::InstallTree tree;
  // Alone, another process is the single instance (and frees the lock when it exits).
  EXPECT_EQ(probeInChild(tree.bin_dir()), 10);
  // This process takes it; another one is then refused, this one keeps its answer.
  EXPECT_TRUE(isSingleDaemonInstance());
  EXPECT_TRUE(tree.exists("var/lib/kestrova/ovralink.lock"));
  EXPECT_EQ(probeInChild(tree.bin_dir()), 11);
  EXPECT_TRUE(isSingleDaemonInstance());
}

}  // namespace
