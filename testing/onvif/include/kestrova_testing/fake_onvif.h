// A scripted ONVIF device on 127.0.0.1 or ::1 (plain HTTP, keep-alive; HTTPS too on a
// second port after startTls()) and a WS-Discovery responder for tests and benchmarks.
// The device lists its services (GetServices), Media2 among them once Media2 profiles are
// set.
//
//   kestrova_testing::FakeOnvifDevice cam;
//   cam.setCredentials("admin", "secret");
//   cam.setAuth(FakeOnvifDevice::Op::Any, FakeOnvifDevice::Auth::Digest);
//   OnvifDeviceQuery q("127.0.0.1", cam.port(), "admin", "secret");
//
// Operations are told apart by the request body; each can require an authentication
// form and misbehave in a scripted way. Every request is recorded.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova_testing {

class FakeOnvifDevice {
public:
  enum class Op { Any, Capabilities, Services, Profiles, StreamUri, Profiles2, StreamUri2, Other };
  enum class Auth {
    None,         // anything passes
    Digest,       // HTTP digest with the device's credentials, else 401 with a digest challenge
    WsSecurity,   // a valid UsernameToken digest, else a SOAP fault "ter:NotAuthorized"
    WsSecurityOr401,  // a valid UsernameToken, else HTTP 401 (whatever HTTP credentials came)
    Basic,            // HTTP Basic with the device's credentials, else 401 offering only Basic
    DigestStale,      // every digest answer gets 401 "stale=true" with a fresh nonce, for ever
    DigestStaleOnce   // the first nonce of a request is called stale; a fresh one works as Digest
  };
  enum class Behaviour {
    Normal,
    Fault,            // SOAP fault with subcode ter:NotAuthorized
    NotXml,           // 200 with a text body
    ExternalEntity,   // a document declaring an external entity that points back at /leak
    EmptyBody,        // 200 with no content
    Reset,            // the connection is reset after the request was read
    Silence,          // the request is read and never answered
    Delayed,          // the normal answer, sent after setDelayMs()
    Oversized,        // the normal answer padded with "<a/>" elements to setOversizeBytes()
    OversizedNoLength // the same without Content-Length, the end marked by closing
  };
  struct Profile {
    std::string name;
    std::string token;
    std::string encoding;   // "" for a profile without a video encoder configuration
    int width = 0;
    int height = 0;
    std::string uri;        // returned by GetStreamUri (placed in the XML unescaped when raw)
    bool rawUri = false;
  };
  struct Request {
    Op op = Op::Other;
    std::string path;
    bool httpAuthorization = false;   // carried an Authorization header
    std::string authorization;        // its value
    bool validToken = false;          // carried a UsernameToken whose digest checks out
    std::string nonce;                // the token's nonce ("" without one)
    std::string body;
  };

  // Listens on 127.0.0.1:`port` (::1 with `ipv6`), or on a free port when 0 (a fixed port
  // only inside a private network namespace).
  explicit FakeOnvifDevice(int port = 0, bool ipv6 = false);
  ~FakeOnvifDevice();
  FakeOnvifDevice(const FakeOnvifDevice&) = delete;
  FakeOnvifDevice& operator=(const FakeOnvifDevice&) = delete;

  int port() const { return port_; }

  void setCredentials(const std::string& user, const std::string& password);
  void setAuth(Op op, Auth auth);              // Op::Any sets every operation
  void setBehaviour(Op op, Behaviour behaviour);
  void setProfiles(const std::vector<Profile>& profiles);    // Media
  void setProfiles2(const std::vector<Profile>& profiles);   // Media2; offers the service
  void setOffersMedia2(bool offered);                        // Media2 in GetServices
  void setDelayMs(int ms);                                   // for Behaviour::Delayed
  void setOversizeBytes(size_t bytes);                       // for Behaviour::Oversized*
  static std::vector<Profile> defaultProfiles();   // MainStream H264 1920x1080, SubStream JPEG 640x360

  // HTTPS on 127.0.0.1:`port` (0: a free one; a fixed one only inside a private network
  // namespace) in front of the device: a TLS front (kestrova_testing/tls.h) with a
  // certificate made now, which no system trusts; tlsCaFile() names the CA that signed it.
  // Requests over it are recorded with the others. False, with tlsError(), on failure.
  bool startTls(int port = 0);
  int tlsPort() const;
  std::string tlsCaFile() const;
  std::string tlsError() const;

  std::vector<Request> requests() const;
  size_t count(Op op) const;
  size_t leakFetches() const;   // GET/POST of /leak: an external entity was fetched
  size_t tlsHellos() const;     // connections that opened with a TLS handshake (then closed)
  void clearRequests();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A WS-Discovery responder on a UDP socket. Each probe it receives is answered, to the
// sender, with the scripted messages in order.
class FakeDiscoveryResponder {
public:
  // Binds 127.0.0.1 on a free port. With `multicast`, binds 0.0.0.0:3702 and joins
  // 239.255.255.250 on the interface with address `interfaceAddress` (private namespace).
  explicit FakeDiscoveryResponder(bool multicast = false, const std::string& interfaceAddress = "");
  ~FakeDiscoveryResponder();
  FakeDiscoveryResponder(const FakeDiscoveryResponder&) = delete;
  FakeDiscoveryResponder& operator=(const FakeDiscoveryResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Messages to send for every probe.
  void addMessage(const std::string& xml);
  // In a message, kRelatesToProbe is replaced with the MessageID of the probe answered.
  static constexpr const char* kRelatesToProbe = "{relates-to-probe}";
  static std::string probeMatch(const std::string& xaddrs,
                                const std::string& types = "dn:NetworkVideoTransmitter tds:Device",
                                const std::string& endpoint = "urn:uuid:fake-device",
                                const std::string& relatesTo = kRelatesToProbe);
  static std::string hello(const std::string& xaddrs, const std::string& endpoint = "urn:uuid:fake-device");
  static std::string bye(const std::string& endpoint = "urn:uuid:fake-device");

  // Sends a message to 239.255.255.250:3702 from the joined interface (multicast only),
  // as a device announcing itself does.
  bool announce(const std::string& xml);

  size_t probes() const { return probes_.load(); }
  std::vector<std::string> probeTypes() const;   // the Types of every probe received

private:
  void loop();
  int fd_ = -1;
  int port_ = 0;
  std::string interface_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> probes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> types_;
  std::thread thread_;
};

}  // namespace kestrova_testing
