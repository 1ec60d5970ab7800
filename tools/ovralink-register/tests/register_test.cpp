// ovralink-register as a user runs it: a copy in a staged install tree, a fake web
// server on 127.0.0.1 (plain and TLS with a test CA), and fake systemctl and pkexec
// programs on PATH that record the service commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/json.h>

#include "agent/webclient/password_cipher.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/linkage.h"
#include "kestrova_testing/ovrad_conf_cases.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "registration_address.h"

namespace {

using kestrova_testing::FakeWebServer;
using kestrova_testing::ProgramRun;
using kestrova_testing::WebReply;
using kestrova_testing::WebRequest;

constexpr int kRunMs = 60000;

std::string formBody(const std::string& user, const std::string& password, const std::string& base) {
  return kestrova_testing::registration_form(user, encryptPassword(password), base);
}

// Every run of white space as one blank.
std::string collapseSpaces(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space) {
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// Standard output of a successful run.
std::string successOut(const std::string&, const char* heartbeat = "succeeded") {
  return std::string("Registration successful.\nSend heartbeat ") + heartbeat + "\nRestarting services...\n";
}
const char* kCamera = "stream = rtsp://user:pass@10.1.2.3/live\r\ncamera_id = 7\r\nprewarp = x\r\n";

// Runs as nobody when the test runs as root, so folder permissions hold.
std::vector<std::string> asUnprivileged(std::vector<std::string> args) {
  if (geteuid() == 0) args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return args;
}

class RegisterTool : public testing::Test {
protected:
  void SetUp() override {
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    tree.write_file("etc/kestrova/stream.d/cam1.conf", kCamera);
    tool = tree.install_program("ovralink-register");
    // Service commands land in a record instead of reaching systemd. A state read finds
    // every unit installed and running, but those named in missing-units/.
    tree.write_file("fakebin/systemctl",
                    "#!/bin/sh\n"
                    "if [ \"$1\" = show ]; then\n"
                    "  for unit; do :; done\n"
                    "  if [ -e '" + tree.path("missing-units") + "/'\"$unit\" ]; then\n"
                    "    printf 'LoadState=not-found\\nActiveState=inactive\\n'\n"
                    "  else\n"
                    "    printf 'LoadState=loaded\\nActiveState=active\\n'\n"
                    "  fi\n"
                    "  exit 0\n"
                    "fi\n"
                    "printf '%s\\n' \"$*\" >> '" + tree.path("systemctl.record") +
                        "'\nexit $(cat '" + tree.path("systemctl.status") + "' 2>/dev/null || echo 0)\n",
                    0755);
    tree.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    setenv("PATH", (tree.path("fakebin") + ":" + saved_path).c_str(), 1);
    // A heartbeat answer the tool must not print.
    server.route("/push/", 200, "{}");
  }
  void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }

  // The fake server mostly speaks plain HTTP: runs against an http:// address choose it as
  // a person registering with such a server does (the refusal without it is tested apart).
  ProgramRun run(std::vector<std::string> args, const std::string& input = "") {
    return runExactly(withPlainHttp(args), input);
  }
  ProgramRun runExactly(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), tool);
    return kestrova_testing::run_program_with_input(args, input, kRunMs);
  }
  static std::vector<std::string> withPlainHttp(std::vector<std::string> args) {
    for (const std::string& a : args) {
      if (a.compare(0, 7, "http://") == 0) {
        args.push_back("--plain_http");
        break;
      }
    }
    return args;
  }
  std::string serviceRecord() const { return tree.read_file("systemctl.record"); }

  kestrova_testing::InstallTree tree;
  FakeWebServer server;
  std::string tool;
  std::string saved_path;
};

// Registering needs the agent's configuration and web client, not the stream library
// (OpenCV's video input, GStreamer, FFmpeg).
TEST(RegisterProgram, LinksNoStreamLibrary) {
  const std::string program = kestrova_testing::real_exe_dir() + "/ovralink-register";
  const std::vector<std::string> needed = kestrova_testing::needed_libraries(program);
  ASSERT_FALSE(needed.empty()) << program;
  EXPECT_TRUE(kestrova_testing::starting_with(needed, "libovrastream").empty());
  const std::vector<std::string> loaded = kestrova_testing::loaded_libraries(program);
  ASSERT_FALSE(kestrova_testing::starting_with(loaded, "libovrasupport").empty()) << program;
  for (const char* prefix : {"libovrastream", "libovravideo", "libgst", "libavcodec", "libavformat",
                             "libopencv_videoio"}) {
    EXPECT_TRUE(kestrova_testing::starting_with(loaded, prefix).empty()) << prefix;
  }
}

TEST(RegistrationAddress, OnlyAnHttpOrHttpsSchemeEscapesTheHttpsPrefix) {
  const struct {
    const char* typed;
    const char* used;
  } cases[] = {
      {"http://host:81/", "http://host:81/"},
      {"HTTP://host", "HTTP://host"},
      {"hTTp://host", "hTTp://host"},
      {"https://host/", "https://host/"},
      {"HTTPS://host/", "HTTPS://host/"},
      {"hTtPs://host", "hTtPs://host"},
      // Host names that merely start with "http" are reached over TLS too.
      {"httpd-01.corp.example:8443", "https://httpd-01.corp.example:8443"},
      {"https-gw.example", "https://https-gw.example"},
      {"http", "https://http"},
      {"http:/host", "https://http:/host"},
      {"httpx://host", "https://httpx://host"},
      {"host.example:8443", "https://host.example:8443"},
      {"htt", "https://htt"},
  };
  for (const auto& c : cases) EXPECT_EQ(registrationAddress(c.typed), c.used) << c.typed;
  EXPECT_EQ(registrationAddress("").substr(0, 8), "https://");
  EXPECT_EQ(registrationAddress("").back(), '/');
}

TEST_F(RegisterTool, RegistersOverVerifiedTlsSendsAHeartbeatAndRestartsTheServices) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-77"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  tree.write_file("etc/kestrova/ovrad.conf",
                  "[daemon]\r\ncountry = eu\r\ntls_ca_file = " + server.ca_file() + "\r\n");
  // Typed without a scheme: the tool puts "https://" in front.
  const std::string typed = "127.0.0.1:" + std::to_string(server.tls_port());
  const std::string base = "https://" + typed + "/";

  const ProgramRun r = run({"-w", typed, "-u", "ops+1@example.com", "-p", "s3cret pw", "--config_dir",
                            tree.config_dir()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, successOut(tree.config_dir()));
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);

  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"),
            "[daemon]\r\ncountry = eu\r\ntls_ca_file = " + server.ca_file() +
                "\r\ncompany_id = c-77\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\nupload_address = " +
                base + "push/\r\n");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam1.conf"), kCamera);

  const std::vector<WebRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/accountinfo");
  EXPECT_EQ(requests[0].body, formBody("ops+1@example.com", "s3cret pw", base));
  EXPECT_EQ(requests[1].path, "/push/");
  Json::Value heartbeat;
  ASSERT_TRUE(Json::Reader().parse(requests[1].body, heartbeat)) << requests[1].body;
  EXPECT_EQ(heartbeat["data_type"].asString(), "heartbeat");
  EXPECT_EQ(heartbeat["company_id"].asString(), "c-77");

  EXPECT_EQ(serviceRecord(), "try-restart kestrova-agent.service\ntry-restart kestrova-link.service\n");
}

// A file the whole group may write does not decide where the account password goes:
// with tls_verify_peer = 0 the server is still verified, unless the person registering
// asks otherwise on the command line of that run.
TEST_F(RegisterTool, ThePasswordGoesOnlyToAVerifiedServerUnlessTheRunSaysOtherwise) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-tls"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  const std::string url = server.tls_url("/");
  const std::string notice = "ovrad.conf turns TLS certificate checks off (tls_verify_peer = 0)";
  const struct {
    std::string conf;
    bool insecure;
    int exit;
    bool noticed;
  } cases[] = {
      {"[daemon]\r\ntls_verify_peer = 0\r\n", false, 1, true},
      {"tls_verify_peer = 0\r\n[daemon]\r\n", false, 1, true},   // before any section counts too
      {"[daemon]\r\ntls_verify_peer = 0\r\n", true, 0, false},
      {"[daemon]\r\n", true, 0, false},
      {"[daemon]\r\ntls_ca_file = " + server.ca_file() + "\r\n", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf + (c.insecure ? " --insecure_tls" : ""));
    tree.write_file("etc/kestrova/ovrad.conf", c.conf);
    server.clear_requests();
    std::vector<std::string> args{"-w", url, "-u", "u@example.com", "-p", "pw", "--config_dir", tree.config_dir()};
    if (c.insecure) args.push_back("--insecure_tls");
    const ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_EQ(r.err.find(notice) != std::string::npos, c.noticed) << r.err;
    EXPECT_EQ(server.count("/api/accountinfo"), c.exit == 0 ? 1u : 0u) << "the form left only for a verified server";
    if (c.exit != 0) {
      EXPECT_EQ(r.out.rfind("Registration failed.  Reason: Failed to connect to Zandrel Vantor Web Server to register. ", 0),
                0u)
          << r.out;
      EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), c.conf);
    }
  }
}

// Over plain HTTP no TLS setting is used, so none is spoken of: neither a CA file that
// would not be used nor certificate checks turned off.
TEST_F(RegisterTool, APlainHttpRegistrationSaysNothingOfTlsSettings) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-plain"})");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ntls_ca_file = /nonexistent/ca.pem\r\ntls_verify_peer = 0\r\n");
  const ProgramRun r = runExactly({"-w", server.url("/"), "-u", "u@example.com", "-p", "pw", "--plain_http",
                                   "--config_dir", tree.config_dir()},
                                  "");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("tls_"), std::string::npos) << r.err;
}

// An http:// address is kept as typed, but the e-mail and password go over it in clear
// only with --plain_http: without it the run is refused before any prompt or request.
TEST_F(RegisterTool, ThePasswordTravelsOverPlainHttpOnlyWhenChosen) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-plain"})");
  const std::string conf = "[daemon]\r\ncompany_id = old\r\n";
  const std::string base = server.url("/");
  const std::string upper = "HTTP://" + base.substr(7);
  const std::string refusal =
      "Registration failed.  The web server address does not start with https://: the account e-mail address and "
      "password would travel unencrypted to 127.0.0.1, readable by anyone on the way. Nothing was sent. "
      "--plain_http registers over plain HTTP all the same.\n";
  const struct {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"-w", base, "-u", "u@example.com", "-p", "pw"}, 1},
      {{"-w", upper, "-u", "u@example.com", "-p", "pw"}, 1},
      // Nothing is asked either: no password is typed for a run that would not send it.
      {{"-w", base}, 1},
      {{"-w", base, "-u", "u@example.com", "-p", "pw", "--insecure_tls"}, 1},
      {{"-w", base, "-u", "u@example.com", "-p", "pw", "--plain_http"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config_dir", tree.config_dir()});
    SCOPED_TRACE(args.size() > 2 ? args[1] + " " + args.back() : args[1]);
    tree.write_file("etc/kestrova/ovrad.conf", conf);
    server.clear_requests();
    const ProgramRun r = runExactly(args, "typed@example.com\ntyped-pw\n");
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    if (c.exit == 1) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refusal);
      EXPECT_EQ(server.requests().size(), 0u) << "something was posted";
      EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), conf);
    } else {
      EXPECT_EQ(r.out, successOut(base));
      ASSERT_EQ(server.count("/api/accountinfo"), 1u);
      EXPECT_EQ(server.requests()[0].body, formBody("u@example.com", "pw", base));
      EXPECT_NE(tree.read_file("etc/kestrova/ovrad.conf").find("upload_address = " + base + "push/"),
                std::string::npos);
    }
  }
  EXPECT_EQ(serviceRecord(), "try-restart kestrova-agent.service\ntry-restart kestrova-link.service\n");
}

// Registration changes only its own four keys, in place, whatever else ovrad.conf holds.
TEST_F(RegisterTool, RegistrationKeepsEveryOtherSetting) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-77"})");
  const std::string base = server.url("/");
  for (const auto& doc : kestrova_testing::ovradConfDocuments()) {
    tree.write_file("etc/kestrova/ovrad.conf", doc.text);
    const ProgramRun r = run({"-w", base, "-u", "u@example.com", "-p", "pw", "--config_dir", tree.config_dir()});
    EXPECT_EQ(r.exit_code, 0) << doc.name << ": " << r.err;
    const std::string after = tree.read_file("etc/kestrova/ovrad.conf");
    EXPECT_EQ(kestrova_testing::changedOnly(doc.text, after,
                                            {"company_id", "websockets_enabled", "upload_data", "upload_address"}),
              "")
        << doc.name << "\n--- after:\n" << after;
    EXPECT_EQ(kestrova_testing::daemonValue(after, "company_id"), "c-77") << doc.name;
    EXPECT_EQ(kestrova_testing::daemonValue(after, "upload_address"), base + "push/") << doc.name;
  }
}

TEST_F(RegisterTool, AFailedRegistrationExitsOneAndChangesNothing) {
  const std::string conf = "[daemon]\r\ncompany_id = old\r\nupload_address = http://old.example/push/\r\n";
  int status = 200;
  std::string body;
  server.route("/api/accountinfo", [&](const WebRequest&) { return WebReply{status, body, ""}; });
  ASSERT_TRUE(server.start_tls()) << server.error();
  const std::string plain = server.url("/");
  const std::string closed = "http://127.0.0.1:" + std::to_string(kestrova_testing::free_tcp_port()) + "/";
  const std::string connect = "Failed to connect to Zandrel Vantor Web Server to register. ";
  const struct {
    std::string url;
    int status;
    std::string body;
    std::string reason;   // after "Registration failed.  Reason: "; a prefix when `prefix`
    bool prefix;
  } cases[] = {
      {plain, 401, R"({"error":"Invalid user name or password"})",
       "Server responded with error: Invalid user name or password", false},
      {plain, 500, "<html>down</html>", "Server responded with error code: 500, HTTP/1.1 500 Fake", false},
      {plain, 200, "welcome", "Registration data is not in the proper format.", false},
      // A 200 reply without a usable company id is no registration.
      {plain, 200, R"({"error":"Invalid password"})", "Server responded with error: Invalid password", false},
      {plain, 200, "null", "The web server's reply holds no company id.", false},
      {plain, 200, "{}", "The web server's reply holds no company id.", false},
      {plain, 200, "[\"c-1\"]", "The web server's reply holds no company id.", false},
      {plain, 200, R"({"company_id":""})", "The web server's reply holds no company id.", false},
      {plain, 200, R"({"company_id":"   "})", "The web server's reply holds no company id.", false},
      {plain, 200, R"({"company_id":42})", "The web server's reply holds no company id.", false},
      {plain, 200, R"({"company_id":"c\nweb_server_port = 1"})", "The web server's reply holds no company id.",
       false},
      {plain, 200, R"({"company_id":null,"error":""})", "The web server's reply holds no company id.", false},
      // What is read of a reply is bounded.
      {plain, 200, R"({"company_id":"c","pad":")" + std::string(600 * 1024, 'x') + "\"}",
       "The web server's reply is larger than 512 KiB.", false},
      // The server's text reaches the terminal without its control characters.
      {plain, 403, "{\"error\":\"no\\u001b]0;owned\\u0007\\u001b[2J\\u0000\\r\\nRegistration successful.\"}",
       "Server responded with error: no]0;owned[2J  Registration successful.", false},
      {closed, 200, "", connect + "Couldn't connect to server", false},
      // The test CA is not trusted: ovrad.conf names no tls_ca_file.
      {server.tls_url("/"), 200, R"({"company_id":"c"})", connect, true},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", conf);
    server.clear_requests();
    status = c.status;
    body = c.body;
    const ProgramRun r = run({"-w", c.url, "-u", "u@example.com", "-p", "pw", "--config_dir", tree.config_dir()});
    EXPECT_EQ(r.exit_code, 1) << c.url << c.body;
    const std::string head = "Registration failed.  Reason: " + c.reason;
    if (c.prefix) {
      EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
      EXPECT_EQ(r.out.back(), '\n');
    } else {
      EXPECT_EQ(r.out, head + "\n") << c.body;
    }
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), conf) << c.body;
    EXPECT_EQ(server.count("/push/"), 0u) << c.body;
  }
  EXPECT_EQ(serviceRecord(), "");
}

TEST_F(RegisterTool, PromptsForMissingCredentialsUntilALineIsTyped) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-9"})");
  const std::string url = server.url("/");
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string prompts;   // standard output before the result lines
    std::string user, password;
  } cases[] = {
      {{}, "\n\nops@example.com\n\ns3cret\n",
       "Enter your account e-mail: Enter your account e-mail: Enter your account e-mail: Enter your password: "
       "\nEnter your password: \n",
       "ops@example.com", "s3cret"},
      {{"-u", " ops@example.com "}, "pass word \n", "Enter your password: \n", " ops@example.com ", "pass word "},
      {{"-p", " given "}, "me@example.com\n", "Enter your account e-mail: ", "me@example.com", " given "},
      {{"-u", "a@b", "-p", "c"}, "ignored\n", "", "a@b", "c"},
      // Lines piped from another system end in CR LF; the CR is no part of the answer.
      {{}, "dos@example.com\r\n\r\npass\r\n",
       "Enter your account e-mail: Enter your password: \nEnter your password: \n", "dos@example.com", "pass"},
      {{}, "a\rb@example.com\r\npw\r\r\n", "Enter your account e-mail: Enter your password: \n",
       "a\rb@example.com", "pw\r"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    tree.write_file("etc/kestrova/ovrad.conf", "");
    std::vector<std::string> args{"-w", url};   // the default configuration folder
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = run(args, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.input << r.err;
    EXPECT_EQ(r.out, c.prompts + successOut(tree.config_dir())) << c.input;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty()) << c.input;
    EXPECT_EQ(requests[0].body, formBody(c.user, c.password, url)) << c.input;
    EXPECT_NE(tree.read_file("etc/kestrova/ovrad.conf").find("company_id = c-9\r\n"), std::string::npos);
  }
}

TEST_F(RegisterTool, EndOfInputAtAPromptEndsTheProgram) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c"})");
  const struct {
    std::string input;
    std::string out;
  } cases[] = {
      {"", "Enter your account e-mail: \n"},
      {"\n\n", "Enter your account e-mail: Enter your account e-mail: Enter your account e-mail: \n"},
      {"me@example.com\n", "Enter your account e-mail: Enter your password: \n"},
      {"me@example.com\n\n", "Enter your account e-mail: Enter your password: \nEnter your password: \n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run({"-w", server.url("/"), "--config_dir", tree.config_dir()}, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, "No input: registration cancelled.\n") << c.input;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(RegisterTool, ThePasswordIsTypedWithoutEchoOnATerminal) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-tty"})");
  kestrova_testing::TerminalProgram term(
      {tool, "-w", server.url("/"), "--plain_http", "--config_dir", tree.config_dir()});
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.wait_for("Enter your account e-mail: ", kRunMs)) << term.output();
  term.type("tty@example.com\n");
  ASSERT_TRUE(term.wait_for("Enter your password: ", kRunMs)) << term.output();
  term.type("hidden-Pw1\n");
  EXPECT_EQ(term.wait(kRunMs), 0) << term.output();
  const std::string& shown = term.output();
  EXPECT_NE(shown.find("Enter your account e-mail: tty@example.com\r\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hidden-Pw1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Enter your password: \r\nRegistration successful.\r\n"),
            std::string::npos)
      << shown;
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, formBody("tty@example.com", "hidden-Pw1", server.url("/")));
}

TEST_F(RegisterTool, AnInterruptedPasswordPromptLeavesTheTerminalEchoing) {
  for (const int signal : {SIGINT, SIGTERM}) {
    kestrova_testing::TerminalProgram term(
        {tool, "-w", server.url("/"), "--plain_http", "-u", "u@example.com", "--config_dir", tree.config_dir()});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for("Enter your password: ", kRunMs)) << term.output();
    EXPECT_FALSE(term.echoes());
    if (signal == SIGINT) {
      term.type("\x03");   // Ctrl-C
    } else {
      kill(term.pid(), SIGTERM);
    }
    EXPECT_EQ(term.wait(kRunMs), 128 + signal) << term.output();
    EXPECT_TRUE(term.echoes()) << signal;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(RegisterTool, TheWriteCheckComesBeforeAnyPromptOrRequest) {
  server.route("/api/accountinfo", 500, "down");
  // A missing ovrad.conf is no obstacle, and a failed registration leaves the folder as
  // it was: no empty ovrad.conf, no stream.d.
  ASSERT_FALSE(tree.exists("etc/kestrova/ovrad.conf"));
  ASSERT_EQ(unlink(tree.path("etc/kestrova/stream.d/cam1.conf").c_str()), 0);
  ASSERT_EQ(rmdir(tree.stream_dir().c_str()), 0);
  ProgramRun r = run({"-w", server.url("/"), "-u", "u", "-p", "p"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Registration failed.  Reason: Server responded with error code: 500, HTTP/1.1 500 Fake\n");
  EXPECT_FALSE(tree.exists("etc/kestrova/ovrad.conf"));
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d"));
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);

  server.clear_requests();
  r = run({"-w", server.url("/"), "--config_dir", tree.path("no/such/folder")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Permissions error.  Try running this program as root. \n");

  // A folder the user may not write: as root the tool runs as nobody to see it. The
  // writer replaces ovrad.conf through a new file in the folder, so a writable
  // ovrad.conf does not help.
  for (const std::string& dir : {tree.root(), tree.bin_dir(), tree.path("etc")}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  }
  for (const mode_t fileMode : {0444, 0666}) {
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\n");
    ASSERT_EQ(chmod(tree.path("etc/kestrova/ovrad.conf").c_str(), fileMode), 0);
    ASSERT_EQ(chmod(tree.config_dir().c_str(), 0555), 0);
    r = kestrova_testing::run_program_with_input(asUnprivileged({tool, "-w", server.url("/"), "--plain_http",
                                                                 "--config_dir", tree.config_dir()}),
                                                 "", kRunMs);
    chmod(tree.config_dir().c_str(), 0755);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "") << fileMode;
    EXPECT_EQ(r.err, "Insufficient access.  Try running this program as root.\n") << fileMode;
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "[daemon]\r\n");
  }
}

TEST_F(RegisterTool, AResultThatCannotBeStoredIsNeverToldAsSuccess) {
  // The folder can be written when the tool starts and no longer when the reply is in.
  for (const std::string& dir : {tree.root(), tree.bin_dir(), tree.path("etc")}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  }
  const std::string conf = "[daemon]\r\ncompany_id = old\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", conf);
  ASSERT_EQ(chmod(tree.path("etc/kestrova/ovrad.conf").c_str(), 0666), 0);
  ASSERT_EQ(chmod(tree.config_dir().c_str(), 0777), 0);
  const std::string folder = tree.config_dir();
  server.route("/api/accountinfo", [folder](const WebRequest&) {
    chmod(folder.c_str(), 0555);
    return WebReply{200, R"({"company_id":"c-new"})", ""};
  });
  const ProgramRun r = kestrova_testing::run_program_with_input(
      asUnprivileged({tool, "-w", server.url("/"), "--plain_http", "-u", "u", "-p", "p", "--config_dir", folder}), "",
                     kRunMs);
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.find("Registration successful."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Unable to write the configuration in " + folder), std::string::npos) << r.err;
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), conf);
  EXPECT_EQ(server.count("/push/"), 0u);
  EXPECT_EQ(serviceRecord(), "");
}

TEST_F(RegisterTool, HeartbeatAndRestartFailuresKeepTheExitStatus) {
  // Registered, but the heartbeat's answer is more than the tool reads: it failed, and
  // nothing of the answer reaches standard output.
  server.route("/api/accountinfo", 200, R"({"company_id":"c-hb"})");
  server.route("/push/", 200, std::string(2 * 1024 * 1024, '{'));
  tree.write_file("systemctl.status", "5\n");
  const ProgramRun r = run({"-w", server.url(""), "-u", "u", "-p", "p", "--config_dir", tree.config_dir()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, successOut(tree.config_dir(), "failed"));
  EXPECT_NE(r.err.find("Failed to restart kestrova-agent.service: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to restart kestrova-link.service: "), std::string::npos) << r.err;
  EXPECT_EQ(server.count("/push/"), 1u);
  EXPECT_EQ(serviceRecord(), "try-restart kestrova-agent.service\ntry-restart kestrova-link.service\n");
}

// The install has no agent's unit (the recognition daemon is not part of it): it is not
// restarted nor reported; the link, which is there and fails, still is.
TEST_F(RegisterTool, AServiceThatIsNotInstalledIsLeftOut) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-hb"})");
  tree.write_file("missing-units/kestrova-agent.service", "");
  for (const char* status : {"0\n", "5\n"}) {
    SCOPED_TRACE(status);
    tree.write_file("systemctl.status", status);
    tree.write_file("systemctl.record", "");
    const ProgramRun r = run({"-w", server.url(""), "-u", "u", "-p", "p", "--config_dir", tree.config_dir()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, successOut(tree.config_dir()));
    EXPECT_EQ(r.err.find("kestrova-agent.service"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed to restart kestrova-link.service: ") != std::string::npos,
              std::string(status) == "5\n")
        << r.err;
    EXPECT_EQ(serviceRecord(), "try-restart kestrova-link.service\n");
  }
}

TEST_F(RegisterTool, HelpVersionAndBadArgumentsExitOne) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> out;   // texts standard output must hold
    std::string err;                // a text standard error must hold
  } cases[] = {
      {{"--help"},
       {"Kestrova Web Registration Utility", "-w <webserver_url>", "--webserver_url <webserver_url>",
        "-u <username>", "-p <password>", "--config_dir <config_file>", "--insecure_tls", "--plain_http",
        "Webserver url (e.g., https://",
        "Webserver Username", "Webserver Password",
        "contains ovrad.conf and kestrova.conf. (Default: " + tree.config_dir() + ")"},
       ""},
      {{"--version"}, {"0.1.0"}, ""},
      {{"--bogus"}, {}, "PARSE ERROR"},
      {{"-w"}, {}, "PARSE ERROR"},
      {{"extra"}, {}, "PARSE ERROR"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    const std::string out = collapseSpaces(r.out);   // the usage text is wrapped
    for (const std::string& text : c.out) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << r.out;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(tree.exists("etc/kestrova/ovrad.conf"));
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
