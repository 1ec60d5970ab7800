// A helper for the forged-reply tests: it serves the agent's work as a helper whose memory
// the service account rewrote would, every reply of its own choosing. The request picks
// the forgery: the host of an ONVIF query, the seconds of a discovery, a plate's key.
#include <string>

#include "ovrasystem/helper_process.h"
#include "ovrasystem/service_account.h"

namespace {

// A window title, a cleared screen, a bell and the 8-bit CSI.
const std::string kEscapes = "\x1b]0;owned\x07\x1b[2J\x1b[31m\xc2\x9b" "1m";

ovrasystem::Message forged(const ovrasystem::Message& r) {
  const std::string& job = r[0];
  const std::string first = r.size() > 1 ? r[1] : "";
  if (job == "onvif-query") {
    if (first == "escapes") {
      return {"ok", "0", "refused" + kEscapes,
              "Main" + kEscapes + "\n  - stream forged", "rtsp://cam/main" + kEscapes, "640", "480", "2",
              "Sub" + kEscapes, "rtsp://cam/sub", "320", "240", "2"};
    }
    if (first == "long") return {"ok", "1", std::string((64u << 10) + 1, 'x')};
    if (first == "badnumber") return {"ok", "1", "", "Main", "rtsp://cam/main", "wide", "480", "2"};
    return {"ok", "1", ""};
  }
  if (job == "onvif-discovery") {
    if (first == "1") return {"ok", "cam" + kEscapes, "80", "/onvif/device_service", "0"};
    if (first == "2") return {"ok", "escapes", "80", "/onvif" + kEscapes, "1"};
    return {"ok", "10.0.0.5", "80", "/onvif", "maybe"};
  }
  if (job == "camera-test") {
    return {"ok", "0", "no frame" + kEscapes, "first line" + kEscapes + "\nsecond\tline\r\n", "0", "0", ""};
  }
  if (job == "plate") {
    const std::string key = r.size() > 3 ? r[3] : "";
    if (key == "found-unopened") return {"ok", "0", "1", "", ""};
    if (key == "unfound-picture") return {"ok", "1", "0", "picture", ""};
    return {"ok", "1", "1", "picture", "{}"};
  }
  if (job == "store-sight") return {"ok", first == "/tmp/plates" ? "1" : "7"};
  if (job == "read-picture") return {"ok", "0", "0", "", "is forged" + kEscapes};
  return {"error", "no job " + job + kEscapes};
}

}  // namespace

int main() {
  if (ovrasystem::runningAsRoot()) return 2;
  return ovrasystem::serveRequests(3, [](const ovrasystem::Message& r) -> ovrasystem::Message {
    if (r.empty()) return {"error", "an empty request"};
    return forged(r);
  });
}
