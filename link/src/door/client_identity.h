// Who a connection to the API comes from, as the gate's turns count clients. A source
// address alone can be multiplied at will: a local account may bind any of 127.0.0.0/8,
// and one host on the network may hold a whole IPv6 /64. So:
//  - an IPv4 address (also mapped into IPv6) is one client;
//  - an IPv6 address counts by its /64;
//  - a loopback connection (127.0.0.0/8, ::1) counts by the account that owns the client's
//    socket, found in the kernel's socket table (sock_diag); one whose owner cannot be
//    found (its socket is already gone) counts with every other such one.
#pragma once

#include <sys/socket.h>

#include <string>

class ClientIdentity {
public:
  ClientIdentity();
  ~ClientIdentity();
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  // The key of the client of the accepted connection `fd`, whose peer address is `peer`.
  std::string of(int fd, const sockaddr_storage& peer);

  // The owner (uid) of the TCP socket at `local` connected to `remote`, both of this host;
  // -1 when no such socket is found.
  long long ownerOf(const sockaddr_storage& local, const sockaddr_storage& remote);

private:
  int netlink_ = -1;
};
