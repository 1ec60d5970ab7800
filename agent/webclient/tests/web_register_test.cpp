// Registration and connection requests against a fake web server on 127.0.0.1 (plain
// and TLS), the password cipher and its settings file, and writing the upload settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config_document.h"
#include "agent/webclient/http.h"
#include "agent/webclient/password_cipher.h"
#include "agent/webclient/web_register.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/tcp.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::FakeWebServer;
using kestrova_testing::form_escape;
using kestrova_testing::WebReply;
using kestrova_testing::WebRequest;

// A password whose cipher text under the built-in settings is "+/BBQkM=".
const std::string kAwkwardPassword("W\xed\xed\xb6\xd1", 5);

class WebRegisterTest : public testing::Test {
protected:
  void SetUp() override {
    setTlsOptions(TlsOptions{});
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  }
  void TearDown() override { setTlsOptions(TlsOptions{}); }

  kestrova_testing::InstallTree tree;
  FakeWebServer server;
};

TEST_F(WebRegisterTest, TheFormReachesTheServerExactly) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c1"})");
  server.route("/sub/api/accountinfo", 200, R"({"company_id":"c2"})");
  const std::string base = server.url("");
  const struct {
    std::string name;
    std::string url;        // as given to the constructor
    bool credentials;
    std::string user, password, company;
    std::string path;
    std::string body;
  } cases[] = {
      {"credentials", base, true, "ops+1@example.com", kAwkwardPassword, "", "/api/accountinfo",
       "username=ops%2B1%40example.com&pwhash=%2B%2FBBQkM%3D&request_url=" + form_escape(base + "/")},
      {"company, base with a final slash", server.url("/sub/"), false, "", "", "c-42 x",
       "/sub/api/accountinfo", "company_id=c-42%20x&request_url=" + form_escape(server.url("/sub/"))},
      {"company, empty id", server.url("/sub"), false, "", "", "", "/sub/api/accountinfo",
       "company_id=&request_url=" + form_escape(server.url("/sub/"))},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    WebRegister reg(c.url, tree.config_dir());
    if (c.credentials) {
      reg.allowPlainHttp(true);   // the fake server speaks plain HTTP
      reg.setCredentials(c.user, c.password);
    } else {
      reg.setCompanyId(c.company);
    }
    EXPECT_TRUE(reg.requestAccountInfo()) << c.name << ": " << reg.errorMessage;
    EXPECT_EQ(reg.errorMessage, "") << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const WebRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.name;
    std::vector<std::string> ours;
    for (const auto& h : r.headers) {
      if (h.first == "Accept" || h.first == "Content-Type" || h.first == "charsets") {
        ours.push_back(h.first + ": " + h.second);
      }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Accept: application/json",
                                              "Content-Type: application/x-www-form-urlencoded",
                                              "charsets: utf-8"}))
        << c.name;
  }
}

TEST_F(WebRegisterTest, RepliesAndTheirErrorTexts) {
  int status = 200;
  std::string body;
  server.route("/api/accountinfo", [&](const WebRequest&) { return WebReply{status, body, ""}; });
  server.route("/moved/api/accountinfo",
               [&](const WebRequest&) { return WebReply{302, "", server.url("/api/accountinfo")}; });
  server.route("/loop/api/accountinfo",
               [&](const WebRequest&) { return WebReply{302, "", server.url("/loop/api/accountinfo")}; });
  WebRegister reg(server.url(""), tree.config_dir());
  reg.setCompanyId("c");
  const struct {
    int status;
    std::string body;
    bool ok;
    std::string error;       // errorMessage afterwards
    std::string company;     // getCompanyId afterwards (a failure keeps the last reply)
    std::string websockets;
  } cases[] = {
      {200, R"({"company_id":"c1","websockets_url":"wss://127.0.0.1:9/ws"})", true, "", "c1", "wss://127.0.0.1:9/ws"},
      {401, R"({"error":"Invalid user name or password"})", false,
       "Server responded with error: Invalid user name or password", "c1", "wss://127.0.0.1:9/ws"},
      {200, R"({"company_id":"c2"})", true, "Server responded with error: Invalid user name or password", "c2", ""},
      {401, R"({"error":""})", false, R"(Server responded with error code: 401, {"error":""})", "c2", ""},
      // An error page is named by its status line, not shown as markup.
      {404, "<html>Not here</html>", false, "Server responded with error code: 404, HTTP/1.1 404 Fake", "c2", ""},
      {500, "<html><body><h1>500 Internal Server Error</h1></body></html>", false,
       "Server responded with error code: 500, HTTP/1.1 500 Fake", "c2", ""},
      {500, R"({"error":7})", false, R"(Server responded with error code: 500, {"error":7})", "c2", ""},
      {200, "<html>Welcome</html>", false, "Registration data is not in the proper format.", "c2", ""},
      {200, R"(["c3"])", true, "Registration data is not in the proper format.", "", ""},
      {200, R"({"company_id":{"x":1},"websockets_url":12})", true, "Registration data is not in the proper format.", "", "12"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(reg.requestAccountInfo(), c.ok) << c.body;
    EXPECT_EQ(reg.errorMessage, c.error) << c.body;
    EXPECT_EQ(reg.getCompanyId(), c.company) << c.body;
    EXPECT_EQ(reg.getWebsocketsUrl(), c.websockets) << c.body;
  }

  // Redirects keep the POST and its body, at most two of them.
  status = 200;
  body = R"({"company_id":"moved"})";
  server.clear_requests();
  WebRegister moved(server.url("/moved"), tree.config_dir());
  moved.setCompanyId("m");
  EXPECT_TRUE(moved.requestAccountInfo()) << moved.errorMessage;
  EXPECT_EQ(moved.getCompanyId(), "moved");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, requests[0].body);
  WebRegister looping(server.url("/loop"), tree.config_dir());
  EXPECT_FALSE(looping.requestAccountInfo());
  // With a company id nothing registers: the message says what was asked for.
  EXPECT_EQ(looping.errorMessage,
            "Failed to connect to Zandrel Vantor Web Server for the account's connection details. Number of "
            "redirects hit maximum amount");

  WebRegister refused("http://127.0.0.1:1", tree.config_dir());
  EXPECT_FALSE(refused.requestAccountInfo());
  EXPECT_EQ(refused.errorMessage,
            "Failed to connect to Zandrel Vantor Web Server for the account's connection details. Couldn't "
            "connect to server");
  WebRegister refusedRegistration("http://127.0.0.1:1", tree.config_dir());
  refusedRegistration.allowPlainHttp(true);
  refusedRegistration.setCredentials("user", "secret");
  EXPECT_FALSE(refusedRegistration.requestAccountInfo());
  EXPECT_EQ(refusedRegistration.errorMessage,
            "Failed to connect to Zandrel Vantor Web Server to register. Couldn't connect to server");
  EXPECT_EQ(refused.getCompanyId(), "");
}

TEST_F(WebRegisterTest, TlsServersAreVerified) {
  server.route("/api/accountinfo", 200, R"({"company_id":"tls"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  {
    WebRegister reg(server.tls_url("/"), tree.config_dir());
    reg.setCredentials("user", "secret");
    EXPECT_FALSE(reg.requestAccountInfo());
    EXPECT_EQ(reg.errorMessage.rfind("Failed to connect to Zandrel Vantor Web Server to register. ", 0), 0u)
        << reg.errorMessage;
    EXPECT_EQ(server.count("/api/accountinfo"), 0u);   // the form never left the client
  }
  TlsOptions trusted;
  std::string why;
  ASSERT_TRUE(loadExtraCa(trusted, server.ca_file(), nullptr, why)) << why;
  setTlsOptions(trusted);
  {
    WebRegister reg(server.tls_url("/"), tree.config_dir());
    reg.setCredentials("user", "secret");
    EXPECT_TRUE(reg.requestAccountInfo()) << reg.errorMessage;
    EXPECT_EQ(reg.getCompanyId(), "tls");
    ASSERT_EQ(server.count("/api/accountinfo"), 1u);
    EXPECT_EQ(server.requests().back().body,
              "username=user&pwhash=33jPhvfI&request_url=" + form_escape(server.tls_url("/")));
  }
  // A redirect to plain http would send the form unprotected: it is not followed.
  server.route("/down/api/accountinfo",
               [&](const WebRequest&) { return WebReply{307, "", server.url("/api/accountinfo")}; });
  server.clear_requests();
  WebRegister down(server.tls_url("/down/"), tree.config_dir());
  down.setCredentials("user", "secret");
  EXPECT_FALSE(down.requestAccountInfo());
  EXPECT_EQ(server.count("/down/api/accountinfo"), 1u);
  EXPECT_EQ(server.count("/api/accountinfo"), 0u);
}

TEST_F(WebRegisterTest, WriteConfigSetsTheUploadSettingsOnly) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-new"})");
  const std::string camera = "stream = rtsp://user:pa%40ss@10.0.0.5/live\ncamera_id = 7\n";
  tree.write_file("etc/kestrova/stream.d/cam1.conf", camera);
  tree.write_file("etc/kestrova/stream.d/old.conf.bak", "kept");
  const PasswordCipher custom{std::string(64, 'a'), std::string(32, 'b')};
  ASSERT_TRUE(savePasswordCipher(tree.config_dir(), custom));
  const std::string settings = tree.read_file("etc/kestrova/registration.conf");
  const std::string base = server.url("/");
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      // Keys that exist keep their place; the others follow the section's last key.
      {"[daemon]\r\nupload_address = http://old.example/push/\r\ncountry = eu\r\ncompany_id = old\r\n",
       "[daemon]\r\nupload_address = " + base + "push/\r\ncountry = eu\r\ncompany_id = c-new\r\n"
           "websockets_enabled = 1\r\nupload_data = 1\r\n"},
      {"", "[daemon]\r\ncompany_id = c-new\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\nupload_address = " +
               base + "push/\r\n"},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", c.before);
    WebRegister reg(server.url(""), tree.config_dir());
    reg.allowPlainHttp(true);
    reg.setCredentials("u", "p");
    ASSERT_TRUE(reg.requestAccountInfo()) << reg.errorMessage;
    EXPECT_TRUE(reg.writeConfig());
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), c.after);
    EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam1.conf"), camera);
    EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/old.conf.bak"), "kept");
    EXPECT_EQ(tree.read_file("etc/kestrova/registration.conf"), settings);
  }
  // The cipher settings never travel with the configuration document.
  ConfigReader reader;
  const std::string document = reader.readConfig(tree.config_dir()).toStyledString();
  EXPECT_EQ(document.find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(document.find("password_key"), std::string::npos);
}

TEST_F(WebRegisterTest, OneHeartbeatAfterARegistration) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-hb"})");
  int pushStatus = 500;
  server.route("/push/", [&](const WebRequest&) { return WebReply{pushStatus, "push answer", ""}; });
  server.route("/elsewhere", 200, "");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\n");
  WebRegister reg(server.url(""), tree.config_dir());
  reg.allowPlainHttp(true);
  reg.setCredentials("u", "p");
  EXPECT_FALSE(reg.sendHeartbeat());   // no registration yet: nothing is sent
  EXPECT_EQ(server.count("/push/"), 0u);
  ASSERT_TRUE(reg.requestAccountInfo()) << reg.errorMessage;
  ASSERT_TRUE(reg.writeConfig());

  // Delivered whatever the status; the answer is dropped, never printed.
  ovra::OvraLog::instance().clearRecent();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(reg.sendHeartbeat());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(server.count("/push/"), 1u);
  const WebRequest post = server.requests().back();
  EXPECT_EQ(post.method, "POST");
  std::vector<std::string> ours;
  for (const auto& h : post.headers) {
    if (h.first == "Accept" || h.first == "Content-Type" || h.first == "charsets") {
      ours.push_back(h.first + ": " + h.second);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Accept: application/json", "Content-Type: application/json",
                                            "charsets: utf-8"}));
  Json::Value heartbeat;
  ASSERT_TRUE(Json::Reader().parse(post.body, heartbeat)) << post.body;
  EXPECT_EQ(heartbeat["data_type"].asString(), "heartbeat");
  EXPECT_EQ(heartbeat["company_id"].asString(), "c-hb");   // from the configuration just written
  EXPECT_EQ(heartbeat["os"].asString(), "linux");
  const auto lines = ovra::OvraLog::instance().recent();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (std::pair<int, std::string>{ovra::OVRA_LOG_WARN, "non-200 HTTP response received: 500"}));

  // Redirects are not followed.
  server.route("/push/", [&](const WebRequest&) { return WebReply{302, "", server.url("/elsewhere")}; });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(reg.sendHeartbeat());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(server.count("/push/"), 2u);
  EXPECT_EQ(server.count("/elsewhere"), 0u);

  // An answer larger than what is read ends the transfer: not delivered.
  server.route("/push/", 200, std::string(kMaxReplyBytes + 1, 'x'));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reg.sendHeartbeat());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A transfer that fails is not delivered.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nupload_address = http://127.0.0.1:1/push/\r\n");
  EXPECT_FALSE(reg.sendHeartbeat());
}

TEST_F(WebRegisterTest, ARegistrationNeedsAUsableCompanyIdInABoundedReply) {
  std::string body;
  server.route("/api/accountinfo", [&](const WebRequest&) { return WebReply{200, body, ""}; });
  WebRegister reg(server.url(""), tree.config_dir());
  reg.allowPlainHttp(true);
  reg.setCredentials("u", "p");
  const std::string noId = "The web server's reply holds no company id.";
  const std::string tooLarge = "The web server's reply is larger than 512 KiB.";
  const std::string pad(400 * 1024, 'x');
  const struct {
    std::string body;
    bool ok;
    std::string error;     // errorMessage afterwards ("" when kept from before)
    std::string company;   // getCompanyId afterwards: a failure keeps the last accepted reply
  } cases[] = {
      {R"({"company_id":"c-1"})", true, "", "c-1"},
      {R"({"error":"Invalid password"})", false, "Server responded with error: Invalid password", "c-1"},
      {"null", false, noId, "c-1"},
      {"{}", false, noId, "c-1"},
      {R"(["c-2"])", false, noId, "c-1"},
      {R"("c-2")", false, noId, "c-1"},
      {R"({"company_id":""})", false, noId, "c-1"},
      {R"({"company_id":"  "})", false, noId, "c-1"},
      {R"({"company_id":7})", false, noId, "c-1"},
      {R"({"company_id":true})", false, noId, "c-1"},
      {R"({"company_id":{"id":"c-2"}})", false, noId, "c-1"},
      {R"({"company_id":"c-2\r\nupload_data = 0"})", false, noId, "c-1"},
      {R"({"company_id":"c\u0007"})", false, noId, "c-1"},
      {R"({"company_id":"c-2","error":"ignored"})", true, "", "c-2"},
      // What is read of a reply is bounded: 400 KiB pass, more than 512 KiB fail.
      {R"({"company_id":"c-3","pad":")" + pad + "\"}", true, "", "c-3"},
      {R"({"company_id":"c-4","pad":")" + pad + pad + "\"}", false, tooLarge, "c-3"},
  };
  for (const auto& c : cases) {
    body = c.body;
    reg.errorMessage.clear();
    EXPECT_EQ(reg.requestAccountInfo(), c.ok) << c.body.substr(0, 60);
    EXPECT_EQ(reg.errorMessage, c.error) << c.body.substr(0, 60);
    EXPECT_EQ(reg.getCompanyId(), c.company) << c.body.substr(0, 60);
  }

  // Asking for the connection information (company mode) reads what it needs of any reply.
  body = R"({"websockets_url":"wss://127.0.0.1:9/ws"})";
  WebRegister link(server.url(""), tree.config_dir());
  link.setCompanyId("c-1");
  EXPECT_TRUE(link.requestAccountInfo()) << link.errorMessage;
  EXPECT_EQ(link.getWebsocketsUrl(), "wss://127.0.0.1:9/ws");
}

TEST_F(WebRegisterTest, AStalledServerIsLeftAtTheTimeOutOrOnCancel) {
  kestrova_testing::SilentTcpListener silent;
  ASSERT_GT(silent.port(), 0);
  using Clock = std::chrono::steady_clock;

  WebRegister timed(silent.url("/"), tree.config_dir());
  timed.allowPlainHttp(true);
  timed.setCredentials("u", "p");
  timed.setRequestTimeout(1);
  auto start = Clock::now();
  EXPECT_FALSE(timed.requestAccountInfo());
  // A ceiling that catches the default 120 s, not a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  // The server took the connection and said nothing: that, not a failure to connect.
  EXPECT_EQ(timed.errorMessage,
            "The Zandrel Vantor Web Server accepted the connection but did not answer within 1 s.");

  std::atomic<bool> cancel{false};
  WebRegister cancelled(silent.url("/"), tree.config_dir());
  cancelled.allowPlainHttp(true);
  cancelled.setCredentials("u", "p");
  cancelled.setCancelFlag(&cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  start = Clock::now();
  EXPECT_FALSE(cancelled.requestAccountInfo());
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(cancelled.errorMessage, "Registration cancelled.");
}

TEST(PasswordCipherTest, CipherTextsAndSettings) {
  const struct {
    std::string password;
    std::string pwhash;
  } vectors[] = {
      {"secret", "33jPhvfI"},
      {"correct horse battery staple", "z3Lehvff1TpRwHgV41yyh3GmYhAoTXDcwSvcFw=="},
      {"p", "3A=="},
      {"pw", "3Go="},
      {kAwkwardPassword, "+/BBQkM="},
      {"", ""},
  };
  for (const auto& v : vectors) {
    std::string error = "untouched";
    EXPECT_EQ(encryptPassword(v.password, PasswordCipher::defaults(), &error), v.pwhash) << v.password;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(encryptPassword(v.password), v.pwhash);   // the same every time
    EXPECT_EQ(v.pwhash.size(), (v.password.size() + 2) / 3 * 4);
  }

  kestrova_testing::InstallTree tree;
  const std::string dir = tree.config_dir();
  EXPECT_EQ(loadPasswordCipher(dir).key_hex, PasswordCipher::defaults().key_hex);   // no file
  const PasswordCipher other{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                             "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"};
  ASSERT_TRUE(savePasswordCipher(dir, other));
  struct stat st {};
  ASSERT_EQ(::stat(passwordCipherFile(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(encryptPassword("secret", loadPasswordCipher(dir)), "4WWu/0bi");
  // A file may set one value; the other stays built in.
  tree.write_file("etc/kestrova/registration.conf",
                  "[registration]\npassword_counter = f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n", 0600);
  const PasswordCipher partial = loadPasswordCipher(dir);
  EXPECT_EQ(partial.key_hex, PasswordCipher::defaults().key_hex);
  EXPECT_EQ(partial.counter_hex, other.counter_hex);
  EXPECT_FALSE(savePasswordCipher(dir, PasswordCipher{"00", "11"}));

  // Settings that cannot work fail the request with a reason; nothing is sent.
  FakeWebServer server;
  server.route("/api/accountinfo", 200, R"({"company_id":"c"})");
  for (const std::string& key : {std::string(63, '0'), std::string(62, '0') + "zz"}) {
    tree.write_file("etc/kestrova/registration.conf", "[registration]\npassword_key = " + key + "\n", 0600);
    std::string error;
    EXPECT_EQ(encryptPassword("secret", loadPasswordCipher(dir), &error), "");
    EXPECT_FALSE(error.empty());
    WebRegister reg(server.url("/"), dir);
    reg.setCredentials("u", "secret");
    EXPECT_FALSE(reg.requestAccountInfo());
    EXPECT_EQ(reg.errorMessage, "Unable to encrypt the password: " + error);
  }
  // A file that is there but cannot be read is an error naming it, never the built-in
  // key in its place (the server would decipher another password).
  const std::string file = passwordCipherFile(dir);
  const std::string good = tree.write_file("good.conf", "[registration]\npassword_key = " + other.key_hex + "\n", 0600);
  const struct {
    const char* what;
    std::function<int()> plant;
    std::string says;
  } unreadable[] = {
      {"link", [&] { return symlink(good.c_str(), file.c_str()); }, "is a symbolic link"},
      {"named pipe", [&] { return mkfifo(file.c_str(), 0600); }, "is not a regular file"},
      {"folder", [&] { return mkdir(file.c_str(), 0700); }, "is not a regular file"},
  };
  for (const auto& u : unreadable) {
    std::remove(file.c_str());
    ASSERT_EQ(u.plant(), 0) << u.what;
    std::string error;
    EXPECT_FALSE(loadPasswordCipher(dir, &error).valid()) << u.what;
    EXPECT_EQ(error, "cannot read " + file + ": " + u.says);
    WebRegister reg(server.url("/"), dir);
    reg.setCredentials("u", "secret");
    EXPECT_FALSE(reg.requestAccountInfo()) << u.what;
    EXPECT_EQ(reg.errorMessage, "Unable to encrypt the password: cannot read " + file + ": " + u.says);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// The account password leaves only for a verified server (a setting anyone of the group
// may write cannot turn that off; the person registering can, for one run) and never
// follows a redirect to another origin.
TEST_F(WebRegisterTest, CredentialsGoOnlyToAVerifiedServerOfTheSameOrigin) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-ok"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  setTlsOptions(TlsOptions{false, "", ""});   // tls_verify_peer = 0
  const struct {
    bool credentials;
    bool allowed;   // the person registering asked for no check
    bool sent;
  } cases[] = {{true, false, false}, {true, true, true}, {false, false, true}};
  for (const auto& c : cases) {
    server.clear_requests();
    WebRegister reg(server.tls_url("/"), tree.config_dir());
    if (c.credentials) {
      reg.setCredentials("user", "secret");
    } else {
      reg.setCompanyId("c");
    }
    reg.allowUnverifiedTls(c.allowed);
    EXPECT_EQ(reg.requestAccountInfo(), c.sent) << c.credentials << c.allowed << reg.errorMessage;
    EXPECT_EQ(server.count("/api/accountinfo"), c.sent ? 1u : 0u);
  }
  setTlsOptions(TlsOptions{});

  // An address that is not https:// carries the password in clear: only when the person
  // registering chose it; refused, nothing leaves. The link's company id asks no one.
  const struct {
    std::string url;
    bool credentials;
    bool allowed;
    bool sent;
  } plain[] = {{server.url("/"), true, false, false},
               {"HTTP://" + server.url("/").substr(7), true, false, false},
               {server.url("/"), true, true, true},
               {server.url("/"), false, false, true},
               {server.tls_url("/"), true, false, false}};   // verified, so refused for the CA
  for (const auto& c : plain) {
    server.clear_requests();
    WebRegister reg(c.url, tree.config_dir());
    if (c.credentials) {
      reg.setCredentials("user", "secret");
    } else {
      reg.setCompanyId("c");
    }
    reg.allowPlainHttp(c.allowed);
    EXPECT_EQ(reg.requestAccountInfo(), c.sent) << c.url << c.credentials << c.allowed;
    EXPECT_EQ(server.count("/api/accountinfo"), c.sent ? 1u : 0u) << c.url;
    if (c.credentials && !c.allowed && c.url.compare(0, 5, "https") != 0) {
      EXPECT_EQ(reg.errorMessage,
                "The web server address does not start with https://: the account e-mail address and password "
                "would travel unencrypted to 127.0.0.1, readable by anyone on the way. Nothing was sent.");
    }
  }
  EXPECT_FALSE(sendsPasswordInClear("https://example.com/"));
  EXPECT_FALSE(sendsPasswordInClear("HTTPS://example.com/"));
  EXPECT_TRUE(sendsPasswordInClear("http://example.com/"));
  EXPECT_EQ(plainHttpRefusal("http://user:pw@host.example:8080/x").find("pw"), std::string::npos);

  // Redirects: within the origin the form follows (at most two), to another origin never.
  FakeWebServer other;
  other.route("/api/accountinfo", 200, R"({"company_id":"c-other"})");
  server.route("/same/api/accountinfo", [&](const WebRequest&) { return WebReply{307, "", server.url("/api/accountinfo")}; });
  server.route("/away/api/accountinfo", [&](const WebRequest&) { return WebReply{307, "", other.url("/api/accountinfo")}; });
  server.route("/away302/api/accountinfo",
               [&](const WebRequest&) { return WebReply{302, "", other.url("/api/accountinfo")}; });
  server.route("/loop/api/accountinfo", [&](const WebRequest&) { return WebReply{308, "", server.url("/loop/api/accountinfo")}; });
  const struct {
    const char* path;
    bool ok;
    std::string error;
    size_t atOrigin;   // requests the first server received
  } redirects[] = {
      {"/same/", true, "", 2},
      {"/away/", false,
       "The web server redirected the registration to another address (127.0.0.1); the account password is sent "
       "only to the address given.",
       1},
      {"/away302/", false,
       "The web server redirected the registration to another address (127.0.0.1); the account password is sent "
       "only to the address given.",
       1},
      {"/loop/", false, "Failed to connect to Zandrel Vantor Web Server to register. Number of redirects hit maximum amount",
       3},
  };
  for (const auto& r : redirects) {
    server.clear_requests();
    WebRegister reg(server.url(r.path), tree.config_dir());
    reg.allowPlainHttp(true);
    reg.setCredentials("user", "secret");
    EXPECT_EQ(reg.requestAccountInfo(), r.ok) << r.path << reg.errorMessage;
    EXPECT_EQ(reg.errorMessage, r.error) << r.path;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), r.atOrigin) << r.path;
    for (const auto& q : requests) {
      EXPECT_EQ(q.method, "POST");
      EXPECT_EQ(q.body, requests[0].body);
    }
    if (r.ok) {
      EXPECT_EQ(reg.getCompanyId(), "c-ok");
    }
  }
  EXPECT_EQ(other.requests().size(), 0u) << "the form reached another origin";
}

TEST(SetNameValue, FirstMatchOrAppend) {
  Json::Value entries(Json::arrayValue);
  setNameValue(entries, "a", "1");
  setNameValue(entries, "b", "2");
  Json::Value dup(Json::objectValue);
  dup["name"] = "a";
  dup["value"] = "old";
  entries.append(dup);
  setNameValue(entries, "a", "3");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["value"].asString(), "3");
  EXPECT_EQ(entries[1]["value"].asString(), "2");
  EXPECT_EQ(entries[2]["value"].asString(), "old");   // later entries of the name stay
}

}  // namespace
