// WS-Discovery probing over UDP: one socket per interface, one receiving thread.
#include "onvif/onvifclient.h"

#include "onvifxml.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace onvif {

namespace {

// The IPv4 WS-Discovery multicast group; probes go here when no targets are set, and each
// interface socket joins it.
const char* kGroup = "239.255.255.250";
// Caps the per-interface probe sockets; the Hello socket is added after this check, so there can
// be nine sockets in all.
const size_t kMaxSockets = 8;
// Each sendProbes call adds two ids, so 64 ids cover the last 32 rounds.
const size_t kMaxProbeIds = 64;   // message ids of the probes sent, newest kept

// Process-wide state of the single probe run, reached through state(); start_probe fills it, the
// receiving thread reads it, and stop_probe joins that thread before emptying it.
struct ProbeState {
  std::mutex mutex;   // guards everything below against concurrent start/stop
  ProbeCallback callback = nullptr;
  void* user = nullptr;
  std::vector<std::pair<std::string, int>> targets;   // empty: the multicast group
  std::vector<int> sockets;
  std::vector<in_addr> socketAddrs;
  size_t listenSockets = 0;             // trailing entries of `sockets` that only listen
  std::vector<std::string> probeIds;   // guarded by idsMutex (the receiving thread resends)
  std::mutex idsMutex;
  // Pipe whose write end stop_probe writes one byte to, so the receiving thread's poll returns at
  // once; -1 when closed.
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
};

// A function-local static, so one probe run exists per process, built on first use.
ProbeState& state() {
  static ProbeState s;
  return s;
}

// Sixteen random bytes formatted as a random UUID with a "uuid:" prefix; std::rand is used only
// when RAND_bytes fails.
std::string newMessageId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  // Sets the version nibble to 4 and the top variant bits to 10, as a random UUID requires.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[64];
  // The result is 41 characters, well within the 64-byte buffer.
  std::snprintf(out, sizeof out,
                "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The id goes into the MessageID header, which a ProbeMatch must echo in RelatesTo to pass
// receiveLoop; `types` is inserted unescaped.
std::string probeMessage(const std::string& messageId, const char* types) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
             "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
             "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
             "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
             "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
             "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
             "<s:Header><a:MessageID>") +
         messageId +
         "</a:MessageID><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "</s:Header><s:Body><d:Probe><d:Types>" +
         types + "</d:Types></d:Probe></s:Body></s:Envelope>";
}

void sendProbes(ProbeState& s) {
  std::vector<sockaddr_in> dests;
  // Without targets there is one destination, the group on the discovery port; otherwise each
  // target that parses as an IPv4 literal, and others, such as host names, are dropped without
  // notice.
  if (s.targets.empty()) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, kGroup, &d.sin_addr);
    dests.push_back(d);
  } else {
    for (const auto& t : s.targets) {
      sockaddr_in d{};
      d.sin_family = AF_INET;
      d.sin_port = htons(static_cast<uint16_t>(t.second));
      if (inet_pton(AF_INET, t.first.c_str(), &d.sin_addr) == 1) dests.push_back(d);
    }
  }
  // Two probes per call, one per type, each with its own recorded id.
  for (const char* types : {"tds:Device", "dn:NetworkVideoTransmitter"}) {
    const std::string id = newMessageId();
    {
      std::lock_guard<std::mutex> lock(s.idsMutex);
      s.probeIds.push_back(id);
      // Dropping the oldest id means answers to probes more than 32 calls old are rejected.
      if (s.probeIds.size() > kMaxProbeIds) s.probeIds.erase(s.probeIds.begin());
    }
    const std::string msg = probeMessage(id, types);
    // Stops before the trailing listen-only sockets, so the Hello socket sends nothing; send
    // errors are ignored.
    for (size_t i = 0; i + s.listenSockets < s.sockets.size(); ++i) {
      const int fd = s.sockets[i];
      for (const sockaddr_in& d : dests) {
        ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
      }
    }
  }
}

// Splits on whitespace and compares only what follows the last colon, so any prefix matches:
// "dn:NetworkVideoTransmitter" and "NetworkVideoTransmitter" both pass, "tds:Printer" does not.
bool typesRecognised(const std::string& types) {
  std::istringstream in(types);
  std::string t;
  while (in >> t) {
    const size_t colon = t.rfind(':');
    const std::string local = colon == std::string::npos ? t : t.substr(colon + 1);
    if (local == "Device" || local == "NetworkVideoTransmitter") return true;
  }
  return false;
}

struct Address {
  bool secure = false;
  int port = 0;
  std::string host;
  std::string path;
};

bool splitAddress(const std::string& text, Address& out) {
  CURLU* url = curl_url();
  if (!url) return false;
  bool ok = false;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
    curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    curl_url_get(url, CURLUPART_PORT, &port, 0);   // absent when the address names none
    curl_url_get(url, CURLUPART_PATH, &path, 0);
    const std::string s = scheme ? scheme : "";
    std::string h = host ? host : "";
    // Strips the brackets around an IPv6 host, e.g. "[fe80::1]" becomes "fe80::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if ((s == "http" || s == "https") && isValidHost(h)) {
      out.secure = s == "https";
      out.host = h;
      // Port 80 whenever the URL names none.
      out.port = port ? std::atoi(port) : 80;
      out.path = path ? path : "";
      ok = true;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
  }
  curl_url_cleanup(url);
  return ok;
}

// Rejects anything that is not an IPv4 literal, and any text starting with "169.", which takes in
// the 169.254 link-local range.
bool isUsableIpv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && host.compare(0, 4, "169.") != 0;
}

// A ProbeMatch answers one of our probes; anything else is unsolicited and could name
// any address to send credentials to.
bool relatesToOurProbe(ProbeState& s, const std::string& relatesTo) {
  if (relatesTo.empty()) return false;
  std::lock_guard<std::mutex> lock(s.idsMutex);
  return std::find(s.probeIds.begin(), s.probeIds.end(), relatesTo) != s.probeIds.end();
}

// Each poll waits up to one second; a second without traffic, or a poll error, counts as idle, and
// after resendInterval idle counts in a row the probes are resent, e.g. about 500 quiet seconds
// for 500. Any readable socket resets the count.
void receiveLoop(ProbeState* s, int resendInterval) {
  std::vector<pollfd> fds;
  for (int fd : s->sockets) fds.push_back({fd, POLLIN, 0});
  // The wake pipe goes last, which is why the read loop below stops one short of the end.
  fds.push_back({s->wake[0], POLLIN, 0});
  int idleCycles = 0;
  std::vector<char> buf(65536);
  while (!s->stopping.load()) {
    for (auto& p : fds) p.revents = 0;
    const int n = ::poll(fds.data(), fds.size(), 1000);
    // Checked again after poll, so a stop ends the loop without handling pending datagrams.
    if (s->stopping.load()) break;
    if (n <= 0) {
      if (++idleCycles >= resendInterval) {
        idleCycles = 0;
        sendProbes(*s);
      }
      continue;
    }
    idleCycles = 0;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // The 64 KiB buffer holds the largest UDP datagram, so each message is read whole;
      // MSG_DONTWAIT keeps the loop from blocking if nothing is left.
      const ssize_t got = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got <= 0) continue;
      int kind = 0;
      std::vector<ProbeRecord> records;
      std::string relatesTo;
      if (!parseDiscoveryMessage(std::string(buf.data(), static_cast<size_t>(got)), kind, records, &relatesTo)) {
        continue;
      }
      // Only ProbeMatches must answer a recorded probe; Hello and Bye records go to the callback
      // unchecked.
      if (kind == kProbeMatch && !relatesToOurProbe(*s, relatesTo)) continue;
      for (const ProbeRecord& r : records) {
        // The callback runs on this thread, once per record, and the record lives only for the
        // call.
        if (s->callback) s->callback(&r, kind, s->user);
      }
    }
  }
}

// Resets descriptors to -1 and counts to zero, so a later start_probe begins from empty state.
void closeAll(ProbeState& s) {
  for (int fd : s.sockets) ::close(fd);
  s.sockets.clear();
  s.socketAddrs.clear();
  s.listenSockets = 0;
  for (int& fd : s.wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Binds to the local address with port 0, so the kernel picks a port and unicast answers to probes
// sent from it come back to it.
int openSocket(in_addr local, bool joinGroup) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (joinGroup) {
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    // TTL 1 keeps multicast probes on the local subnet; failures of these options are ignored.
    const unsigned char ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ip_mreq mreq{};
    inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = local;
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);   // best effort
  }
  return fd;
}

// A socket on the group's port, joined on each interface, for the Hellos devices announce
// to the group; shared with any other listener there (SO_REUSEADDR). -1 when the port is
// held exclusively by another program: probe answers still arrive on the probe sockets.
int openHelloSocket(const std::vector<in_addr>& interfaces) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(kDiscoveryPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The socket is kept when at least one interface joined the group.
  bool joined = false;
  for (const in_addr& local : interfaces) {
    ip_mreq mreq{};
    inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = local;
    joined |= ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
  }
  if (!joined) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void set_probe_cb(ProbeCallback callback, void* user) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.callback = callback;
  s.user = user;
}

// Non-empty targets make the next start_probe send unicast from one loopback-bound socket instead
// of multicasting per interface; a run already going keeps its sockets.
void setProbeTargets(const std::vector<std::pair<std::string, int>>& targets) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.targets = targets;
}

// Returns true without change when a run is already going, ignoring the new arguments. A null
// interfaceAddress means every interface; a string that is no IPv4 address matches none, so the
// start fails.
bool start_probe(const char* interfaceAddress, int resendInterval) {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.thread.joinable()) return true;   // already probing
  // Target mode opens no Hello socket and joins no group.
  if (!s.targets.empty()) {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = openSocket(lo, false);
    if (fd >= 0) s.sockets.push_back(fd);
  } else {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i && s.sockets.size() < kMaxSockets; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        // Only interfaces that are up, carry IPv4 and are not loopback get a probe socket.
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (interfaceAddress) {
          in_addr want{};
          if (inet_pton(AF_INET, interfaceAddress, &want) != 1 || want.s_addr != a.s_addr) continue;
        }
        const int fd = openSocket(a, true);
        if (fd >= 0) {
          s.sockets.push_back(fd);
          s.socketAddrs.push_back(a);
        }
      }
      ::freeifaddrs(list);
    }
    // The Hello socket goes last with listenSockets set to 1, which is how sendProbes knows to
    // skip it.
    if (!s.sockets.empty()) {
      const int hello = openHelloSocket(s.socketAddrs);
      if (hello >= 0) {
        s.sockets.push_back(hello);
        s.listenSockets = 1;
      }
    }
  }
  // Fails when no socket opened or the wake pipe could not be made; sockets already opened are
  // closed again.
  if (s.sockets.empty() || ::pipe2(s.wake, O_CLOEXEC) != 0) {
    closeAll(s);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(s.idsMutex);
    // Ids from an earlier run are forgotten, so late answers to them are rejected.
    s.probeIds.clear();
  }
  sendProbes(s);
  s.stopping = false;
  // An interval below 1 becomes 1; stopping is cleared before the thread starts so it does not
  // exit at once.
  s.thread = std::thread(receiveLoop, &s, resendInterval < 1 ? 1 : resendInterval);
  return true;
}

// Returns at once when nothing runs. The thread is joined before closeAll, so no socket is closed
// under its poll; s.mutex is held throughout.
void stop_probe() {
  ProbeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.thread.joinable()) return;
  s.stopping = true;
  const char c = 1;
  if (::write(s.wake[1], &c, 1) < 0) {
    // The receiving thread still ends within its one-second poll.
  }
  s.thread.join();
  closeAll(s);
}

// Returns false when the text is no Envelope or the body holds no ProbeMatches, Hello or Bye,
// leaving kind unchanged; true may still come with no records when every entry is dropped.
bool parseDiscoveryMessage(const std::string& text, int& kind, std::vector<ProbeRecord>& records,
                           std::string* relatesTo) {
  records.clear();
  if (relatesTo) relatesTo->clear();
  xml::Doc doc = xml::parse(text);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || !xml::isNamed(root, "Envelope")) return false;
  if (relatesTo) *relatesTo = xml::childText(xml::child(root, "Header"), {"RelatesTo"});
  xmlNode* body = xml::child(root, "Body");
  std::vector<xmlNode*> entries;
  if (xmlNode* matches = xml::child(body, "ProbeMatches")) {
    kind = kProbeMatch;
    for (xmlNode* c = matches->children; c; c = c->next) {
      if (xml::isNamed(c, "ProbeMatch")) entries.push_back(c);
    }
  } else if (xmlNode* hello = xml::child(body, "Hello")) {
    kind = kHello;
    entries.push_back(hello);
  } else if (xmlNode* bye = xml::child(body, "Bye")) {
    // A Bye yields one record holding only the endpoint, with no type check or address.
    kind = kBye;
    ProbeRecord r;
    r.endpoint = xml::childText(bye, {"EndpointReference", "Address"});
    records.push_back(r);
    return true;
  } else {
    return false;
  }
  for (xmlNode* e : entries) {
    ProbeRecord r;
    r.endpoint = xml::childText(e, {"EndpointReference", "Address"});
    r.types = xml::childText(e, {"Types"});
    r.scopes = xml::childText(e, {"Scopes"});
    if (!typesRecognised(r.types)) continue;
    // Of the listed addresses, the first IPv4 one outside the link-local range, else the last.
    std::istringstream in(xml::childText(e, {"XAddrs"}));
    std::string one;
    Address chosen, last;
    bool haveChosen = false, haveLast = false;
    while (in >> one) {
      Address a;
      if (!splitAddress(one, a)) continue;
      last = a;
      haveLast = true;
      if (!haveChosen && isUsableIpv4(a.host)) {
        chosen = a;
        haveChosen = true;
      }
    }
    if (!haveChosen && !haveLast) continue;
    const Address& a = haveChosen ? chosen : last;
    // Drops entries whose chosen port lies outside 1..65535, such as an explicit port 0.
    if (a.host.empty() || a.port <= 0 || a.port > 65535) continue;
    r.secure = a.secure;
    r.port = a.port;
    r.host = a.host;
    r.path = a.path;
    records.push_back(r);
  }
  return true;
}

}  // namespace onvif
