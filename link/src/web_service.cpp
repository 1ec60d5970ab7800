/*
 * Wraps a CivetServer that serves the plate and video stores through one handler on a configured
 * address and port. The constructor opens both stores and hands them, the configuration and a
 * reset GPS state to the handler. start() then replaces any running server with a new one that
 * routes every path to that handler. startConfiguredWebService builds and starts the service only
 * when it is enabled with a port from 1 to 65535, and turns a failed start into a logged null.
 */
#include "link/web_service.h"

#include <stdexcept>

#include "agent/config/daemon_config.h"
#include "ovralog/ovralog.h"

WebService::WebService(DaemonConfig* config)
    : port_(config->web_server_port),
      config_(config),
      imageStore_(config->store_plates_location, 1, true),
      videoStore_(config->store_video_location, 1, true) {
  handler_.setStores(&imageStore_, &videoStore_);
  handler_.setConfig(config_);
  handler_.resetGps();
}

WebService::~WebService() {
  ovra::OvraLogEntry().info() << "Webserver deconstructing";
  // The server goes first: its destruction joins the workers, so no request can still be
  // reading a store when the stores close (members: video store, then image store).
  server_.reset();
}

std::vector<std::string> WebService::serverOptions(const std::string& bindAddress, int port) {
  return {"listening_ports", bindAddress + ":" + std::to_string(port)};
}

void WebService::start() {
  const std::vector<std::string> options = serverOptions(config_->web_service_bind_address, port_);
  // The earlier server lets go of the port before the new one binds it.
  server_.reset();
  server_ = std::make_shared<CivetServer>(options);
  server_->addHandler("/", handler_);
  ovra::OvraLogEntry().info() << "Starting web server on port " << port_;
}

void WebService::stop() {
  ovra::OvraLogEntry().info() << "Stopping web server";
  try {
    if (server_) server_->close();
  } catch (const std::runtime_error& e) {
    ovra::OvraLogEntry().error() << "web server stop exception: " << e.what();
  }
}

// Reports 0 when no server runs or none of its ports listens; otherwise it reports the first
// listening port.
int WebService::boundPort() {
  if (!server_ || server_->getContext() == nullptr) return 0;
  const std::vector<int> ports = server_->getListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

std::unique_ptr<WebService> startConfiguredWebService(DaemonConfig* config) {
  if (!config->web_server_enabled) return nullptr;
  const int port = config->web_server_port;
  if (port < 1 || port > 65535) {
    ovra::OvraLogEntry().warn() << "web server not loading.  Invalid port supplied in config ("
                                << port << ")";
    return nullptr;
  }
  ovra::OvraLogEntry().info() << "web server is enabled for port " << port;
  // A constructor or start() that throws leaves no service behind; the caller gets null and the
  // reason is logged.
  try {
    auto service = std::make_unique<WebService>(config);
    service->start();
    ovra::OvraLogEntry().info() << "Web server initialized.";
    return service;
  } catch (const std::exception& e) {
    ovra::OvraLogEntry().error() << "web server could not be started on "
                                 << config->web_service_bind_address << ":" << port << ": "
                                 << e.what();
    return nullptr;
  }
}
