// Serves the local HTTP API on 127.0.0.1 and a free port over two existing stores, for
// scripts that drive it with an HTTP client. Prints "port <n>" once listening, then
// serves until SIGTERM or SIGINT.
//
//   link_api_test_server <work folder> <plate folder> <clip folder> <debug 0|1>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/config/daemon_config.h"
#include "link/web_service.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <work folder> <plate folder> <clip folder> <debug 0|1>\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  {
    std::ofstream conf(work + "/ovrad.conf");
    conf << "[daemon]\nstore_plates_location = " << argv[2] << "\nstore_video_location = " << argv[3]
         << "\nweb_server_port = 0\nweb_service_bind_address = 127.0.0.1\nweb_server_debug = "
         << argv[4] << "\n";
    std::ofstream defaults(work + "/ovrad.defaults.conf");
  }
  DaemonConfig config(work + "/", work + "/ovrad.defaults.conf", work, work);
  if (!config.loaded) {
    std::fprintf(stderr, "configuration not loaded\n");
    return 1;
  }
  // Server threads inherit the mask, so the signals reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  WebService service(&config);
  try {
    service.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server did not start: %s\n", e.what());
    return 1;
  }
  std::printf("port %d\n", service.boundPort());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
