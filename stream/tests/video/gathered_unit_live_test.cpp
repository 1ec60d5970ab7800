// An HTTP camera on 127.0.0.1 whose first unit never ends, whatever the container: an MP4
// whose moov comes first and whose first sample claims 1.5 GB, an AVI whose first chunk
// claims 1 GB, a TS whose video packet goes on without end beside its sound, a Matroska
// stream of 8 MB blocks of filler, and a raw H.264 stream whose first slice never
// ends. Each is followed by filler as fast as the camera test takes it. The demuxer or
// parser gathering the unit holds at most 32 MiB of it: the camera test ends within its
// time-out and its memory stays bounded, saying why where the bound refused it.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <ovrastream/ovra_video_check.h>

#include "endless_camera.h"
#include "gstreamer_warm_up.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"
#include "made_files.h"

namespace {

const char* kBoundRefusal = "More than 32 MiB of one picture refused";

using kestrova_testing::status_kb;

// Runs `description` (ending in "filesink location={file}") to its end; the file's bytes.
std::string made_by(const std::string& description, const std::string& file) {
  std::string launch = description;
  launch.replace(launch.find("{file}"), 6, file);
  if (!video_test::make(launch)) return {};
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* kH264 = "videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=10/1 ! "
                    "x264enc key-int-max=10 ! video/x-h264,profile=baseline ! ";

void put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}
void put32le(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// What a camera sends: a head, then filler made by `more` (the bytes after `sent` of it)
// until the client goes away or 2 GiB have gone.
using Stream = EndlessStream;

// MP4 with its moov first; the first sample's size in stsz says 1.5 GB, the mdat runs to
// the end of the stream.
Stream mp4(const std::string& dir) {
  std::string file = made_by(std::string(kH264) + "mp4mux faststart=true ! filesink location={file}", dir + "/a.mp4");
  const size_t stsz = file.find("stsz");
  const size_t mdat = file.find("mdat");
  if (stsz == std::string::npos || mdat == std::string::npos || mdat < stsz) return {};
  put32(file, stsz + 16, 1500u << 20);   // after version, flags, the common size (0) and the count
  put32(file, mdat - 4, 0);
  return {"video/mp4", file.substr(0, mdat + 4), [](std::string& chunk, long long) { chunk.assign(1 << 16, '\x5A'); }};
}

// AVI whose first video chunk says 1 GB (the demuxer itself refuses 1.5 GB).
Stream avi(const std::string& dir) {
  std::string file = made_by(std::string(kH264) + "avimux ! filesink location={file}", dir + "/a.avi");
  const size_t chunk = file.find("00db", file.find("movi"));
  if (chunk == std::string::npos) return {};
  put32le(file, chunk + 4, 1000u << 20);
  return {"video/x-msvideo", file.substr(0, chunk + 8),
          [](std::string& more, long long) { more.assign(1 << 16, '\x5A'); }};
}

// TS whose first video packet never ends: its packets go on (without a new start), with a
// sound packet now and then beside them.
Stream ts(const std::string& dir) {
  std::string file = made_by("audiotestsrc num-buffers=20 ! avenc_aac ! aacparse ! mux. " + std::string(kH264) +
                                 "mpegtsmux name=mux ! filesink location={file}",
                             dir + "/a.ts");
  // The first packet starting a video packet (00 00 01 E0 after its header).
  size_t first = std::string::npos;
  for (size_t at = 0; at + 188 <= file.size(); at += 188) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data() + at);
    if (p[0] != 0x47 || (p[1] & 0x40) == 0) continue;
    const size_t payload = 4 + ((p[3] & 0x20) != 0 ? 1 + p[4] : 0);
    if (payload + 4 <= 188 && p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 && p[payload + 3] == 0xE0) {
      first = at;
      break;
    }
  }
  if (first == std::string::npos) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(file.data() + first);
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  // Its length says unbounded (0): the packet runs until the next one starts.
  const size_t payload = first + 4 + ((p[3] & 0x20) != 0 ? 1 + p[4] : 0);
  file[payload + 4] = 0;
  file[payload + 5] = 0;
  const int counter = p[3] & 0x0F;
  // Sound packets from the file, to come out now and then beside the video.
  std::string sound;
  for (size_t at = 0; at + 188 <= file.size(); at += 188) {
    const auto* q = reinterpret_cast<const unsigned char*>(file.data() + at);
    const int other = ((q[1] & 0x1F) << 8) | q[2];
    if (other != pid && other != 0 && other < 0x1FFF && (q[1] & 0x40) != 0 && q[4] == 0 && q[5] == 0 && q[6] == 1 &&
        q[7] == 0xC0) {
      sound = file.substr(at, 188);
      break;
    }
  }
  return {"video/mp2t", file.substr(0, first + 188), [pid, counter, sound](std::string& chunk, long long sent) {
            chunk.clear();
            long long n = sent / 188;
            for (int i = 0; i < 348; ++i, ++n) {
              std::string packet(188, '\x5A');
              packet[0] = 0x47;
              packet[1] = static_cast<char>(pid >> 8);
              packet[2] = static_cast<char>(pid & 0xFF);
              packet[3] = static_cast<char>(0x10 | ((counter + 1 + n) & 0x0F));
              chunk += packet;
              if (i == 0 && !sound.empty()) chunk += sound;
            }
          }};
}

// Matroska whose blocks say 8 MB each (the demuxer itself refuses one above about 10 MB)
// and hold filler: no unit ends in them.
Stream mkv(const std::string& dir) {
  std::string file =
      made_by(std::string(kH264) + "matroskamux streamable=true ! filesink location={file}", dir + "/a.mkv");
  const size_t block = file.find("\xA3", file.find("\x1F\x43\xB6\x75"));   // a SimpleBlock in the first cluster
  if (block == std::string::npos || (static_cast<unsigned char>(file[block + 1]) & 0xC0) != 0x40) return {};
  // Its track number, time and flags, as the first block has them.
  const std::string header = file.substr(block + 3, 4);
  return {"video/x-matroska", file.substr(0, block), [header](std::string& more, long long) {
            constexpr uint32_t kBlock = 8u << 20;
            std::string size(4, '\0');
            put32(size, 0, 0x10000000u | kBlock);
            more = "\xA3" + size + header;
            more.append(kBlock - header.size(), '\x5A');
          }};
}

// Raw H.264: parameter sets and a slice's first bytes, then a slice that never ends.
Stream raw(const std::string& dir) {
  std::string file = made_by(std::string(kH264) + "h264parse ! video/x-h264,stream-format=byte-stream ! "
                                                  "filesink location={file}",
                             dir + "/a.h264");
  const size_t slice = file.find(std::string("\x00\x00\x01\x65", 4));
  if (slice == std::string::npos) return {};
  return {"video/x-h264", file.substr(0, slice + 16), [](std::string& more, long long) { more.assign(1 << 16, '\x5A'); }};
}

TEST(GatheredUnits, AnHttpCameraWhoseFirstUnitNeverEndsIsRefusedWithinItsTimeOut) {
  kestrova_testing::TempDir dir;
  struct Case {
    const char* name;
    Stream (*make)(const std::string&);
    bool bound_refuses;   // false: the demuxer refuses such a claim itself
  };
  const Case cases[] = {
      {"mp4", mp4, true}, {"avi", avi, true}, {"ts", ts, true}, {"mkv", mkv, true}, {"raw h264", raw, true},
  };
  constexpr float kTimeOut = 10.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream = c.make(dir.path());
    ASSERT_FALSE(stream.head.empty());
    EndlessCamera camera(std::move(stream));
    ASSERT_NE(camera.url().find(':'), std::string::npos);
    std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
    const long before = status_kb("VmHWM:");
    const auto started = std::chrono::steady_clock::now();
    OvraVideoCheck refused(camera.url(), kTimeOut, "");
    refused.connect();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double grown_mb = (status_kb("VmHWM:") - before) / 1024.0;
    EXPECT_FALSE(refused.success);
    if (c.bound_refuses) {
      EXPECT_NE(refused.log.find(kBoundRefusal), std::string::npos) << refused.log;
      EXPECT_EQ(refused.reason.find(kBoundRefusal), 0u) << refused.reason;
    }
    EXPECT_LT(grown_mb, 200.0) << camera.sent() / 1048576 << " MiB sent";
    // The time-out, and the reach of the camera's address a failed test adds after it.
    EXPECT_LT(seconds, kTimeOut + 5.0) << camera.sent() / 1048576 << " MiB sent";
  }
}

// The same MP4 camera sending its filler slowly (640 KB a second), never reaching the bound:
// the camera test ends at its time-out, holding what came.
TEST(GatheredUnits, AnHttpCameraTricklingAnEndlessUnitEndsAtTheTimeOut) {
  kestrova_testing::TempDir dir;
  Stream stream = mp4(dir.path());
  ASSERT_FALSE(stream.head.empty());
  stream.pause_ms = 100;
  EndlessCamera camera(std::move(stream));
  constexpr float kTimeOut = 4.0f;
  const auto started = std::chrono::steady_clock::now();
  OvraVideoCheck refused(camera.url(), kTimeOut, "");
  refused.connect();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.log.find("Timed out waiting for video stream after 4 seconds"), std::string::npos) << refused.log;
  EXPECT_GE(seconds, kTimeOut);
  EXPECT_LT(seconds, kTimeOut + 5.0) << camera.sent() / 1048576 << " MiB sent";
}

}  // namespace
