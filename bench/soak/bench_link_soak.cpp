// ovralink for a long run: the link daemon, started from a staged install tree over seeded
// plate and clip stores, serves its local HTTP API on 127.0.0.1 under a steady mixed load
// from a few client threads of this program (lists, images whole and scaled, crops of small
// and 1920x1080 pictures, metadata, clips, GPS, the diagnostics page, refused and unknown
// requests), while its WebSocket keeps trying a closed local port. Its resident memory is
// printed every minute with the requests answered in it; from minutes 2-4 to the last three
// it must grow by less than 10 MB, and a run with a minute of under half the usual replies
// is not judged (the daemon stalled).
//
//   bench_link_soak [minutes=10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "ringvault/ringvault.h"
#include "soak_support.h"

namespace {

// The status code of one GET on a connection of its own; 0 when no reply came within 10 s.
int get(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[65536];
    ssize_t got;
    while ((got = recv(fd, buf, sizeof buf, 0)) > 0) {
      if (reply.size() < 64) reply.append(buf, static_cast<size_t>(got));
    }
  }
  close(fd);
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

std::vector<unsigned char> jpegOf(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
  return bytes;
}

struct Request {
  std::string target;
  int status;   // expected
};

}  // namespace

int main(int argc, char** argv) {
  const int minutes = soak::minutesArgument(argc, argv);
  kestrova_testing::InstallTree tree;
  const std::string plates = tree.data_dir() + "/plates";
  const std::string video = tree.data_dir() + "/video";
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int items = 200;
  {
    RingVault plateStore(plates, 1, false);
    RingVault clipStore(video, 1, false);
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::rectangle(image, cv::Rect(320, 240, 160, 58), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(image, "ABC1234", cv::Point(324, 290), cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(0, 0, 0), 2);
    const std::vector<unsigned char> small = jpegOf(image);
    for (int i = 0; i < items; ++i) {
      const std::string key = "plate-" + std::to_string(i);
      plateStore.write_blob_at(key, small, "{\"uuid\":\"" + key + "\"}", now - (items - i) * 1000);
    }
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
    plateStore.write_blob_at("large-frame-1", jpegOf(frame), "{}", now - 500);
    std::vector<unsigned char> clip(2u << 20);
    cv::randu(cv::Mat(1, static_cast<int>(clip.size()), CV_8UC1, clip.data()), 0, 256);
    for (int i = 0; i < 3; ++i) clipStore.write_blob_at("agent-1-clip" + std::to_string(i), clip, "{}", now - i);
  }
  const int port = kestrova_testing::free_tcp_port();
  const int closed = kestrova_testing::free_tcp_port();
  tree.write_file("etc/kestrova/ovrad.conf",
                  "[daemon]\r\ncompany_id = c1\r\nstore_plates_location = " + plates +
                      "\r\nstore_video_location = " + video +
                      "\r\nweb_server_enabled = 1\r\nweb_server_port = " + std::to_string(port) +
                      "\r\nweb_service_bind_address = 127.0.0.1\r\nweb_server_debug = 1\r\nwebsockets_enabled = 1"
                      "\r\nupload_address = http://127.0.0.1:" + std::to_string(closed) + "/push/\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");

  kestrova_testing::BackgroundProgram link(
      {tree.install_program("ovralink"), "-f", "--config", tree.config_dir()}, tree.path("ovralink.out"),
      {"KESTROVA_WEBSOCKETS_ENDPOINT=ws://127.0.0.1:" + std::to_string(closed) + "/"});
  if (!link.start() || !kestrova_testing::wait_for_tcp("127.0.0.1", port, 60000)) {
    std::fprintf(stderr, "ovralink did not start serving on port %d\n", port);
    return 1;
  }

  const std::string list = "/list?start=" + std::to_string(now - 30000) + "&end=" + std::to_string(now);
  const std::vector<Request> mix = {
      {list, 200},
      {"/img/plate-7.jpg", 200},
      {"/img/plate-8.jpg?max_width=320", 200},
      {"/crop/plate-9.jpg?x1=300&y1=220&x2=500&y2=320", 200},
      {"/meta/plate-10", 200},
      {"/gps/set?latitude=40.5&longitude=-74.25", 200},
      {"/gps/get", 200},
      {"/crop/large-frame-1.jpg?x1=100&y1=100&x2=1800&y2=1000", 200},
      {"/video/get/agent-1-clip1.mp4", 200},
      {"/testovraimg.gif", 200},
      {"/img/plate-11.jpg?max_width=abc", 400},
      {"/nothing", 404},
      {"/img/no-such-plate.jpg", 404},
      {"/", 200},
      {"/video/list/agent?start=0&end=" + std::to_string(now), 200},
  };
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); !stop; ++i) {
        const Request& r = mix[i % mix.size()];
        const int status = get(port, r.target);
        if (status != 0) ++answered;
        if (status != r.status) ++failed;
        ++done;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::printf("ovralink on 127.0.0.1:%d under a mixed load from 4 clients (%zu kinds of request); %d minutes\n",
              port, mix.size(), minutes);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const soak::Work replies{"requests answered", [&] { return answered.load(); }};
  const bool met = soak::runAndReport(link.pid(), minutes, replies, [&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::to_string(done.load()) + " requests (" + std::to_string(static_cast<int>(done / s)) + "/s), " +
           std::to_string(failed.load()) + " not answered as expected";
  });
  stop = true;
  for (std::thread& c : clients) c.join();
  link.stop();
  std::printf("%ld requests, %ld not answered as expected\n", done.load(), failed.load());
  return met && failed == 0 ? 0 : 3;
}
