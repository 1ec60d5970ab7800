#include "kestrova_testing/fakeweb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <civetweb.h>
#include <CivetServer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kestrova_testing/temp_dir.h"

extern char** environ;

namespace kestrova_testing {

namespace {

// Runs a program found on PATH with an argument vector; its output goes to `log`.
bool run(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

const char* const kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Kestrova Test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Terminates TLS and relays the bytes both ways to the plain server, one connection at
// a time per thread. A client that refuses the certificate just ends its connection.
const char* const kTlsFront = R"(import select, socket, ssl, sys, threading
cert, key, backend = sys.argv[1], sys.argv[2], int(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(('127.0.0.1', 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)

def serve(conn):
    tls = back = None
    try:
        conn.settimeout(30)
        tls = context.wrap_socket(conn, server_side=True)
        back = socket.create_connection(('127.0.0.1', backend), timeout=30)
        while True:
            ready = [tls] if tls.pending() else select.select([tls, back], [], [], 30)[0]
            if not ready:
                break
            closed = False
            for s in ready:
                data = s.recv(65536)
                if not data:
                    closed = True
                    break
                (back if s is tls else tls).sendall(data)
            if closed:
                break
    except Exception:
        pass
    finally:
        for s in (tls, back, conn):
            try:
                if s is not None:
                    s.close()
            except Exception:
                pass

while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

}  // namespace

std::string WebRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

bool WebRequest::has_header(const std::string& name) const {
  for (const auto& h : headers) {
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// ---- certificates -----------------------------------------------------------------------

TestCertificates::TestCertificates() {
  dir_ = make_temp_dir("kestrova-certs");
  if (dir_.empty()) {
    error_ = "cannot create a temporary folder";
    return;
  }
  const std::string config = dir_ + "/openssl.cnf";
  const std::string log = dir_ + "/openssl.log";
  ca_ = dir_ + "/ca.pem";
  cert_ = dir_ + "/server.pem";
  key_ = dir_ + "/server.key";
  const std::string ca_key = dir_ + "/ca.key";
  const std::string csr = dir_ + "/server.csr";
  if (!write_text(config, kOpensslConfig)) {
    error_ = "cannot write " + config;
    return;
  }
  const std::vector<std::string> key_args = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> make_ca = {"openssl", "req", "-x509", "-config", config,
                                      "-extensions", "ca_ext", "-days", "2",
                                      "-keyout", ca_key, "-out", ca_};
  make_ca.insert(make_ca.begin() + 2, key_args.begin(), key_args.end());
  std::vector<std::string> make_csr = {"openssl", "req", "-new", "-config", config,
                                       "-subj", "/CN=127.0.0.1", "-keyout", key_, "-out", csr};
  make_csr.insert(make_csr.begin() + 2, key_args.begin(), key_args.end());
  const std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-CA", ca_,
                                         "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                                         "-extfile", config, "-extensions", "server_ext",
                                         "-out", cert_};
  if (!run(make_ca, log) || !run(make_csr, log) || !run(sign, log)) {
    error_ = "openssl could not make the test certificates (see " + log + ")";
    return;
  }
  ok_ = true;
}

TestCertificates::~TestCertificates() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// ---- server -------------------------------------------------------------------------------

struct FakeWebServer::Impl : public CivetHandler {
  Impl()
      : server(std::vector<std::string>{"listening_ports", "127.0.0.1:0", "num_threads", "8",
                                        "enable_keep_alive", "no"}) {
    server.addHandler("/", this);
  }
  ~Impl() override {
    stop_tls();
    // civetweb notices its stop request only when its listener wakes up (every 2 s on
    // its own): knock until it has stopped.
    const int port = server.getListeningPorts().at(0);
    std::atomic<bool> closed{false};
    std::thread knocker([&closed, port] {
      while (!closed.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    server.close();
    closed = true;
    knocker.join();
  }

  bool handleGet(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handlePost(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handlePut(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handleDelete(CivetServer*, mg_connection* conn) override { return serve(conn); }

  bool serve(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    WebRequest req;
    req.method = info->request_method;
    req.path = info->local_uri_raw != nullptr ? info->local_uri_raw : info->local_uri;
    if (info->query_string != nullptr) req.query = info->query_string;
    for (int i = 0; i < info->num_headers; ++i) {
      req.headers.emplace_back(info->http_headers[i].name, info->http_headers[i].value);
    }
    char buf[8192];
    int n;
    while ((n = mg_read(conn, buf, sizeof buf)) > 0) req.body.append(buf, static_cast<size_t>(n));

    Handler handler;
    {
      std::lock_guard<std::mutex> guard(mutex);
      recorded.push_back(req);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = it->second;
    }
    WebReply reply;
    if (handler) {
      reply = handler(req);
    } else {
      reply.status = 404;
      reply.body = "no route";
      reply.content_type = "text/plain";
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n" +
                       "Content-Type: " + reply.content_type + "\r\n" +
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                       "Connection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    head += "\r\n";
    mg_write(conn, head.data(), head.size());
    mg_write(conn, reply.body.data(), reply.body.size());
    return true;
  }

  bool start_tls() {
    if (tls_port > 0) return true;
    certs.reset(new TestCertificates());
    if (!certs->ok()) {
      error = certs->error();
      return false;
    }
    const std::string script = certs->dir() + "/tls_front.py";
    if (!write_text(script, kTlsFront)) {
      error = "cannot write " + script;
      return false;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (certs->dir() + "/tls_front.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The distribution's interpreter when there is one (wrappers on PATH can be slow).
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script, certs->cert_file(), certs->key_file(),
                                     std::to_string(server.getListeningPorts().at(0))};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&tls_pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      tls_pid = -1;
      error = "cannot run python3";
      return false;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char chunk[64];
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got <= 0) break;
      line.append(chunk, static_cast<size_t>(got));
    }
    ::close(out[0]);
    tls_port = std::atoi(line.c_str());
    if (tls_port <= 0) {
      stop_tls();
      error = "the TLS front did not start (see " + certs->dir() + "/tls_front.log)";
      return false;
    }
    return true;
  }

  void stop_tls() {
    if (tls_pid > 0) {
      ::kill(tls_pid, SIGTERM);
      ::waitpid(tls_pid, nullptr, 0);
      tls_pid = -1;
    }
    tls_port = 0;
  }

  CivetServer server;
  mutable std::mutex mutex;
  std::map<std::string, Handler> routes;
  std::vector<WebRequest> recorded;
  std::unique_ptr<TestCertificates> certs;
  pid_t tls_pid = -1;
  int tls_port = 0;
  std::string error;
};

FakeWebServer::FakeWebServer() : impl_(new Impl()) {}
FakeWebServer::~FakeWebServer() = default;

int FakeWebServer::port() const { return impl_->server.getListeningPorts().at(0); }

std::string FakeWebServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeWebServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

void FakeWebServer::route(const std::string& path, int status, const std::string& body) {
  route(path, [status, body](const WebRequest&) {
    WebReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
  });
}

std::vector<WebRequest> FakeWebServer::requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->recorded;
}

size_t FakeWebServer::count(const std::string& path) const {
  size_t n = 0;
  for (const auto& r : requests()) n += r.path == path ? 1 : 0;
  return n;
}

void FakeWebServer::clear_requests() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->recorded.clear();
}

bool FakeWebServer::start_tls() { return impl_->start_tls(); }
int FakeWebServer::tls_port() const { return impl_->tls_port; }

std::string FakeWebServer::tls_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port()) + path;
}

std::string FakeWebServer::ca_file() const {
  return impl_->certs ? impl_->certs->ca_file() : std::string();
}

const std::string& FakeWebServer::error() const { return impl_->error; }

std::string form_escape(const std::string& text) {
  std::string out;
  char hex[4];
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string registration_form(const std::string& user, const std::string& pwhash,
                              const std::string& base) {
  return "username=" + form_escape(user) + "&pwhash=" + form_escape(pwhash) +
         "&request_url=" + form_escape(base);
}

}  // namespace kestrova_testing
