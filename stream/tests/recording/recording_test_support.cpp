/*
 * Helpers for the recording tests. encode_h264 runs a GStreamer pipeline and returns one access
 * unit per frame, each holding four-byte big-endian length-prefixed NAL units. split_units,
 * unit_types, prefixed and concat take such units apart and build them. ffprobe runs the tool and
 * parses its JSON. find_box walks MP4 boxes through child_box, and tkhd_creation_time reads a
 * track header through find_box.
 */
#include "recording_test_support.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include <kestrova_testing/process.h>

namespace recording_test {

// gst_init runs once per process, even with concurrent callers. bframes=0 keeps decode order equal
// to display order. avc3 carries parameter sets in-band. alignment=au makes each appsink sample
// one whole access unit.
EncodedStream encode_h264(int width, int height, int frames, int key_interval, int fps) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  const std::string description =
      "videotestsrc pattern=ball num-buffers=" + std::to_string(frames) + " ! video/x-raw,format=I420,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
      "/1 ! x264enc speed-preset=ultrafast bframes=0 threads=1 sliced-threads=false key-int-max=" +
      std::to_string(key_interval) +
      " ! h264parse config-interval=-1 ! video/x-h264,stream-format=avc3,alignment=au ! appsink name=sink "
      "sync=false";
  // A parse can return a pipeline together with an error, so either case counts as failure;
  // whatever was created is freed before throwing.
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    const std::string text = error != nullptr ? error->message : "no pipeline";
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    throw std::runtime_error("encoder pipeline: " + text);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  EncodedStream out;
  out.width = width;
  out.height = height;
  while (true) {
    // Each pull waits up to 10 s; a null sample, at end of stream or on timeout, ends the loop.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (sample == nullptr) break;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // A buffer that cannot be mapped is skipped, which the frame-count check below then reports.
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.access_units.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  // A stalled or short encode throws instead of returning fewer units than frames.
  if (static_cast<int>(out.access_units.size()) != frames) {
    throw std::runtime_error("encoder gave " + std::to_string(out.access_units.size()) + " of " +
                             std::to_string(frames) + " frames");
  }
  return out;
}

std::vector<Bytes> split_units(const Bytes& au) {
  std::vector<Bytes> out;
  size_t offset = 0;
  // Each kept slice includes its four-byte prefix, so 00 00 00 02 65 88 yields one six-byte unit.
  // Fewer than four trailing bytes are ignored.
  while (offset + 4 <= au.size()) {
    const size_t len = (size_t(au[offset]) << 24) | (size_t(au[offset + 1]) << 16) |
                       (size_t(au[offset + 2]) << 8) | size_t(au[offset + 3]);
    // The subtraction cannot underflow because the loop ensures offset + 4 <= size. A length
    // running past the end stops parsing and drops that tail.
    if (len > au.size() - offset - 4) break;
    out.emplace_back(au.begin() + offset, au.begin() + offset + 4 + len);
    offset += 4 + len;
  }
  return out;
}

std::vector<int> unit_types(const Bytes& au) {
  std::vector<int> types;
  // The NAL type is the low five bits of the byte after the prefix, so 0x65 gives 5 and 0x67 gives
  // 7; a unit with no payload reports -1.
  for (const Bytes& unit : split_units(au)) types.push_back(unit.size() > 4 ? (unit[4] & 0x1f) : -1);
  return types;
}

Bytes prefixed(const Bytes& nal) {
  Bytes out;
  const uint32_t n = static_cast<uint32_t>(nal.size());
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only the first video stream is probed. count_frames makes ffprobe decode the stream to fill
// nb_read_frames. A nonzero exit leaves ok false with the code in error.
Probe ffprobe(const std::string& path, bool count_frames) {
  Probe probe;
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (count_frames) argv.push_back("-count_frames");
  argv.insert(argv.end(), {"-show_entries",
                           "stream=codec_name,width,height,nb_frames,nb_read_frames,duration:stream_tags=language:format=duration",
                           "-of", "json", path});
  std::string text;
  const int code = kestrova_testing::run_program(argv, &text, 60000);
  if (code != 0) {
    probe.error = "ffprobe exited with " + std::to_string(code);
    return probe;
  }
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    const nlohmann::json& streams = doc.at("streams");
    if (streams.empty()) {
      probe.error = "no video stream";
      return probe;
    }
    const nlohmann::json& s = streams.at(0);
    probe.codec_name = s.value("codec_name", "");
    probe.width = s.value("width", 0);
    probe.height = s.value("height", 0);
    // ffprobe reports these numbers as JSON strings, so absent fields default to "0". A
    // non-numeric value, or a missing "streams" key, throws into the catch, leaving ok false.
    probe.nb_frames = std::stol(s.value("nb_frames", "0"));
    probe.nb_read_frames = std::stol(s.value("nb_read_frames", "0"));
    probe.duration = std::stod(s.value("duration", "0"));
    if (s.contains("tags")) probe.language = s["tags"].value("language", "");
    if (doc.contains("format")) probe.format_duration = std::stod(doc["format"].value("duration", "0"));
    probe.ok = true;
  } catch (const std::exception& e) {
    probe.error = std::string("unreadable ffprobe output: ") + e.what() + ": " + text;
  }
  return probe;
}

// A missing or unreadable file yields empty bytes with no error reported.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Reads n bytes big-endian: 00 00 01 00 gives 256.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Content range of the first child box named `name` inside [begin, end).
bool child_box(const Bytes& file, size_t begin, size_t end, const std::string& name, size_t& content_begin,
               size_t& content_end) {
  size_t pos = begin;
  while (pos + 8 <= end) {
    // A box header is a four-byte size and a four-byte type. Size 1 means a 64-bit size follows,
    // making the header 16 bytes. Size 0 means the box runs to the end of the range.
    uint64_t size = be(&file[pos], 4);
    size_t header = 8;
    if (size == 1) {
      if (pos + 16 > end) return false;
      size = be(&file[pos + 8], 8);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    // Rejecting sizes below the header or past the range stops malformed input and guarantees pos
    // advances on each pass.
    if (size < header || size > end - pos) return false;
    if (std::string(reinterpret_cast<const char*>(&file[pos + 4]), 4) == name) {
      content_begin = pos + header;
      content_end = pos + size;
      return true;
    }
    pos += size;
  }
  return false;
}

}  // namespace

// Each '/'-separated name narrows the range to the content of the first matching child, so
// "moov/trak/tkhd" reads the first track only. Any missing step returns empty bytes.
Bytes find_box(const Bytes& file, const std::string& path) {
  size_t begin = 0, end = file.size();
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    size_t cb = 0, ce = 0;
    if (!child_box(file, begin, end, path.substr(start, slash - start), cb, ce)) return {};
    begin = cb;
    end = ce;
    // After the last name, start becomes path.size() + 1, which ends the loop.
    start = slash + 1;
  }
  return Bytes(file.begin() + begin, file.begin() + end);
}

// The tkhd content starts with a version byte and three flag bytes. Version 1 holds an eight-byte
// creation time at offset 4 and other versions a four-byte one. The raw value is returned
// unconverted, or -1 when the box is missing or under 12 bytes.
int64_t tkhd_creation_time(const Bytes& file) {
  const Bytes tkhd = find_box(file, "moov/trak/tkhd");
  if (tkhd.size() < 12) return -1;
  if (tkhd[0] == 1) return tkhd.size() >= 12 ? static_cast<int64_t>(be(&tkhd[4], 8)) : -1;
  return static_cast<int64_t>(be(&tkhd[4], 4));
}

}  // namespace recording_test
