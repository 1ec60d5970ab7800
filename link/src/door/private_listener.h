// The listener of the server library behind the gate, made private. The library listens on
// TCP only (its build has no Unix-domain sockets), and a port on 127.0.0.1 is open to every
// local account: idle connections there would hold the library's workers, which the gate
// needs. So, right after the library has started, its listening TCP socket is replaced, under
// the same descriptor number, by a Unix-domain socket in a folder of this process's account
// alone (mode 0700): the library goes on accepting from the descriptor it knows, and only
// this account (and root) can connect. One request through the new socket proves that the
// library serves it; by then any accept of the library's that was under way on the TCP port
// has returned, and connections it got there are shut down.
#pragma once

#include <string>

class PrivateListener {
public:
  // Takes over this process's listening socket on 127.0.0.1:`port`. Throws CivetException
  // when there is none, the private socket cannot be made or the library does not answer
  // through it within `answerMs`.
  PrivateListener(int port, int answerMs);
  ~PrivateListener();
  PrivateListener(const PrivateListener&) = delete;
  PrivateListener& operator=(const PrivateListener&) = delete;

  // The address to connect to, reached through the folder's own descriptor, so a folder
  // renamed or replaced meanwhile is not followed.
  const std::string& address() const { return address_; }
private:
  bool answered(int previous, int answerMs) const;
  void release();
  void closeStrayConnections() const;

  int port_;
  int folderFd_ = -1;
  std::string folder_;
  std::string address_;
  int slot_ = -1;
};

// Removes the socket and folder of every PrivateListener of the process; async-signal-safe,
// for a handler of the signals that end the process (its folder would stay otherwise).
void removePrivateListeners();
