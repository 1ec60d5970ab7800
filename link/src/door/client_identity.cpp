/*
 * Turns an accepted connection's peer address into the key its client is counted by. A
 * non-loopback IPv4 peer (also one mapped into IPv6) is keyed "4" plus its four address bytes, and
 * a non-loopback IPv6 peer "6" plus its first eight bytes. A loopback peer is keyed by the uid
 * owning the client's socket, which ownerOf asks the kernel for over a sock_diag netlink socket
 * opened in the constructor. Any other family gives an empty key, and a loopback peer whose owner
 * cannot be found gives "u?".
 */
#include "client_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool loopbackV4(const unsigned char* bytes) { return bytes[0] == 127; }

// The socket's address as its family's: an IPv4 address mapped into IPv6 is IPv4.
sockaddr_storage plain(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  // In a mapped address (::ffff:a.b.c.d) bytes 12 to 15 hold the IPv4 address.
  std::memcpy(&v4.sin_addr, reinterpret_cast<const unsigned char*>(&v6.sin6_addr) + 12, 4);
  return out;
}

// The port (network order) and address bytes of an IPv4 or IPv6 socket address.
void split(const sockaddr_storage& address, uint16_t& port, uint32_t* into) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    std::memcpy(into, &v4.sin_addr, 4);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    // The inet_diag address fields hold 16 bytes; an IPv4 address fills only the first four, which
    // the zeroed request leaves zero after.
    std::memcpy(into, &v6.sin6_addr, 16);
  }
}

}  // namespace

ClientIdentity::ClientIdentity() {
  // Non-blocking, so a reply that has not come is waited for by poll with a bound. If the socket
  // cannot be made, netlink_ stays -1 and every owner lookup gives -1.
  netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
}

ClientIdentity::~ClientIdentity() {
  if (netlink_ >= 0) close(netlink_);
}

long long ClientIdentity::ownerOf(const sockaddr_storage& local, const sockaddr_storage& remote) {
  if (netlink_ < 0 || local.ss_family != remote.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return -1;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  // Numbers each question, so a reply that was left unread after an earlier question gave up is
  // skipped.
  static uint32_t sequence = 0;
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence;
  ask.request.sdiag_family = static_cast<uint8_t>(local.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // Matches a socket in any TCP state.
  ask.request.idiag_states = ~0u;
  split(local, ask.request.id.idiag_sport, ask.request.id.idiag_src);
  split(remote, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
  // Without a cookie the kernel finds the socket by its addresses and ports alone.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return -1;
  }
  // The kernel answers within the call; a late answer (or one to an earlier question that
  // timed out) is skipped by its number.
  alignas(nlmsghdr) char reply[8192];
  // At most four reads, each empty one waiting up to 50 ms, so a lookup ends within about 200 ms.
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t got = recv(netlink_, reply, sizeof reply, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      pollfd ready{netlink_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) return -1;
      continue;
    }
    if (got <= 0) return -1;
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, static_cast<unsigned>(got));
         message = NLMSG_NEXT(message, got)) {
      if (message->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        // The kernel answers an unknown socket with an error message, not a diag message.
        return -1;   // an error: no such socket
      }
      return static_cast<const inet_diag_msg*>(NLMSG_DATA(message))->idiag_uid;
    }
  }
  return -1;
}

std::string ClientIdentity::of(int fd, const sockaddr_storage& peerAddress) {
  const sockaddr_storage peer = plain(peerAddress);
  bool loopback = false;
  if (peer.ss_family == AF_INET) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    if (!loopbackV4(bytes)) return std::string("4") + std::string(reinterpret_cast<const char*>(bytes), 4);
    loopback = true;
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    // The first eight bytes are the /64 prefix, so every address in one /64 gets the same key.
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::string("6") + std::string(reinterpret_cast<const char*>(&v6), 8);
    loopback = true;
  }
  if (!loopback) return std::string();
  sockaddr_storage ours{};
  socklen_t length = sizeof ours;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return "u?";
  const sockaddr_storage local = plain(ours);
  // The kernel's lookup by IPv4 addresses finds an IPv6 socket speaking IPv4 as well.
  const long long uid = ownerOf(peer, local);
  return uid < 0 ? "u?" : "u" + std::to_string(uid);
}
