#include "link/web_service.h"

#include <unistd.h>

#include <stdexcept>

#include "agent/config/daemon_config.h"
#include "door/connection_gate.h"
#include "door/private_listener.h"
#include "door/work_memory.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"

namespace {
constexpr int kServerThreads = 8;
// The server's first answer through its private socket comes within this on a busy machine.
constexpr int kServerAnswerMs = 10000;
// Workers that may wait for memory at once: the others stay free for requests needing none.
constexpr int kMemoryWaiters = kServerThreads - 2;

size_t memoryBudget(const DaemonConfig& config) {
  const int mb = config.web_server_memory_mb > 0 ? config.web_server_memory_mb : 128;
  return static_cast<size_t>(mb) << 20;
}
}

WebService::WebService(DaemonConfig* config)
    : port_(config->web_server_port),
      config_(config),
      memory_(std::make_unique<WorkMemory>(memoryBudget(*config), kMemoryWaiters)),
      imageStore_(config->storeFolder(config->store_plates_location), 1, true),
      videoStore_(config->storeFolder(config->store_video_location), 1, true) {
  handler_.setStores(&imageStore_, &videoStore_);
  handler_.setMemory(memory_.get());
  handler_.setConfig(config_);
  handler_.resetGps();
}

WebService::~WebService() {
  ovra::OvraLogEntry().info() << "Webserver deconstructing";
  // The gate and the server go first: the server's destruction joins the workers, so no
  // request can still be reading a store when the stores close (members: video store,
  // then image store).
  gate_.reset();
  server_.reset();
  listener_.reset();
}

std::vector<std::string> WebService::serverOptions(const std::string& bindAddress, int port) {
  // Behind the gate every request a worker takes is complete, so a few workers keep up;
  // each worker thread keeps its own image codec buffers, which bounds that memory too.
  // The handler decodes the path itself, so a decoded NUL cannot shorten it. The gate sends
  // the next request on the connection (and so to the worker) that answered the last one,
  // when it comes within a quarter of a second; the server keeps such a connection for a
  // second, so it does not close one the gate is about to use.
  return {"listening_ports", bindAddress + ":" + std::to_string(port), "num_threads",
          std::to_string(kServerThreads), "decode_url", "no", "enable_keep_alive", "yes",
          "keep_alive_timeout_ms", "1000"};
}

void WebService::start(int listenFd) {
  ovrasupport::boundHeapRetention();
  // The earlier gate and server let go of their ports before the new ones bind.
  gate_.reset();
  server_.reset();
  listener_.reset();
  server_ = std::make_shared<CivetServer>(serverOptions("127.0.0.1", 0));
  server_->addHandler("/", handler_);
  try {
    const std::vector<int> ports = server_->getListeningPorts();
    if (ports.empty()) throw CivetException("the server library reports no listening port");
    // Only the gate reaches the server: no other account can connect to it (or hold its
    // workers with idle connections).
    listener_ = std::make_unique<PrivateListener>(ports.front(), kServerAnswerMs);
    ConnectionGate::Limits limits;
    limits.serverWorkers = kServerThreads;
    limits.memory = memory_.get();
    if (listenFd >= 0) {
      gate_ = std::make_unique<ConnectionGate>(listenFd, listener_->address(), limits);
      listenFd = -1;
    } else {
      gate_ = std::make_unique<ConnectionGate>(config_->web_service_bind_address, port_, listener_->address(), limits);
    }
  } catch (...) {
    if (listenFd >= 0) close(listenFd);
    server_.reset();
    listener_.reset();
    throw;
  }
  ovra::OvraLogEntry().info() << "Starting web server on port " << port_;
}

void WebService::stop() {
  ovra::OvraLogEntry().info() << "Stopping web server";
  try {
    gate_.reset();
    if (server_) server_->close();
    listener_.reset();
  } catch (const std::runtime_error& e) {
    ovra::OvraLogEntry().error() << "web server stop exception: " << e.what();
  }
}

int WebService::boundPort() { return gate_ ? gate_->port() : 0; }

void removeWebServerSockets() { removePrivateListeners(); }

std::unique_ptr<WebService> startConfiguredWebService(DaemonConfig* config, bool* failed, int listenFd) {
  if (failed != nullptr) *failed = false;
  if (!config->web_server_enabled) {
    if (listenFd >= 0) close(listenFd);
    return nullptr;
  }
  const int port = config->web_server_port;
  if (port < 1 || port > 65535) {
    ovra::OvraLogEntry().warn() << "web server not loading.  Invalid port supplied in config ("
                                << port << ")";
    return nullptr;
  }
  ovra::OvraLogEntry().info() << "web server is enabled for port " << port;
  try {
    auto service = std::make_unique<WebService>(config);
    service->start(listenFd);
    listenFd = -1;
    ovra::OvraLogEntry().info() << "Web server initialized.";
    return service;
  } catch (const std::exception& e) {
    if (listenFd >= 0) close(listenFd);
    ovra::OvraLogEntry().error() << "web server could not be started on "
                                 << config->web_service_bind_address << ":" << port << ": "
                                 << e.what();
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
}
