// The link daemon's embedded HTTP server: opens its own two rolling-store readers (plate
// images and video clips), owns the one request handler of the API and serves it on
// web_service_bind_address:web_server_port of the configuration. Connections are taken
// there by a gate that holds them until their request has arrived (a few seconds at most),
// lines requests up, address by address, for the server library, which listens on a
// private socket only this account reaches, and takes its replies off it for slow clients,
// so idle or slow connections, or one client's many requests, cannot keep the server's
// workers from everyone else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CivetServer.h>

class ConnectionGate;
class PrivateListener;
class WorkMemory;

#include "link/web_request_handler.h"
#include "ringvault/ringvault.h"

class DaemonConfig;

class WebService {
public:
  // `config` is borrowed and must outlive the service. Opens the stores; no server yet.
  explicit WebService(DaemonConfig* config);
  virtual ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Creates and starts a new server (releasing any earlier one) and registers the
  // handler for "/". Throws CivetException when the address or port cannot be bound.
  // The first start also sets the process's allocator up for long service
  // (ovrasupport::boundHeapRetention).
  // `listenFd`: a socket already listening on the configured address and port, which the
  // service takes over (a program started as root binds it before giving root up); -1
  // binds it here.
  void start(int listenFd = -1);
  // Closes the server; errors are logged, nothing escapes.
  void stop();

  // The option list handed to the server library for this bind address and port (the
  // service gives it 127.0.0.1 and a port of its choice, and then swaps that listener for
  // its private socket behind the gate).
  static std::vector<std::string> serverOptions(const std::string& bindAddress, int port);

  // The port the running server listens on (useful with port 0); 0 without a server.
  int boundPort();
  WebRequestHandler& handler() { return handler_; }

private:
  int port_;
  DaemonConfig* config_;
  // Shared by the handler's pictures and the gate's reply buffers; outlives both.
  std::unique_ptr<WorkMemory> memory_;
  std::shared_ptr<CivetServer> server_;
  std::unique_ptr<ConnectionGate> gate_;
  std::unique_ptr<PrivateListener> listener_;
  WebRequestHandler handler_;
  RingVault imageStore_;
  RingVault videoStore_;
};

// Removes the private socket of every running web server (and its folder); async-signal-
// safe, for a handler of the signals that end the process, which would leave them behind.
void removeWebServerSockets();

// The web-server step of the link daemon's start-up: with web_server_enabled and a port
// in 1..65535 creates and starts a WebService, which then serves until the process ends.
// Returns null (with a log line) when the server is disabled or the port is invalid (the
// daemon runs on without it), or when the server cannot start, e.g. because the port is
// taken or there is no room for its private folder: then `*failed` is set, and the daemon
// exits so that its service is started again. `listenFd`: the configured address and
// port already listening (WebService::start), or -1.
std::unique_ptr<WebService> startConfiguredWebService(DaemonConfig* config, bool* failed = nullptr,
                                                      int listenFd = -1);
