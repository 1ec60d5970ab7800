// ONVIF client speed against the scripted device on 127.0.0.1.
// 1. One device query (capabilities, services, profiles, stream URI of a single profile)
//    against the same four SOAP exchanges sent by a bare libcurl loop, without building or
//    parsing anything, in the same run and interleaved. Like the query, the loop opens one
//    connection per device and sends the four exchanges on it. Prints the ratio baseline / query (>= 0.8
//    means the query costs at most a quarter more than the bare exchanges).
// 2. A discovery with 50 responders: when it ends against its time-out, and how many it found.
//   bench_onvif [queries=300]
#include "onvif/onvifclient.h"
#include "onvif/onvifdevicequery.h"
#include "onvif/onvifdiscovery.h"
#include "kestrova_testing/fake_onvif.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kestrova_testing::FakeDiscoveryResponder;
using kestrova_testing::FakeOnvifDevice;
using Clock = std::chrono::steady_clock;

namespace {

size_t sink(void* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(static_cast<const char*>(data), size * count);
  return size * count;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 300;
  FakeOnvifDevice cam;
  cam.setProfiles({{"MainStream", "prof_main", "H264", 1920, 1080, "rtsp://127.0.0.1:8554/main", false}});

  // The exchanges the query sends, as the device received them.
  { OnvifDeviceQuery warm("127.0.0.1", cam.port(), "", ""); }
  const auto recorded = cam.requests();
  if (recorded.size() != 4) {
    std::fprintf(stderr, "expected 4 exchanges, saw %zu\n", recorded.size());
    return 1;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml; charset=utf-8");
  headers = curl_slist_append(headers, "Expect:");
  std::string response;
  auto bare = [&] {
    CURL* h = curl_easy_init();
    for (const auto& r : recorded) {
      const std::string url = "http://127.0.0.1:" + std::to_string(cam.port()) + r.path;
      response.clear();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_perform(h);
    }
    curl_easy_cleanup(h);
  };
  bare();

  Clock::duration queryTime{}, bareTime{};
  int valid = 0;
  for (int i = 0; i < queries; ++i) {
    auto t0 = Clock::now();
    {
      OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
      valid += q.validCamera ? 1 : 0;
    }
    auto t1 = Clock::now();
    bare();
    auto t2 = Clock::now();
    queryTime += t1 - t0;
    bareTime += t2 - t1;
    cam.clearRequests();
  }
  curl_slist_free_all(headers);
  std::printf("device query: %.3f ms each (%d of %d valid); bare libcurl, same 4 exchanges: %.3f ms; ratio %.2f\n",
              ms(queryTime) / queries, valid, queries, ms(bareTime) / queries,
              ms(bareTime) / ms(queryTime));

  // Discovery of 50 responders.
  std::vector<std::unique_ptr<FakeDiscoveryResponder>> responders;
  std::vector<std::pair<std::string, int>> targets;
  for (int i = 0; i < 50; ++i) {
    responders.emplace_back(new FakeDiscoveryResponder);
    responders.back()->addMessage(FakeDiscoveryResponder::probeMatch(
        "http://127.0.0.1:" + std::to_string(10000 + i) + "/onvif/device_service", "tds:Device",
        "urn:uuid:bench-" + std::to_string(i)));
    targets.emplace_back("127.0.0.1", responders.back()->port());
  }
  onvif::setProbeTargets(targets);
  const int timeout = 1;
  OnvifDiscovery d(timeout);
  const auto start = Clock::now();
  d.start();
  while (d.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double took = ms(Clock::now() - start);
  std::printf("discovery: %zu of 50 responders in %.1f ms (time-out %d ms, limit %d ms): %s\n",
              d.devicesSnapshot().size(), took, timeout * 1000, timeout * 1000 + 100,
              took <= timeout * 1000 + 100 ? "within" : "OVER");
  onvif::setProbeTargets({});
  return 0;
}
