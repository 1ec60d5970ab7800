/*
 * Implements a fake ONVIF device over plain HTTP and a UDP WS-Discovery responder for tests. The
 * device's accept thread starts one serve thread per connection; serve splits the byte stream into
 * HTTP requests and hands each to answer, which records it, checks the authentication scripted for
 * its operation and then returns an error or the scripted SOAP reply from soapAnswer. Settings and
 * records live in Impl under one mutex that the setters and readers take too. The responder's own
 * thread answers each probe with the scripted messages.
 */
#include "kestrova_testing/fake_onvif.h"

#include "kestrova_testing/tls.h"

#include <ovrasupport/ovrasupport.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace kestrova_testing {

namespace {

// Lowercase hex, two characters a byte, as HTTP digest compares it: MD5 gives 32 characters.
std::string hexDigest(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// Text of the first element with that local name (any prefix), "" when absent.
std::string tagText(const std::string& body, const std::string& name) {
  size_t pos = 0;
  // A hit counts only when preceded by '<' or ':' and followed by '>' or a space, so "Nonce"
  // matches <wsse:Nonce EncodingType="..."> whatever the prefix; a closing tag is skipped by the
  // check on the '<' before it.
  while ((pos = body.find(name, pos)) != std::string::npos) {
    const size_t before = pos == 0 ? std::string::npos : pos - 1;
    const size_t after = pos + name.size();
    if (before != std::string::npos && (body[before] == '<' || body[before] == ':') && after < body.size() &&
        (body[after] == '>' || body[after] == ' ')) {
      size_t start = body.rfind('<', pos);
      if (start != std::string::npos && body[start + 1] != '/') {
        const size_t open = body.find('>', after);
        // Only the text up to the next '<' is returned, so an element with child elements yields
        // "".
        const size_t close = body.find('<', open);
        if (open != std::string::npos && close != std::string::npos) return body.substr(open + 1, close - open - 1);
      }
    }
    pos = after;
  }
  return std::string();
}

std::string digestField(const std::string& header, const std::string& key) {
  size_t pos = 0;
  while ((pos = header.find(key + "=", pos)) != std::string::npos) {
    // The key must start the header or follow a space or comma, so looking up "nonce" skips
    // "cnonce=". Quoted values end at the next quote, bare ones such as nc=00000001 at the next
    // comma or space.
    if (pos == 0 || header[pos - 1] == ' ' || header[pos - 1] == ',') {
      size_t v = pos + key.size() + 1;
      if (v < header.size() && header[v] == '"') {
        const size_t end = header.find('"', v + 1);
        return header.substr(v + 1, end - v - 1);
      }
      const size_t end = header.find_first_of(", ", v);
      return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    pos += key.size();
  }
  return std::string();
}

const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\"><s:Body>";
const char* kEnvelopeClose = "</s:Body></s:Envelope>";
const char* kRealm = "fake-onvif";
// The nonce every plain digest challenge carries; DigestStaleOnce treats an answer naming it as
// stale.
const char* kNonce = "6b3f0c1e2d4a59687f8e9d0c1b2a3948";

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer an error instead of SIGPIPE, so a client hanging
    // up cannot end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct FakeOnvifDevice::Impl {
  int listenFd = -1;
  // Ends the accept loop and every serve loop within one 50 ms poll.
  std::atomic<bool> stop{false};
  std::thread acceptThread;
  std::mutex threadsMutex;
  // One thread per accepted connection, joined only by the destructor.
  std::vector<std::thread> connections;

  // Guards the settings, records and counters below, used both by the setters and by every serve
  // thread.
  mutable std::mutex mutex;
  std::string user, password;
  std::map<Op, Auth> auth;
  std::map<Op, Behaviour> behaviour;
  std::vector<Profile> profiles = FakeOnvifDevice::defaultProfiles();
  std::vector<Profile> profiles2;
  bool offersMedia2 = false;
  int delayMs = 0;
  size_t oversize = 0;
  std::vector<Request> requests;
  size_t leaks = 0;
  size_t tlsHellos = 0;
  // The device's own port, used in the external entity's address.
  int port = 0;
  unsigned freshNonces = 0;   // nonces handed out after a stale one
  // Kept here so the CA file tlsCaFile() names outlives startTls.
  std::unique_ptr<TestCertificates> certs;
  TlsFront front;

  void acceptLoop();
  void serve(int fd);
  // What to do beyond sending the reply.
  struct Misbehaviour {
    bool reset = false;
    bool silent = false;
    bool closeAfter = false;
    int delayMs = 0;
  };
  std::string answer(const std::string& method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                     Misbehaviour& how);
  std::string soapAnswer(Op op, const std::string& body, Behaviour b);
};

// Without a length the reply carries Connection: close instead, and the connection must be closed
// to end the body. Statuses other than 200, 401 and 400 get the text "Error".
static std::string httpResponse(int status, const std::string& body, const std::string& extra = "",
                                bool withLength = true) {
  const char* text = status == 200 ? "OK" : status == 401 ? "Unauthorized" : status == 400 ? "Bad Request"
                                                                                             : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + text +
         "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" +
         (withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string("Connection: close\r\n")) +
         extra + "\r\n" + body;
}

// Checked in this order on the raw body; the Media2 namespace anywhere in it turns GetProfiles and
// GetStreamUri into their Media2 operations.
static FakeOnvifDevice::Op opOf(const std::string& body) {
  using Op = FakeOnvifDevice::Op;
  const bool media2 = body.find("ver20/media/wsdl") != std::string::npos;
  if (body.find("GetCapabilities") != std::string::npos) return Op::Capabilities;
  if (body.find("GetServices") != std::string::npos) return Op::Services;
  if (body.find("GetProfiles") != std::string::npos) return media2 ? Op::Profiles2 : Op::Profiles;
  if (body.find("GetStreamUri") != std::string::npos) return media2 ? Op::StreamUri2 : Op::StreamUri;
  return Op::Other;
}

std::string FakeOnvifDevice::Impl::soapAnswer(Op op, const std::string& body, Behaviour b) {
  // These three replies ignore the operation, so they apply even to requests the device does not
  // know.
  if (b == Behaviour::NotXml) return httpResponse(200, "this is not a SOAP answer\n");
  if (b == Behaviour::EmptyBody) return httpResponse(200, "");
  if (b == Behaviour::Fault) {
    return httpResponse(400, std::string(kEnvelopeOpen) +
                                 "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:NotAuthorized"
                                 "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">Sender not "
                                 "Authorized</s:Text></s:Reason></s:Fault>" +
                                 kEnvelopeClose);
  }
  // The DOCTYPE must come before the root element, so the envelope's own XML declaration is cut
  // off and the entity declaration takes its place; &leak; then goes inside each answer's
  // addresses, names or URI, and a client that expands it fetches /leak.
  const std::string open = b == Behaviour::ExternalEntity
                               ? "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY leak SYSTEM "
                                 "\"http://127.0.0.1:" + std::to_string(port) + "/leak\">]>" +
                                     std::string(kEnvelopeOpen).substr(std::strlen("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
                               : std::string(kEnvelopeOpen);
  const std::string leak = b == Behaviour::ExternalEntity ? "&leak;" : "";
  std::string out;
  switch (op) {
    case Op::Capabilities:
      // The media address names another host on purpose: clients must keep talking to us.
      out = "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://127.0.0.2:1/onvif/"
            "device_service</tt:XAddr></tt:Device><tt:Media><tt:XAddr>http://127.0.0.2:1/onvif/media_service" +
            leak + "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>";
      break;
    case Op::Services: {
      // Addresses name another host on purpose, as for the capabilities.
      auto service = [&](const char* ns, const char* path) {
        return std::string("<tds:Service><tds:Namespace>") + ns + "</tds:Namespace><tds:XAddr>http://127.0.0.2:1" +
               path + leak + "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version>"
               "</tds:Service>";
      };
      out = "<tds:GetServicesResponse>" + service("http://www.onvif.org/ver10/device/wsdl", "/onvif/device_service") +
            service("http://www.onvif.org/ver10/media/wsdl", "/onvif/media_service") +
            (offersMedia2 ? service("http://www.onvif.org/ver20/media/wsdl", "/onvif/media2_service") : "") +
            "</tds:GetServicesResponse>";
      break;
    }
    case Op::Profiles:
    case Op::Profiles2: {
      const bool v2 = op == Op::Profiles2;
      const char* pfx = v2 ? "tr2" : "trt";
      out = std::string("<") + pfx + ":GetProfilesResponse>";
      // Media uses trt and tt names, Media2 tr2; a profile without an encoding is sent with its
      // name only.
      for (const Profile& p : v2 ? profiles2 : profiles) {
        out += std::string("<") + pfx + ":Profiles token=\"" + p.token + "\" fixed=\"true\"><" + (v2 ? "tr2" : "tt") +
               ":Name>" + p.name + leak + "</" + (v2 ? "tr2" : "tt") + ":Name>";
        if (!p.encoding.empty()) {
          const std::string enc = "<tt:Name>enc</tt:Name><tt:Encoding>" + p.encoding +
                                  "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(p.width) +
                                  "</tt:Width><tt:Height>" + std::to_string(p.height) +
                                  "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>";
          if (v2) {
            out += "<tr2:Configurations><tr2:VideoSource token=\"vs\"/><tr2:VideoEncoder token=\"ve_" + p.token +
                   "\">" + enc + "</tr2:VideoEncoder></tr2:Configurations>";
          } else {
            out += "<tt:VideoSourceConfiguration token=\"vs\"><tt:Name>src</tt:Name></tt:VideoSourceConfiguration>"
                   "<tt:VideoEncoderConfiguration token=\"ve_" + p.token + "\">" + enc +
                   "</tt:VideoEncoderConfiguration>";
          }
        }
        out += std::string("</") + pfx + ":Profiles>";
      }
      out += std::string("</") + pfx + ":GetProfilesResponse>";
      break;
    }
    case Op::StreamUri:
    case Op::StreamUri2: {
      const bool v2 = op == Op::StreamUri2;
      // The last profile with the requested token wins; an unknown token gives an empty URI.
      const std::string token = tagText(body, "ProfileToken");
      std::string uri;
      bool raw = false;
      for (const Profile& p : v2 ? profiles2 : profiles) {
        if (p.token == token) {
          uri = p.uri;
          raw = p.rawUri;
        }
      }
      std::string escaped;
      for (char c : uri) {
        if (!raw && c == '&') escaped += "&amp;";
        else if (!raw && c == '<') escaped += "&lt;";
        else escaped += c;
      }
      out = v2 ? "<tr2:GetStreamUriResponse><tr2:Uri>" + escaped + leak + "</tr2:Uri></tr2:GetStreamUriResponse>"
               : "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + escaped + leak +
                     "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
                     "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>";
      break;
    }
    // Other and Any get ActionNotSupported, with no Oversized padding.
    default:
      return httpResponse(400, std::string(kEnvelopeOpen) +
                                   "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:ActionNotSupported"
                                   "</s:Value></s:Subcode></s:Code></s:Fault>" + kEnvelopeClose);
  }
  if (b == Behaviour::Oversized || b == Behaviour::OversizedNoLength) {
    // Padding inside the answer, so the document stays a valid answer whatever its size.
    const size_t at = out.find('>') + 1;
    const size_t fixed = open.size() + out.size() + std::strlen(kEnvelopeClose);
    std::string padding;
    // fixed counts the document without padding: with fixed 500 and oversize 1002, 125 elements
    // are added and the body is 1000 bytes, within 3 of the target. An oversize at or below fixed
    // adds nothing.
    for (size_t n = fixed; n + 4 <= oversize; n += 4) padding += "<a/>";
    out.insert(at, padding);
    return httpResponse(200, open + out + kEnvelopeClose, "", b == Behaviour::Oversized);
  }
  return httpResponse(200, open + out + kEnvelopeClose);
}

std::string FakeOnvifDevice::Impl::answer(const std::string& method, const std::string& path,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body, Misbehaviour& how) {
  // /leak is counted before anything else, so an entity fetch needs no credentials and never shows
  // in requests().
  if (path == "/leak") {
    std::lock_guard<std::mutex> lock(mutex);
    ++leaks;
    return httpResponse(200, "leaked");
  }
  (void)method;
  Request rec;
  rec.op = opOf(body);
  rec.path = path;
  rec.body = body;
  std::string authorization;
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), "Authorization") == 0) authorization = h.second;
  }
  rec.httpAuthorization = !authorization.empty();
  rec.authorization = authorization;

  // Held through soapAnswer too, which reads the profiles and settings; the scripted delay is
  // served afterwards in serve, outside the lock.
  std::lock_guard<std::mutex> lock(mutex);
  // UsernameToken check: Base64(SHA-1(nonce + created + password)).
  const std::string tokenUser = tagText(body, "Username");
  const std::string tokenDigest = tagText(body, "Password");
  rec.nonce = tagText(body, "Nonce");
  const std::string created = tagText(body, "Created");
  if (!tokenUser.empty()) {
    std::vector<unsigned char> nonce;
    // A nonce that is not valid Base64 leaves validToken false.
    if (ovrasupport::base64_decode(rec.nonce, nonce)) {
      std::string material(nonce.begin(), nonce.end());
      material += created + password;
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(material.data(), material.size(), d, &n, EVP_sha1(), nullptr);
      rec.validToken = tokenUser == user && ovrasupport::base64_encode(d, n) == tokenDigest;
    }
  }
  bool digestOk = false;
  // The qop=auth form: MD5(HA1:nonce:nc:cnonce:qop:HA2), with HA2 taken over POST and the uri
  // field. Any nonce passes here; only the stale modes look at which one came.
  if (authorization.compare(0, 7, "Digest ") == 0) {
    const std::string ha1 = hexDigest(digestField(authorization, "username") + ":" + kRealm + ":" + password, EVP_md5());
    const std::string ha2 = hexDigest("POST:" + digestField(authorization, "uri"), EVP_md5());
    const std::string expect = hexDigest(ha1 + ":" + digestField(authorization, "nonce") + ":" +
                                             digestField(authorization, "nc") + ":" +
                                             digestField(authorization, "cnonce") + ":" +
                                             digestField(authorization, "qop") + ":" + ha2,
                                         EVP_md5());
    digestOk = digestField(authorization, "username") == user && digestField(authorization, "response") == expect;
  }
  // Recorded before any check, so rejected attempts are counted too.
  requests.push_back(rec);

  // An entry for the exact operation beats one for Op::Any; with neither, the fallback applies.
  auto pick = [&](const auto& table, auto fallback) {
    auto it = table.find(rec.op);
    if (it != table.end()) return it->second;
    it = table.find(Op::Any);
    return it != table.end() ? it->second : fallback;
  };
  const Auth a = pick(auth, Auth::None);
  const Behaviour b = pick(behaviour, Behaviour::Normal);
  const std::string challenge = std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                                kNonce + "\", algorithm=MD5\r\n";
  if (a == Auth::Digest && !digestOk) return httpResponse(401, "", challenge);
  // With DigestStale every digest answer, right or wrong, gets a stale 401 with a new nonce
  // starting "fresh" and a counter; with DigestStaleOnce only an answer naming kNonce does, and a
  // retry with the fresh nonce is checked as Digest. A request without digest credentials gets the
  // plain challenge.
  if (a == Auth::DigestStale || a == Auth::DigestStaleOnce) {
    const bool answered = authorization.compare(0, 7, "Digest ") == 0;
    const bool firstNonce = digestField(authorization, "nonce") == kNonce;
    if (answered && (a == Auth::DigestStale || firstNonce)) {
      const std::string fresh = "fresh" + std::to_string(++freshNonces) + "0f1e2d3c4b5a6978";
      return httpResponse(401, "", std::string("WWW-Authenticate: Digest realm=\"") + kRealm +
                                       "\", qop=\"auth\", nonce=\"" + fresh + "\", algorithm=MD5, stale=true\r\n");
    }
    if (!digestOk) return httpResponse(401, "", challenge);
  }
  if (a == Auth::Basic) {
    std::vector<unsigned char> decoded;
    const bool basicOk = authorization.compare(0, 6, "Basic ") == 0 &&
                         ovrasupport::base64_decode(authorization.substr(6), decoded) &&
                         std::string(decoded.begin(), decoded.end()) == user + ":" + password;
    if (!basicOk) return httpResponse(401, "", std::string("WWW-Authenticate: Basic realm=\"") + kRealm + "\"\r\n");
  }
  // Answers with the digest challenge even when valid HTTP credentials came, since only the token
  // counts.
  if (a == Auth::WsSecurityOr401 && !rec.validToken) return httpResponse(401, "", challenge);
  // Reuses the Fault reply: HTTP 400 with subcode ter:NotAuthorized.
  if (a == Auth::WsSecurity && !rec.validToken) return soapAnswer(rec.op, body, Behaviour::Fault);
  // Reached only once authentication passed, so a rejected request never gets its scripted
  // behaviour.
  if (b == Behaviour::Reset) {
    how.reset = true;
    return std::string();
  }
  if (b == Behaviour::Silence) {
    how.silent = true;
    return std::string();
  }
  if (b == Behaviour::Delayed) how.delayMs = delayMs;
  // Only OversizedNoLength needs the close, since its body ends when the connection does.
  how.closeAfter = b == Behaviour::OversizedNoLength;
  return soapAnswer(rec.op, body, b);
}

void FakeOnvifDevice::Impl::serve(int fd) {
  std::string buffer;
  char chunk[8192];
  bool silent = false;
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // Polls of 50 ms let the loop notice stop without waiting for data.
    const int r = ::poll(&p, 1, 50);
    if (r < 0) break;
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    // After a Silence request, everything further is read and dropped, keeping the connection open
    // but mute until the peer closes or the device stops.
    if (silent) continue;
    buffer.append(chunk, static_cast<size_t>(n));
    // Only the first buffered byte is tested, so a client speaking TLS to the plain port is
    // counted and its connection closed.
    if (static_cast<unsigned char>(buffer[0]) == 0x16) {   // a TLS handshake record: not HTTP
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++tlsHellos;
      }
      break;
    }
    // Handles each complete request in the buffer in turn, so pipelined requests on a keep-alive
    // connection are all answered; a partial one waits for more bytes.
    for (;;) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) break;
      const std::string head = buffer.substr(0, end);
      std::vector<std::pair<std::string, std::string>> headers;
      size_t lineStart = head.find("\r\n");
      const std::string requestLine = head.substr(0, lineStart);
      size_t contentLength = 0;
      while (lineStart != std::string::npos) {
        const size_t next = head.find("\r\n", lineStart + 2);
        const std::string line = head.substr(lineStart + 2, next == std::string::npos ? std::string::npos
                                                                                        : next - lineStart - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          headers.emplace_back(line.substr(0, colon), value);
          if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
            // Header names are compared without case; without Content-Length the body counts as
            // empty.
            contentLength = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
          }
        }
        lineStart = next;
      }
      // The whole body must be buffered before the request is handled.
      if (buffer.size() < end + 4 + contentLength) break;
      const std::string body = buffer.substr(end + 4, contentLength);
      buffer.erase(0, end + 4 + contentLength);
      const size_t sp1 = requestLine.find(' ');
      const size_t sp2 = requestLine.find(' ', sp1 + 1);
      const std::string method = requestLine.substr(0, sp1);
      // From "POST /onvif/device_service HTTP/1.1", method is POST and path /onvif/device_service.
      const std::string path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      Misbehaviour how;
      const std::string reply = answer(method, path, headers, body, how);
      silent = how.silent;
      if (how.reset) {
        // Linger on with a zero timeout makes close send a reset instead of an orderly shutdown.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        return;
      }
      if (silent) break;
      const auto sendAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(how.delayMs);
      // Sleeps in 5 ms steps and stops waiting once stop is set, so a long delay does not hold up
      // destruction.
      while (!stop.load() && std::chrono::steady_clock::now() < sendAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // A failed send or a reply without a length ends the connection; otherwise it stays open for
      // the next request.
      if (!sendAll(fd, reply) || how.closeAfter) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

void FakeOnvifDevice::Impl::acceptLoop() {
  while (!stop.load()) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(threadsMutex);
    // Each connection gets its own thread, so a silent or delayed one does not block the others.
    connections.emplace_back(&Impl::serve, this, fd);
  }
}

FakeOnvifDevice::FakeOnvifDevice(int port, bool ipv6) : impl_(new Impl) {
  impl_->listenFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  const int one = 1;
  ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With port 0 the kernel picks one, and getsockname reads back the port bound; when bind or
  // listen fails, port() stays 0.
  if (::bind(impl_->listenFd, addr, len) == 0 && ::listen(impl_->listenFd, 64) == 0 &&
      ::getsockname(impl_->listenFd, addr, &len) == 0) {
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  impl_->port = port_;
  impl_->acceptThread = std::thread(&Impl::acceptLoop, impl_.get());
}

FakeOnvifDevice::~FakeOnvifDevice() {
  // The TLS front stops first; the accept thread is then joined before threadsMutex is taken, so
  // the list of connection threads no longer grows while each is joined.
  impl_->front.stop();
  impl_->stop = true;
  impl_->acceptThread.join();
  std::lock_guard<std::mutex> lock(impl_->threadsMutex);
  for (auto& t : impl_->connections) t.join();
  ::close(impl_->listenFd);
}

void FakeOnvifDevice::setCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->user = user;
  impl_->password = password;
}

void FakeOnvifDevice::setAuth(Op op, Auth auth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Op::Any clears every per-operation entry first, so it replaces all earlier settings; a later
  // call for one operation overrides Any for that one.
  if (op == Op::Any) impl_->auth.clear();
  impl_->auth[op] = auth;
}

void FakeOnvifDevice::setBehaviour(Op op, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (op == Op::Any) impl_->behaviour.clear();
  impl_->behaviour[op] = behaviour;
}

void FakeOnvifDevice::setProfiles(const std::vector<Profile>& profiles) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->profiles = profiles;
}

void FakeOnvifDevice::setProfiles2(const std::vector<Profile>& profiles) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->profiles2 = profiles;
  // Setting Media2 profiles also lists the Media2 service; a later setOffersMedia2(false) hides it
  // while keeping the profiles.
  impl_->offersMedia2 = true;
}

void FakeOnvifDevice::setOffersMedia2(bool offered) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->offersMedia2 = offered;
}

void FakeOnvifDevice::setDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->delayMs = ms;
}

void FakeOnvifDevice::setOversizeBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->oversize = bytes;
}

std::vector<FakeOnvifDevice::Profile> FakeOnvifDevice::defaultProfiles() {
  return {{"MainStream", "prof_main", "H264", 1920, 1080, "rtsp://127.0.0.1:8554/main", false},
          {"SubStream", "prof_sub", "JPEG", 640, 360, "rtsp://127.0.0.1:8554/sub", false}};
}

bool FakeOnvifDevice::startTls(int port) {
  // Once the front has a port, further calls return true and keep the first certificates.
  if (impl_->front.port() > 0) return true;
  impl_->certs.reset(new TestCertificates());
  return impl_->front.start(*impl_->certs, port_, port);
}

int FakeOnvifDevice::tlsPort() const { return impl_->front.port(); }

std::string FakeOnvifDevice::tlsCaFile() const { return impl_->certs ? impl_->certs->ca_file() : std::string(); }

std::string FakeOnvifDevice::tlsError() const { return impl_->front.error(); }

std::vector<FakeOnvifDevice::Request> FakeOnvifDevice::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

size_t FakeOnvifDevice::count(Op op) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  size_t n = 0;
  // Op::Any counts every request.
  for (const auto& r : impl_->requests) n += (op == Op::Any || r.op == op) ? 1 : 0;
  return n;
}

size_t FakeOnvifDevice::leakFetches() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->leaks;
}

size_t FakeOnvifDevice::tlsHellos() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tlsHellos;
}

void FakeOnvifDevice::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

// ---- WS-Discovery responder ----------------------------------------------------------

namespace {
const char* kDiscoveryOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">";
}

FakeDiscoveryResponder::FakeDiscoveryResponder(bool multicast, const std::string& interfaceAddress) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Multicast binds the WS-Discovery port 3702 on all addresses, with SO_REUSEADDR so other
  // sockets may bind it too; otherwise a free loopback port is taken.
  if (multicast) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(3702);
  } else {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  socklen_t len = sizeof addr;
  // A failed bind or join closes the socket and leaves fd_ at -1, so ok() is false and no thread
  // starts.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  interface_ = interfaceAddress;
  if (multicast) {
    ip_mreq mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    inet_pton(AF_INET, interfaceAddress.c_str(), &mreq.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  thread_ = std::thread(&FakeDiscoveryResponder::loop, this);
}

FakeDiscoveryResponder::~FakeDiscoveryResponder() {
  stop_ = true;
  // The thread exists only when setup succeeded.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FakeDiscoveryResponder::addMessage(const std::string& xml) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(xml);
}

std::vector<std::string> FakeDiscoveryResponder::probeTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

void FakeDiscoveryResponder::loop() {
  // 65536 bytes hold any UDP datagram.
  std::vector<char> buf(65536);
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string msg(buf.data(), static_cast<size_t>(n));
    // A message must contain "Probe>" and not "ProbeMatches", so Hello, Bye and probe matches, its
    // own included, are ignored.
    if (msg.find("Probe>") == std::string::npos || msg.find("ProbeMatches") != std::string::npos) continue;
    std::vector<std::string> replies;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      types_.push_back(tagText(msg, "Types"));
      // Types are recorded and messages copied under the lock; sending happens after it is
      // released.
      replies = messages_;
    }
    ++probes_;
    const std::string messageId = tagText(msg, "MessageID");
    for (std::string& r : replies) {
      const size_t at = r.find(kRelatesToProbe);
      // Only the first placeholder in each message is replaced; a probe without a MessageID puts
      // an empty string there.
      if (at != std::string::npos) r.replace(at, std::strlen(kRelatesToProbe), messageId);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

bool FakeDiscoveryResponder::announce(const std::string& xml) {
  // Needs an open socket and a dotted IPv4 interface address given to the constructor.
  if (fd_ < 0 || interface_.empty()) return false;
  in_addr local{};
  if (inet_pton(AF_INET, interface_.c_str(), &local) != 1) return false;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(3702);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  // True only when the whole message went out as one datagram.
  return ::sendto(fd_, xml.data(), xml.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
         static_cast<ssize_t>(xml.size());
}

// relatesTo defaults to the placeholder the responder replaces with each probe's MessageID; every
// argument goes into the XML as given.
std::string FakeDiscoveryResponder::probeMatch(const std::string& xaddrs, const std::string& types,
                                               const std::string& endpoint, const std::string& relatesTo) {
  return std::string(kDiscoveryOpen) +
         "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>"
         "<a:RelatesTo>" + relatesTo + "</a:RelatesTo></s:Header>"
         "<s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>" + endpoint +
         "</a:Address></a:EndpointReference><d:Types>" + types +
         "</d:Types><d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/FakeCam"
         "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

// Hello and Bye carry no RelatesTo, being announcements rather than answers to a probe.
std::string FakeDiscoveryResponder::hello(const std::string& xaddrs, const std::string& endpoint) {
  return std::string(kDiscoveryOpen) +
         "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello</a:Action></s:Header>"
         "<s:Body><d:Hello><a:EndpointReference><a:Address>" + endpoint +
         "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:XAddrs>" + xaddrs +
         "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:Hello></s:Body></s:Envelope>";
}

std::string FakeDiscoveryResponder::bye(const std::string& endpoint) {
  return std::string(kDiscoveryOpen) +
         "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye</a:Action></s:Header>"
         "<s:Body><d:Bye><a:EndpointReference><a:Address>" + endpoint +
         "</a:Address></a:EndpointReference></d:Bye></s:Body></s:Envelope>";
}

}  // namespace kestrova_testing
