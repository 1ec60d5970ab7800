/*
 * Makes a throwaway CA and server certificate by running the openssl command three times into one
 * temporary folder, and runs a python3 TLS relay from a script written into that same folder.
 * TlsFront::start spawns the interpreter with its standard output on a pipe and learns the
 * listening port from the first line the script prints. stop sends SIGTERM and waits for the
 * process. The script and its log live in the certificates' folder, which the TestCertificates
 * destructor deletes, so the certificates must outlive the front.
 */
#include "kestrova_testing/tls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

extern char** environ;

namespace kestrova_testing {

namespace {

// Runs a program found on PATH; what it says goes to `log`.
bool run(const std::vector<std::string>& args, const std::string& log) {
  std::string output;
  // The output is appended to the log whether or not the program succeeded; success means an exit
  // code of 0.
  const int code = run_program(args, &output, 60000, true);
  std::ofstream(log, std::ios::app | std::ios::binary) << output;
  return code == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Returns false when the file could not be opened or written.
  return static_cast<bool>(out);
}

// With `prompt = no` and the [dn] section, openssl req runs without asking questions. The ca_ext
// and server_ext sections are chosen by -extensions in the commands below. The server's
// subjectAltName is the address clients check when they connect to 127.0.0.1.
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
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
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

// ---- certificates -----------------------------------------------------------------------

TestCertificates::TestCertificates() {
  // Where root's programs take a CA that ovrad.conf names from; readable by the other
  // accounts a test runs programs as.
  dir_ = make_temp_dir("kestrova-certs", root_only_temp_base());
  // If the chmod fails, dir_ is already set, so the destructor still removes the folder.
  if (dir_.empty() || ::chmod(dir_.c_str(), 0755) != 0) {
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
  // Makes an EC P-256 key. -nodes leaves it unencrypted, so neither openssl nor the relay needs a
  // passphrase.
  const std::vector<std::string> key_args = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> make_ca = {"openssl", "req", "-x509", "-config", config,
                                      "-extensions", "ca_ext", "-days", "2",
                                      "-keyout", ca_key, "-out", ca_};
  // The key options go right after "openssl req", as in openssl req -newkey ec ... -nodes -x509
  // -config ...
  make_ca.insert(make_ca.begin() + 2, key_args.begin(), key_args.end());
  std::vector<std::string> make_csr = {"openssl", "req", "-new", "-config", config,
                                       "-subj", "/CN=127.0.0.1", "-keyout", key_, "-out", csr};
  make_csr.insert(make_csr.begin() + 2, key_args.begin(), key_args.end());
  // -CAcreateserial writes a serial file next to the CA on the first signing. The server
  // extensions come from the same config file.
  const std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-CA", ca_,
                                         "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                                         "-extfile", config, "-extensions", "server_ext",
                                         "-out", cert_};
  // The steps run in order because each needs the files of the one before: the CSR is signed with
  // the CA's key and certificate. The first failure stops the chain, and ok_ stays false.
  if (!run(make_ca, log) || !run(make_csr, log) || !run(sign, log)) {
    error_ = "openssl could not make the test certificates (see " + log + ")";
    return;
  }
  ok_ = true;
}

TestCertificates::~TestCertificates() {
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so the destructor never throws.
    // It also deletes the front's script and log.
    std::filesystem::remove_all(dir_, ec);
  }
}

// ---- TLS front ----------------------------------------------------------------------------

TlsFront::~TlsFront() { stop(); }

bool TlsFront::start(const TestCertificates& certs, int backend_port, int port) {
  // A front that is already running is kept, and this call's arguments are ignored.
  if (port_ > 0) return true;
  if (!certs.ok()) {
    error_ = certs.error();
    return false;
  }
  const std::string script = certs.dir() + "/tls_front.py";
  if (!write_text(script, kTlsFront)) {
    error_ = "cannot write " + script;
    return false;
  }
  // Both pipe ends close on exec, but the dup2 copy onto descriptor 1 does not. Once the parent
  // closes out[1], the pipe reaches end-of-file as soon as the script exits.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Stdin comes from /dev/null, and stderr is appended to tls_front.log, where a Python traceback
  // lands if the script fails.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (certs.dir() + "/tls_front.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The distribution's interpreter when there is one (wrappers on PATH can be slow).
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python, script, certs.cert_file(), certs.key_file(),
                                   std::to_string(backend_port), std::to_string(port)};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until the spawn returns.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // posix_spawnp searches PATH when python is the bare "python3".
  const int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    error_ = "cannot run python3";
    return false;
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline, end of file, or 10 s without data. The script prints and flushes its
  // port right after listen, so the port already accepts connections when the line arrives.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char chunk[64];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    line.append(chunk, static_cast<size_t>(got));
  }
  ::close(out[0]);
  // atoi reads the leading digits, so an empty or garbled line gives 0, and the process is then
  // stopped.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    stop();
    error_ = "the TLS front did not start (see " + certs.dir() + "/tls_front.log)";
    return false;
  }
  return true;
}

void TlsFront::stop() {
  // SIGTERM is followed by a blocking waitpid, which also reaps the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // port_ is reset so a later start runs the front again.
  port_ = 0;
}

}  // namespace kestrova_testing
