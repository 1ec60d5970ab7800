// The video file reader: normal files give the same pictures, positions, rates and counts
// as OpenCV's FFmpeg reader; files whose container, first picture or a later picture
// claims a size beyond the limit are refused with a clear error before a picture of that
// size is made (the pictures before a later one still come out), through the reader, the
// file puller and the frame count of the file analysis alike.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <ovrastream/stream_config.h>
#include <ovrastream/video_file_reader.h>

#include "frame_queue.h"
#include "gstreamer_wrapper.h"
#include "kestrova_testing/process.h"
#include "made_files.h"
#include "stream_test_support.h"
#include "video_file_puller.h"
#include "video_test_support.h"

namespace {

using video_test::TempDir;

const char* kRefusal = "refused: beyond the limit of 8192 x 8192 pixels (no side above 16384)";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using video_test::make;

std::string test_source(int frames, int width, int height) {
  return "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=ball ! video/x-raw,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=10/1 ! ";
}

std::string mjpeg_avi(TempDir& dir, const std::string& name, int frames, int width, int height) {
  const std::string path = dir.file(name);
  return make(test_source(frames, width, height) + "jpegenc ! avimux ! filesink location=" + path) ? path : "";
}

// H.264 (baseline, so the sequence header is simple to rewrite) as a raw byte stream;
// `noise`: of snow at the finest quantizer, about 100 KB a picture at 320x240.
std::string h264_stream(TempDir& dir, const std::string& name, int frames, int width, int height,
                        bool noise = false) {
  const std::string path = dir.file(name);
  std::string source = test_source(frames, width, height);
  if (noise) source.replace(source.find("pattern=ball"), 12, "pattern=snow");
  return make(source + "x264enc speed-preset=ultrafast key-int-max=5" +
              (noise ? " pass=quant quantizer=1" : "") +
              " ! video/x-h264,profile=baseline,stream-format=byte-stream ! filesink location=" + path)
             ? path
             : "";
}

// Resident memory of this process in MB: now, or at its peak since reset_peak().
double memory_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every JPEG frame header (SOF0) claims width x height.
int claim_in_jpegs(std::string& bytes, int width, int height) {
  int patched = 0;
  for (size_t at = bytes.find("\xFF\xC0"); at != std::string::npos && at + 9 <= bytes.size();
       at = bytes.find("\xFF\xC0", at + 2)) {
    bytes[at + 5] = static_cast<char>(height >> 8);
    bytes[at + 6] = static_cast<char>(height & 0xFF);
    bytes[at + 7] = static_cast<char>(width >> 8);
    bytes[at + 8] = static_cast<char>(width & 0xFF);
    ++patched;
  }
  return patched;
}

void put_le32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The AVI main header and the video stream's format state width x height.
int claim_in_avi(std::string& bytes, int width, int height) {
  int patched = 0;
  const size_t main = bytes.find("avih");
  if (main != std::string::npos) {
    put_le32(bytes, main + 8 + 32, width);
    put_le32(bytes, main + 8 + 36, height);
    ++patched;
  }
  const size_t format = bytes.find("strf");
  if (format != std::string::npos) {
    put_le32(bytes, format + 8 + 4, width);
    put_le32(bytes, format + 8 + 8, height);
    ++patched;
  }
  return patched;
}

// Bits of a NAL unit's payload with the emulation prevention bytes taken out.
class BitReader {
public:
  explicit BitReader(const std::string& nal) {
    for (size_t i = 1; i < nal.size(); ++i) {
      if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 && rbsp_.size() >= 2 &&
          rbsp_[rbsp_.size() - 1] == 0 && rbsp_[rbsp_.size() - 2] == 0) {
        continue;
      }
      rbsp_.push_back(static_cast<unsigned char>(nal[i]));
    }
  }
  unsigned bit() {
    const unsigned b = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  unsigned bits(int n) {
    unsigned v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  unsigned ue() {
    int zeros = 0;
    while (bit() == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  // The position of the stop bit that ends the payload.
  size_t stop_bit() const {
    size_t last = rbsp_.size() * 8;
    while (last > 0 && ((rbsp_[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1) == 0) --last;
    return last - 1;
  }
  size_t position() const { return at_; }

private:
  std::vector<unsigned char> rbsp_;
  size_t at_ = 0;
};

class BitWriter {
public:
  void bit(unsigned b) {
    if (count_ % 8 == 0) rbsp_.push_back(0);
    if (b) rbsp_.back() |= static_cast<unsigned char>(1 << (7 - count_ % 8));
    ++count_;
  }
  void bits(unsigned v, int n) {
    while (n-- > 0) bit((v >> n) & 1);
  }
  void ue(unsigned v) {
    int length = 0;
    while ((v + 1) >> (length + 1)) ++length;
    bits(0, length);
    bits(v + 1, length + 1);
  }
  // The NAL unit with `header` and emulation prevention bytes put back.
  std::string nal(char header) {
    bit(1);
    std::string out(1, header);
    int zeros = 0;
    for (unsigned char c : rbsp_) {
      if (zeros >= 2 && c <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(static_cast<char>(c));
      zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
  }

private:
  std::vector<unsigned char> rbsp_;
  size_t count_ = 0;
};

// A baseline sequence header (no cropping) rewritten to claim width x height (multiples of 16).
std::string sps_claiming(const std::string& nal, int width, int height) {
  BitReader in(nal);
  BitWriter out;
  const unsigned profile = in.bits(8);
  if (profile != 66) return "";
  out.bits(profile, 8);
  out.bits(in.bits(16), 16);   // constraints, level
  out.ue(in.ue());             // id
  out.ue(in.ue());             // log2 of the frame number's range
  const unsigned order = in.ue();
  out.ue(order);
  if (order == 0) out.ue(in.ue());
  if (order == 1) return "";
  out.ue(in.ue());             // reference frames
  out.bit(in.bit());           // gaps allowed
  in.ue();
  in.ue();
  out.ue(width / 16 - 1);
  out.ue(height / 16 - 1);
  for (size_t stop = in.stop_bit(); in.position() < stop;) out.bit(in.bit());
  return out.nal(nal[0]);
}

// Every sequence header of a byte stream claims width x height.
int claim_in_h264(std::string& bytes, int width, int height) {
  std::vector<size_t> starts;   // first byte of each NAL unit
  for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;
       at = bytes.find(std::string("\0\0\1", 3), at + 3)) {
    starts.push_back(at + 3);
  }
  std::string out = bytes.substr(0, starts.empty() ? bytes.size() : starts.front());
  int patched = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : bytes.size();
    const bool four = i + 1 < starts.size() && end > starts[i] && bytes[end - 1] == 0;
    if (four) --end;
    std::string nal = bytes.substr(starts[i], end - starts[i]);
    if ((nal[0] & 0x1F) == 7) {
      nal = sps_claiming(nal, width, height);
      if (nal.empty()) return 0;
      ++patched;
    }
    out += nal;
    if (i + 1 < starts.size()) out += four ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
  }
  bytes = out;
  return patched;
}

struct Hostile {
  const char* name;
  const char* file;       // raw streams are told by their name's extension
  std::string bytes;
  const char* claim;      // the size the error names, or "" when the decoder refused it unnamed
  int frames_before;      // pictures within the limit before the refused one
  cv::Size size;          // their size
};

class HostileFiles : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    mjpeg = mjpeg_avi(*dir, "small.avi", 20, 64, 48);
    h264 = h264_stream(*dir, "small.h264", 20, 64, 48);
    h264_noise = h264_stream(*dir, "noise.h264", 60, 320, 240, true);
    jpeg_path = dir->file("one.jpg");
    make(test_source(1, 64, 48) + "jpegenc ! filesink location=" + jpeg_path);
  }
  static void TearDownTestSuite() { delete dir; }

  std::vector<Hostile> cases() {
    std::vector<Hostile> all;
    const std::string avi = read_file(mjpeg);
    const std::string stream = read_file(h264);
    const std::string jpeg = read_file(jpeg_path);
    EXPECT_FALSE(jpeg.empty());
    EXPECT_FALSE(avi.empty());
    EXPECT_FALSE(stream.empty());
    {
      // 5 pictures of 64x48, then pictures claiming 8208x8208 (sides within the limit,
      // pixels beyond it), padded so that the decoder does not take them for damaged.
      std::string padded = jpeg;
      for (int i = 0; i < 5; ++i) padded.insert(2, "\xFF\xFE\xFF\xFF" + std::string(65533, 'x'));
      EXPECT_EQ(claim_in_jpegs(padded, 8208, 8208), 1);
      std::string bytes;
      for (int i = 0; i < 5; ++i) bytes += jpeg;
      for (int i = 0; i < 5; ++i) bytes += padded;
      all.push_back({"raw mjpeg switches to 8208x8208 after 5 pictures", "hostile.mjpeg", bytes, "", 5, {64, 48}});
    }
    {
      Hostile c{"mjpeg container and pictures claim 65535x65535", "hostile.avi", avi, "65535 x 65535", 0, {}};
      EXPECT_EQ(claim_in_jpegs(c.bytes, 65535, 65535), 20);
      EXPECT_EQ(claim_in_avi(c.bytes, 65535, 65535), 2);
      all.push_back(c);
    }
    {
      Hostile c{"h264 sequence header claims 16000x16000", "hostile.h264", stream, "16000 x 16000", 0, {}};
      EXPECT_GE(claim_in_h264(c.bytes, 16000, 16000), 1);
      all.push_back(c);
    }
    {
      // A new sequence of 8208x8208 (sides within the limit, pixels beyond it) in the first
      // pictures: refused before the file is probed.
      std::string later = stream;
      EXPECT_GE(claim_in_h264(later, 8208, 8208), 1);
      all.push_back({"h264 switches to 8208x8208 after 20 pictures", "hostile.h264", stream + later, "8208 x 8208",
                     0, cv::Size()});
    }
    {
      // The same past the bytes the probing reads (5 MB): the decoder refuses it on reading
      // it, after 60 pictures.
      const std::string noise = read_file(h264_noise);
      EXPECT_GT(noise.size(), 6000000u);
      std::string later = stream;
      EXPECT_GE(claim_in_h264(later, 8208, 8208), 1);
      all.push_back({"h264 switches to 8208x8208 after 6 MB", "hostile.h264", noise + later, "8208 x 8208", 60,
                     {320, 240}});
    }
    return all;
  }

  static TempDir* dir;
  static std::string mjpeg;
  static std::string h264;
  static std::string jpeg_path;
  static std::string h264_noise;
};
TempDir* HostileFiles::dir = nullptr;
std::string HostileFiles::mjpeg;
std::string HostileFiles::h264;
std::string HostileFiles::jpeg_path;
std::string HostileFiles::h264_noise;

void expect_refusal(const std::string& error, const Hostile& c) {
  EXPECT_NE(error.find(kRefusal), std::string::npos) << error;
  if (*c.claim != '\0') {
    EXPECT_NE(error.find(std::string("Picture of ") + c.claim + " pixels"), std::string::npos) << error;
  }
}

TEST_F(HostileFiles, TheReaderRefusesPicturesBeyondTheLimitBeforeMakingThem) {
  for (const Hostile& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->write(c.file, c.bytes);
    ovra::VideoFileReader reader;
    int frames = 0;
    const double before = memory_mb("VmRSS");
    reset_peak();
    if (reader.open(path)) {
      cv::Mat image;
      while (reader.read(image) || !reader.ended()) {
        if (!image.empty()) {
          EXPECT_EQ(image.size(), c.size);
          ++frames;
        }
        image.release();
      }
    }
    // Nothing is set up for the refused size: a 8208x8208 picture alone is 96 MB, the
    // tables of a 16000x16000 H.264 decoder 90 MB.
    EXPECT_LT(memory_mb("VmHWM") - before, 40.0);
    EXPECT_TRUE(reader.refused());
    EXPECT_EQ(frames, c.frames_before);
    expect_refusal(reader.error(), c);
  }
}

TEST_F(HostileFiles, TheFilePullerQueuesThePicturesBeforeTheRefusedOneAndSaysWhy) {
  for (const Hostile& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->write(c.file, c.bytes);
    ovra::StreamConfig settings;
    ovra::FrameQueue queue(64, nullptr, &settings, false);
    stream_test::LogWatch log;
    ovra::VideoFilePuller puller(&queue, &settings, 0);
    puller.connect(path);
    ASSERT_TRUE(stream_test::wait_until([&] { return !puller.is_connected(); }, std::chrono::seconds(30)));
    const std::vector<ovra::QueuedFrame> frames = video_test::take_all(queue);
    EXPECT_EQ(static_cast<int>(frames.size()), c.frames_before);
    std::string errors;
    for (const auto& line : log.lines()) {
      if (line.first == ovra::OVRA_LOG_ERROR) errors += line.second + "\n";
    }
    expect_refusal(errors, c);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video processing complete"), 0);
    puller.disconnect();
  }
}

// Named pipes are refused at once, fed or not: the reader never waits on a writer, and no
// other file's open waits on them either (a hung open holds nothing shared).
TEST_F(HostileFiles, NamedPipesAreRefusedAtOnceAndHoldNoOtherOpen) {
  const std::string fed = dir->file("fed.h264");
  const std::string idle = dir->file("idle.h264");
  ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(idle.c_str(), 0600), 0);
  std::string later = read_file(h264);
  ASSERT_GE(claim_in_h264(later, 8208, 8208), 1);
  const std::string hostile = read_file(h264) + later;
  // Feeds `fed` whenever a reader opens it, until the test ends.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      const int fd = ::open(fed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      for (size_t at = 0; at < hostile.size() && !done;) {
        const ssize_t n = ::write(fd, hostile.data() + at, hostile.size() - at);
        if (n > 0) at += static_cast<size_t>(n);
        else if (errno != EAGAIN) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    }
  });
  // An open stuck on a pipe is let go at the end by a writer that comes and goes.
  auto release = [&](const std::string& pipe) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  const double before = memory_mb("VmRSS");
  reset_peak();
  struct Opened {
    bool ok = false;
    std::string error;
  };
  auto open_in_thread = [](const std::string& path) {
    return std::async(std::launch::async, [path] {
      ovra::VideoFileReader reader;
      Opened o;
      o.ok = reader.open(path);
      cv::Mat image;
      while (o.ok && reader.read(image)) {
      }
      o.error = reader.error();
      return o;
    });
  };
  std::future<Opened> pipes[] = {open_in_thread(idle), open_in_thread(fed)};
  // Meanwhile another reader opens an ordinary file.
  std::future<Opened> normal = open_in_thread(h264);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  EXPECT_EQ(normal.wait_until(deadline), std::future_status::ready) << "an ordinary file's open waited on a pipe";
  for (std::future<Opened>& p : pipes) {
    EXPECT_EQ(p.wait_until(deadline), std::future_status::ready) << "the open waited on a pipe";
  }
  done = true;
  for (int i = 0; i < 50 && (pipes[0].wait_for(std::chrono::milliseconds(0)) != std::future_status::ready ||
                             normal.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
       ++i) {
    release(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writer.join();
  for (std::future<Opened>& p : pipes) {
    const Opened o = p.get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Not a regular file, not read as a video");
  }
  const Opened n = normal.get();
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.error, "");
  EXPECT_LT(memory_mb("VmHWM") - before, 40.0);
}

// A file replaced under its name while the reader opens it is read as the one file that was
// opened: refused whole when that was the hostile one, read whole when it was the ordinary
// one, and never costs more than the refusal does.
TEST_F(HostileFiles, AFileSwappedWhileItOpensIsReadAsOneFile) {
  std::string hostile = read_file(h264);
  ASSERT_GE(claim_in_h264(hostile, 8208, 8208), 1);
  const std::string ordinary_copy = dir->write("ordinary.h264", read_file(h264));
  const std::string hostile_copy = dir->write("claims.h264", hostile);
  const std::string path = dir->file("swapped.h264");
  ASSERT_EQ(::link(ordinary_copy.c_str(), path.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string next = dir->file("next.h264");
    for (int i = 0; !done; ++i) {
      ::unlink(next.c_str());
      if (::link(i % 2 == 0 ? hostile_copy.c_str() : ordinary_copy.c_str(), next.c_str()) == 0) {
        ::rename(next.c_str(), path.c_str());
      }
    }
  });
  const double before = memory_mb("VmRSS");
  reset_peak();
  int refused = 0;
  int whole = 0;
  for (int i = 0; i < 40; ++i) {
    ovra::VideoFileReader reader;
    int frames = 0;
    if (reader.open(path)) {
      cv::Mat image;
      while (reader.read(image)) {
        EXPECT_EQ(image.size(), cv::Size(64, 48));
        ++frames;
      }
    }
    if (reader.refused()) {
      EXPECT_EQ(frames, 0);
      ++refused;
    } else {
      EXPECT_EQ(reader.error(), "");
      EXPECT_EQ(frames, 20);
      ++whole;
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(refused + whole, 40);
  // A decoder set up for the claimed size would take about 95 MB.
  EXPECT_LT(memory_mb("VmHWM") - before, 40.0);
}

uint32_t get_be32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
void put_be32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// Grows (or shrinks) by `delta` every box of an MP4 between `begin` and `end` that holds
// the byte at `at`, down to the innermost.
void resize_boxes(std::string& bytes, size_t begin, size_t end, size_t at, long delta) {
  for (size_t box = begin; box + 8 <= end;) {
    const uint32_t size = get_be32(bytes, box);
    if (size < 8 || box + size > end) return;
    if (at >= box + 8 && at < box + size) {
      put_be32(bytes, box, static_cast<uint32_t>(size + delta));
      const std::string type = bytes.substr(box + 4, 4);
      // Where each container's boxes start: after its header, a sample description list's
      // count, or a video sample description's fields.
      const size_t header = type == "stsd" ? 16 : type == "avc1" ? 86 : 8;
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "stsd" ||
          type == "avc1") {
        resize_boxes(bytes, box + header, box + size, at, delta);
      }
      return;
    }
    box += size;
  }
}

// An MP4 whose track has two sample descriptions (its second half coded anew), the
// second's sequence parameter set replaced by `sps` of it (given the original).
std::string mp4_with_second_description(TempDir& dir, const std::function<std::string(const std::string&)>& sps) {
  const std::string path = dir.file("two.mp4");
  const std::string half = "videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=10/1 ! ";
  if (!make("concat name=c ! h264parse ! mp4mux ! filesink location=" + path + " " + half +
            "x264enc ! video/x-h264,profile=baseline ! c. " + half + "x264enc ! video/x-h264,profile=baseline,level=(string)3 ! c.")) {
    return "";
  }
  std::string bytes = read_file(path);
  const size_t first = bytes.find("avcC");
  const size_t second = first == std::string::npos ? first : bytes.find("avcC", first + 4);
  if (second == std::string::npos) return "";
  const size_t length_at = second + 4 + 6;   // the first set's length, after the record's header
  const size_t old_length = (static_cast<unsigned char>(bytes[length_at]) << 8) |
                            static_cast<unsigned char>(bytes[length_at + 1]);
  const std::string replaced = sps(bytes.substr(length_at + 2, old_length));
  if (replaced.empty()) return "";
  resize_boxes(bytes, 0, bytes.size(), length_at, static_cast<long>(replaced.size()) - static_cast<long>(old_length));
  bytes.replace(length_at + 2, old_length, replaced);
  bytes[length_at] = static_cast<char>(replaced.size() >> 8);
  bytes[length_at + 1] = static_cast<char>(replaced.size() & 0xFF);
  return bytes;
}

// A track's later sample description reaches the decoder as new codec data beside a
// packet: its parameter sets are checked as the packet's own, before the decoder reads
// them (a size beyond the limit, a set that cannot be read whole).
TEST_F(HostileFiles, ALaterSampleDescriptionIsCheckedBeforeTheDecoderTakesIt) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> sps;
    std::string error;
  };
  const Case cases[] = {
      {"claims 16000x16000", [](const std::string& nal) { return sps_claiming(nal, 16000, 16000); },
       std::string("Picture of 16000 x 16000 pixels ") + kRefusal},
      {"cut short in its size", [](const std::string& nal) { return nal.substr(0, 5); },
       "Video refused: a header stating its picture size cannot be read whole before decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = mp4_with_second_description(*dir, c.sps);
    ASSERT_FALSE(bytes.empty());
    const std::string path = dir->write("second.mp4", bytes);
    const double before = memory_mb("VmRSS");
    reset_peak();
    int frames = 0;
    ovra::VideoFileReader reader;
    if (reader.open(path)) {
      cv::Mat image;
      while (reader.read(image) || !reader.ended()) {
        if (!image.empty()) ++frames;
        image.release();
      }
    }
    // Refused where the bytes the probing reads are scanned, before any picture.
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(reader.refused());
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_LT(memory_mb("VmHWM") - before, 40.0);
  }
  // Unchanged, both descriptions are read.
  const std::string plain = mp4_with_second_description(*dir, [](const std::string& nal) { return nal; });
  ASSERT_FALSE(plain.empty());
  ovra::VideoFileReader reader;
  ASSERT_TRUE(reader.open(dir->write("plain.mp4", plain))) << reader.error();
  int frames = 0;
  for (cv::Mat image; reader.read(image);) ++frames;
  EXPECT_EQ(frames, 20);
  EXPECT_FALSE(reader.refused()) << reader.error();
}

// The same files played as a camera's stream is (pushed through a queue, the pipeline's
// decoders guarded): the later description's parameter sets are checked when its caps come,
// pictures of the first shown and none after the refusal.
TEST_F(HostileFiles, ALaterSampleDescriptionIsCheckedOnAPlayedStream) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> sps;
    const char* refusal;   // nullptr: played whole
  };
  const Case cases[] = {
      {"claims 16000x16000", [](const std::string& nal) { return sps_claiming(nal, 16000, 16000); },
       "16000 x 16000"},
      {"cut short in its size", [](const std::string& nal) { return nal.substr(0, 5); }, "cannot be read whole"},
      {"unchanged", [](const std::string& nal) { return nal; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = mp4_with_second_description(*dir, c.sps);
    ASSERT_FALSE(bytes.empty());
    const std::string path = dir->write("played.mp4", bytes);
    ovra::StreamConfig settings;
    ovra::GStreamerWrapper played("test",
                            "filesrc location=" + path + " ! queue ! qtdemux ! queue ! decodebin ! videoconvert ! "
                            "video/x-raw,format=BGR ! appsink name=sink sync=false",
                            {}, &settings, false, 0);
    const double before = memory_mb("VmRSS");
    reset_peak();
    played.start();
    int frames = 0;
    // Played whole, a frame past the first description's ten is enough (the end of such a
    // file is not always reached promptly).
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < ceiling && !played.is_stopped() &&
           (c.refusal != nullptr || frames <= 10)) {
      cv::Mat out;
      int size[2];
      if (played.read_frame(&out, size)) ++frames;
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int size[2];
    for (cv::Mat out; played.read_frame(&out, size);) ++frames;
    const ovra::StreamFailure failure = played.first_failure();
    if (c.refusal != nullptr) {
      EXPECT_TRUE(played.is_stopped());
      EXPECT_GE(frames, 1) << "the first description's pictures are shown";
      EXPECT_LE(frames, 10);
      EXPECT_TRUE(failure.picture_refused) << failure.message;
      EXPECT_NE(failure.message.find(c.refusal), std::string::npos) << failure.message;
    } else {
      EXPECT_GE(frames, 1);   // the newest frame is read: a slow reader may not see each
      EXPECT_FALSE(failure.any) << failure.message;
    }
    EXPECT_LT(memory_mb("VmHWM") - before, 40.0);
    played.unload();
  }
}

// Black H.264 pictures of width x height with `references` reference pictures, written by
// the ffmpeg program (libx264) as a raw stream.
std::string black_h264(TempDir& dir, const std::string& name, int width, int height, int references, int frames) {
  const std::string path = dir.file(name);
  std::string output;
  const int rc = kestrova_testing::run_program(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "color=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=10", "-frames:v",
       std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
       "ref=" + std::to_string(references), "-pix_fmt", "yuv420p", "-f", "h264", path},
      &output, 120000, true);
  EXPECT_EQ(rc, 0) << output;
  return rc == 0 ? path : "";
}

// The decoder's whole memory (reference pictures, the threads' pictures and tables) stays
// within the bound for the file, whatever the stream's reference count and thread count:
// a stream that cannot be decoded within it is refused before it is decoded, one that can
// is read whole, and a stream that grows past what its threads may take partway is read on
// with fewer threads.
TEST_F(HostileFiles, TheDecoderOfAFileStaysWithinItsMemoryBound) {
  const std::string refs16 = black_h264(*dir, "refs16.h264", 4096, 4096, 16, 20);
  const std::string refs4 = black_h264(*dir, "refs4.h264", 4096, 4096, 4, 10);
  ASSERT_FALSE(refs16.empty());
  ASSERT_FALSE(refs4.empty());
  struct Case {
    const char* name;
    std::string bytes;
    int frames;          // read before the end or the refusal
    const char* error;   // "" for a file read whole
  };
  const Case cases[] = {
      {"4096x4096 with 16 reference pictures", read_file(refs16), 0,
       "Picture of 4096 x 4096 pixels with 16 reference pictures refused: decoding it needs more than the 512 MiB "
       "a video file may take"},
      {"4096x4096 with 4 reference pictures", read_file(refs4), 10, ""},
      // Past the bytes the probing reads: the threads for 320x240 are too many for 4096x4096.
      {"6 MB of 320x240, then 4096x4096 with 4 reference pictures", read_file(h264_noise) + read_file(refs4), 70,
       ""},
      {"6 MB of 320x240, then 4096x4096 with 16 reference pictures", read_file(h264_noise) + read_file(refs16), 60,
       "Picture of 4096 x 4096 pixels with 16 reference pictures refused: decoding it needs more than the 512 MiB "
       "a video file may take"},
  };
  constexpr double kBoundMb = 512.0;
  constexpr double kBgrPictureMb = 4096.0 * 4096 * 3 / 1024 / 1024;   // the caller's converted picture
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->write("bound.h264", c.bytes);
    const double before = memory_mb("VmRSS");
    reset_peak();
    int frames = 0;
    {
      ovra::VideoFileReader reader;
      if (reader.open(path)) {
        cv::Mat image;
        while (reader.read(image)) ++frames;
      }
      EXPECT_EQ(reader.error(), c.error);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_LT(memory_mb("VmHWM") - before, kBoundMb + kBgrPictureMb);
  }
}

// Opened for its facts (as the file analysis counts a file's frames), a file is checked and
// refused as when opened for its pictures, and its pictures counted alike.
TEST_F(HostileFiles, OpenedForItsFactsAFileIsRefusedAsForItsPictures) {
  for (const Hostile& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->write(c.file, c.bytes);
    ovra::VideoFileReader reader;
    int frames = 0;
    const double before = memory_mb("VmRSS");
    reset_peak();
    if (reader.open_for_facts(path)) {
      while (reader.grab() || !reader.ended()) ++frames;
    }
    EXPECT_LT(memory_mb("VmHWM") - before, 40.0);
    EXPECT_TRUE(reader.refused());
    EXPECT_EQ(frames, c.frames_before);
    expect_refusal(reader.error(), c);
  }
}

// Opened for its facts, a file tells the same rate and count with a decoder of one thread
// (no thread per picture set up only to read a count), and its pictures count the same.
TEST(VideoFileReader, OpenedForItsFactsAFileTellsThemWithoutPictureThreads) {
  TempDir dir;
  const std::string mp4 = dir.file("d.mp4");
  ASSERT_TRUE(video_test::write_video(mp4, video_test::VideoKind::H264Mp4, 12, cv::Size(320, 240), 25.0));
  for (const std::string& path : {mp4, h264_stream(dir, "c.h264", 12, 100, 60), mjpeg_avi(dir, "a.avi", 12, 64, 48)}) {
    SCOPED_TRACE(path);
    ovra::VideoFileReader full;
    ovra::VideoFileReader facts;
    ASSERT_TRUE(full.open(path));
    ASSERT_TRUE(facts.open_for_facts(path));
    EXPECT_EQ(facts.decoder_threads(), 1);
    EXPECT_DOUBLE_EQ(facts.fps(), full.fps());
    EXPECT_DOUBLE_EQ(facts.frame_count(), full.frame_count());
    int counted = 0;
    while (facts.grab()) ++counted;
    EXPECT_EQ(counted, 12);
    EXPECT_EQ(facts.error(), "");
    // A full open after it has the threads again.
    ASSERT_TRUE(facts.open(path));
    EXPECT_EQ(facts.decoder_threads(), full.decoder_threads());
  }
}

// Normal files read as OpenCV's FFmpeg reader reads them: the same pictures (widths that
// are and are not multiples of 16), positions, rate and frame count.
TEST(VideoFileReader, NormalFilesReadAsOpenCvReadsThem) {
  TempDir dir;
  struct Normal {
    std::string path;
    cv::Size size;
  };
  std::vector<Normal> files = {
      {mjpeg_avi(dir, "a.avi", 12, 64, 48), {64, 48}},
      {mjpeg_avi(dir, "b.avi", 12, 100, 60), {100, 60}},
      {h264_stream(dir, "c.h264", 12, 100, 60), {100, 60}},
  };
  const std::string mp4 = dir.file("d.mp4");
  ASSERT_TRUE(video_test::write_video(mp4, video_test::VideoKind::H264Mp4, 12, cv::Size(648, 360), 25.0));
  files.push_back({mp4, {648, 360}});
  for (const Normal& file : files) {
    SCOPED_TRACE(file.path);
    ASSERT_FALSE(file.path.empty());
    cv::VideoCapture reference(file.path, cv::CAP_FFMPEG);
    ASSERT_TRUE(reference.isOpened());
    ovra::VideoFileReader reader;
    ASSERT_TRUE(reader.open(file.path));
    // H.264 is decoded by a thread per picture, as many as the cores.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    const bool h264 = file.path.find(".avi") == std::string::npos;
    EXPECT_EQ(reader.decoder_threads(), h264 ? std::min(CPU_COUNT(&cores) + 1, 16) : 1);
    EXPECT_DOUBLE_EQ(reader.fps(), reference.get(cv::CAP_PROP_FPS));
    const double count = reference.get(cv::CAP_PROP_FRAME_COUNT);
    if (count < 1e12) {
      EXPECT_DOUBLE_EQ(reader.frame_count(), count);
    }
    cv::Mat expected;
    cv::Mat image;
    int frames = 0;
    while (reference.read(expected)) {
      SCOPED_TRACE(frames);
      ASSERT_TRUE(reader.read(image));
      EXPECT_EQ(image.size(), file.size);
      EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
      const double position = reference.get(cv::CAP_PROP_POS_MSEC);
      // OpenCV's reader tells no position (0) for the pictures the decoder gives out at the
      // end of the file; those are told here.
      if (std::isnan(position)) {
        EXPECT_TRUE(std::isnan(reader.position_ms()));
      }
      if (position > 0 || frames == 0) {
        EXPECT_DOUBLE_EQ(reader.position_ms(), position);
      }
      ++frames;
    }
    EXPECT_EQ(frames, 12);
    EXPECT_FALSE(reader.read(image));
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.refused());
    EXPECT_EQ(reader.error(), "");
  }
}

// Motion is measured on the luma plane the decoder gives: the picture's own brightness, of
// its size, for 4:2:0 (H.264) and 4:2:2 (MJPEG) pictures alike; nothing before a picture.
TEST(VideoFileReader, TheLumaPlaneIsThePicturesOwnBrightness) {
  TempDir dir;
  const std::string mp4 = dir.file("l.mp4");
  const std::string avi = dir.file("l.avi");
  ASSERT_TRUE(video_test::write_video(mp4, video_test::VideoKind::H264Mp4, 6, cv::Size(320, 240), 25.0));
  ASSERT_TRUE(video_test::write_video(avi, video_test::VideoKind::MjpgAvi, 6, cv::Size(320, 240), 25.0));
  for (const std::string& path : {mp4, avi}) {
    SCOPED_TRACE(path);
    ovra::VideoFileReader reader;
    EXPECT_TRUE(reader.luma().empty());
    ASSERT_TRUE(reader.open(path));
    EXPECT_TRUE(reader.luma().empty());
    cv::Mat image;
    int frames = 0;
    while (reader.read(image)) {
      SCOPED_TRACE(frames++);
      const cv::Mat luma = reader.luma();
      ASSERT_EQ(luma.type(), CV_8UC1);
      ASSERT_EQ(luma.size(), image.size());
      // The brightness the BGR picture was made from, within the conversion's rounding
      // (limited range for H.264, full range for MJPEG).
      cv::Mat gray;
      cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
      if (path == mp4) gray.convertTo(gray, CV_8U, 219.0 / 255.0, 16.0);
      EXPECT_LT(cv::mean(cv::abs(cv::Mat_<int>(luma) - cv::Mat_<int>(gray)))[0], 2.0);
    }
    EXPECT_EQ(frames, 6);
  }
}

}  // namespace

namespace {

// H.264 of `frames` pictures of a test pattern at 320x240, four slices a picture, a key
// picture every 20, as a raw byte stream; empty when it cannot be written. Baseline (the
// pictures come out in the order they are decoded), or with `reordered` main profile with
// two B pictures between the others.
std::string sliced_h264(TempDir& dir, const std::string& name, const std::string& pattern, int frames,
                        bool reordered = false) {
  const std::string path = dir.file(name);
  if (!make("videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" + pattern +
            " ! video/x-raw,width=320,height=240,framerate=10/1 ! x264enc speed-preset=ultrafast key-int-max=20 " +
            (reordered ? "bframes=2" : "bframes=0") + " option-string=slices=4 ! video/x-h264,profile=" +
            (reordered ? "main" : "baseline") + ",stream-format=byte-stream ! filesink location=" + path)) {
    return "";
  }
  return read_file(path);
}

enum class SliceDamage { none, dropped, garbled };

// The byte stream with the slices `damage` names (counted from 1 over the whole stream)
// taken out or garbled (every 29th byte after the slice's header flipped).
std::string damaged_slices(const std::string& bytes, const std::function<SliceDamage(int)>& damage) {
  std::vector<size_t> starts;
  for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;
       at = bytes.find(std::string("\0\0\1", 3), at + 3)) {
    starts.push_back(at);
  }
  std::string out;
  int slices = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    const int type = starts[i] + 3 < bytes.size() ? bytes[starts[i] + 3] & 0x1F : 0;
    const SliceDamage what = type == 1 || type == 5 ? damage(++slices) : SliceDamage::none;
    if (what == SliceDamage::dropped) continue;
    std::string unit = bytes.substr(starts[i], end - starts[i]);
    if (what == SliceDamage::garbled) {
      for (size_t b = 12; b + 2 < unit.size(); b += 29) unit[b] = static_cast<char>(unit[b] ^ 0x55);
    }
    out += unit;
  }
  return out;
}

// The byte stream less the slices `drop` names (counted from 1 over the whole stream).
std::string without_slices(const std::string& bytes, const std::function<bool(int)>& drop) {
  return damaged_slices(bytes, [&](int slice) { return drop(slice) ? SliceDamage::dropped : SliceDamage::none; });
}

// Where each picture of a byte stream begins (at its first slice, after the units before it).
std::vector<size_t> picture_starts(const std::string& bytes) {
  std::vector<size_t> starts;
  size_t units = std::string::npos;   // the first unit since the last slice
  for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;
       at = bytes.find(std::string("\0\0\1", 3), at + 3)) {
    const int type = at + 4 < bytes.size() ? bytes[at + 3] & 0x1F : 0;
    const bool slice = type == 1 || type == 5;
    if (!slice && units == std::string::npos) units = at;
    if (slice && (static_cast<unsigned char>(bytes[at + 4]) & 0x80) != 0) {
      starts.push_back(units == std::string::npos ? at : units);
    }
    if (slice) units = std::string::npos;
  }
  return starts;
}

// A raw H.264 byte stream of pictures in decoding order put into MP4 as it is, 10 a second.
bool raw_h264_to_mp4(const std::string& raw, const std::string& mp4) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, raw.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* out = nullptr;
  bool ok = avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams == 1 &&
            avformat_alloc_output_context2(&out, nullptr, "mp4", mp4.c_str()) >= 0;
  AVStream* track = ok ? avformat_new_stream(out, nullptr) : nullptr;
  ok = track != nullptr && avcodec_parameters_copy(track->codecpar, in->streams[0]->codecpar) >= 0;
  if (ok) {
    track->codecpar->codec_tag = 0;
    track->time_base = AVRational{1, 10};
    ok = avio_open(&out->pb, mp4.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  }
  AVPacket* packet = av_packet_alloc();
  for (int64_t i = 0; ok && packet != nullptr && av_read_frame(in, packet) >= 0; ++i) {
    packet->pts = packet->dts = i;
    packet->duration = 1;
    packet->pos = -1;
    packet->stream_index = 0;
    av_packet_rescale_ts(packet, AVRational{1, 10}, track->time_base);
    ok = av_interleaved_write_frame(out, packet) >= 0;
  }
  ok = ok && packet != nullptr && av_write_trailer(out) >= 0;
  av_packet_free(&packet);
  if (out != nullptr) {
    avio_closep(&out->pb);
    avformat_free_context(out);
  }
  avformat_close_input(&in);
  return ok;
}

// The pictures of a file as libavcodec decodes them without concealment, with `threads`
// threads each decoding a picture and every picture buffer cleared as the decoder takes
// it, converted to BGR by libswscale: the reader's pictures before pictures in several
// slices were decoded with concealment until the first damage.
std::vector<std::string> decoded_without_concealment(const std::string& path, int threads) {
  std::vector<std::string> pictures;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return pictures;
  avformat_find_stream_info(input, nullptr);
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = index >= 0 ? avcodec_find_decoder(input->streams[index]->codecpar->codec_id) : nullptr;
  AVCodecContext* decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (decoder == nullptr || avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) < 0) {
    avformat_close_input(&input);
    return pictures;
  }
  decoder->thread_count = threads;
  decoder->thread_type = FF_THREAD_FRAME;
  decoder->error_concealment = 0;
  decoder->get_buffer2 = [](AVCodecContext* c, AVFrame* f, int flags) {
    const int rc = avcodec_default_get_buffer2(c, f, flags);
    for (AVBufferRef* b : f->buf) {
      if (rc == 0 && b != nullptr) std::memset(b->data, 0, b->size);
    }
    return rc;
  };
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scaler = nullptr;
  auto take = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      scaler = sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                    frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                    nullptr);
      cv::Mat image(frame->height, frame->width, CV_8UC3);
      uint8_t* planes[4] = {image.data, nullptr, nullptr, nullptr};
      int strides[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      pictures.emplace_back(reinterpret_cast<const char*>(image.data), image.total() * image.elemSize());
    }
  };
  if (avcodec_open2(decoder, codec, nullptr) == 0) {
    while (av_read_frame(input, packet) >= 0) {
      if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      take();
    }
    avcodec_send_packet(decoder, nullptr);
    take();
  }
  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&input);
  return pictures;
}

// Every picture the reader gives of a file, as BGR bytes.
std::vector<std::string> reader_pictures(const std::string& path, std::string* error = nullptr,
                                         int* threads = nullptr) {
  std::vector<std::string> pictures;
  ovra::VideoFileReader reader;
  if (!reader.open(path)) {
    if (error != nullptr) *error = reader.error();
    return pictures;
  }
  if (threads != nullptr) *threads = reader.decoder_threads();
  for (cv::Mat image; reader.read(image);) {
    pictures.emplace_back(reinterpret_cast<const char*>(image.data), image.total() * image.elemSize());
  }
  if (error != nullptr) *error = reader.error();
  return pictures;
}

// H.264 with slices of its later pictures taken out: pictures that decode with parts never
// written.
std::string damaged_h264(TempDir& dir) {
  const std::string bytes = sliced_h264(dir, "sliced.h264", "ball", 40);
  // Every third slice from the second key picture's on, whatever picture it is in.
  return bytes.empty() ? "" : without_slices(bytes, [](int slice) { return slice > 20 * 4 && slice % 3 == 0; });
}

// A file re-read in a process of its own: this test does nothing unless the parent names
// the file (the process's peak of reserved memory is then its own).
TEST(VideoFileReaderChild, OpensTheFileNamedByItsParent) {
  const char* path = std::getenv("KESTROVA_TEST_OPEN_VIDEO");
  if (path == nullptr) GTEST_SKIP() << "run by TheDemuxersTablesAreBoundedByTheFile";
  const long before = kestrova_testing::status_kb("VmSize:");
  ovra::VideoFileReader reader;
  const bool opened = reader.open(path);
  std::printf("reserved-kb %ld opened %d error %s\n", kestrova_testing::status_kb("VmPeak:") - before,
              opened ? 1 : 0, reader.error().c_str());
}

}  // namespace

// The same damaged file gives the same pictures every time it is opened (20 times, with a
// decoder thread per picture): the pixels a damaged picture's decoding left unwritten are
// cleared, never what the buffer held before.
TEST_F(HostileFiles, ADamagedFileGivesTheSamePicturesAtEveryOpening) {
  const std::string bytes = damaged_h264(*dir);
  ASSERT_FALSE(bytes.empty());
  const std::string path = dir->write("damaged.h264", bytes);
  std::vector<std::string> first;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    ovra::VideoFileReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    std::vector<std::string> pictures;
    int cleared = 0;   // pictures with rows no slice wrote (the scene's black is 16)
    for (cv::Mat image; reader.read(image);) {
      pictures.emplace_back(reinterpret_cast<const char*>(image.data), image.total() * image.elemSize());
      const cv::Mat luma = reader.luma();
      for (int row = 0; row < luma.rows; ++row) {
        if (cv::countNonZero(luma.row(row)) == 0) {
          ++cleared;
          break;
        }
      }
    }
    EXPECT_GT(cleared, 0);
    if (run == 0) {
      first = pictures;
      EXPECT_GE(first.size(), 30u);
      continue;
    }
    ASSERT_EQ(pictures.size(), first.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i] == first[i]) continue;
      size_t differ = 0;
      for (size_t b = 0; b < pictures[i].size(); ++b) differ += pictures[i][b] != first[i][b] ? 1 : 0;
      ADD_FAILURE() << "picture " << i << " differs from the first opening's in " << differ << " bytes";
      break;
    }
  }
}

// A damaged picture shows none of an earlier picture's pixels: 20 white pictures, then 20
// black ones whose first (a key picture) lacks its second slice. The decoder's buffers are
// reused from picture to picture, so a band left unwritten would show white.
TEST_F(HostileFiles, ADamagedPictureShowsNoEarlierPicture) {
  const std::string white = sliced_h264(*dir, "white.h264", "white", 20);
  const std::string black = sliced_h264(*dir, "black.h264", "black", 20);
  ASSERT_FALSE(white.empty());
  ASSERT_FALSE(black.empty());
  const std::string path =
      dir->write("white-black.h264", white + without_slices(black, [](int slice) { return slice == 2; }));
  ovra::VideoFileReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  int pictures = 0;
  int cleared = 0;   // black pictures with rows no slice wrote (black is 16)
  for (cv::Mat image; reader.read(image); ++pictures) {
    if (pictures < 20) continue;
    SCOPED_TRACE(pictures);
    const cv::Mat luma = reader.luma();
    ASSERT_FALSE(luma.empty());
    double brightest = 0;
    cv::minMaxLoc(luma, nullptr, &brightest);
    EXPECT_LT(brightest, 64);
    for (int row = 0; row < luma.rows; ++row) {
      if (cv::countNonZero(luma.row(row)) == 0) {
        ++cleared;
        break;
      }
    }
  }
  EXPECT_EQ(pictures, 40);
  EXPECT_GT(cleared, 0);
}

// H.264 in several slices a picture, whole and damaged (the reader decodes such pictures
// with concealment until it meets damage, then reads the file anew without it from the
// last key picture it gave out): every picture is the one libavcodec decodes without
// concealment, as the reader decoded them before, pixel for pixel, whatever picture the
// damage begins in and in a raw stream and an MP4 alike; likewise pictures that come out
// in another order than decoded (never concealed).
TEST_F(HostileFiles, PicturesInSeveralSlicesAreThoseDecodedWithoutConcealment) {
  const std::string plain = sliced_h264(*dir, "plain.h264", "ball", 60);
  const std::string reordered = sliced_h264(*dir, "reordered.h264", "ball", 60, true);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(reordered.empty());
  // Picture p (from 0) is slices 4p+1 to 4p+4.
  const struct {
    const char* name;
    const std::string& bytes;
    std::function<SliceDamage(int)> damage;
    bool mp4;
  } cases[] = {
      {"whole", plain, [](int) { return SliceDamage::none; }, false},
      {"the first picture lacks a slice", plain,
       [](int s) { return s == 2 ? SliceDamage::dropped : SliceDamage::none; }, false},
      {"a picture between key pictures lacks a slice", plain,
       [](int s) { return s == 4 * 27 + 3 ? SliceDamage::dropped : SliceDamage::none; }, false},
      {"a slice garbled", plain, [](int s) { return s == 4 * 33 + 2 ? SliceDamage::garbled : SliceDamage::none; },
       false},
      {"slices lost all through", plain,
       [](int s) { return s > 4 * 21 && s % 13 == 0 ? SliceDamage::dropped : SliceDamage::none; }, false},
      {"in MP4, a picture between key pictures lacks a slice", plain,
       [](int s) { return s == 4 * 47 + 4 ? SliceDamage::dropped : SliceDamage::none; }, true},
      {"reordered, whole", reordered, [](int) { return SliceDamage::none; }, false},
      {"reordered, slices lost", reordered,
       [](int s) { return s > 4 * 25 && s % 11 == 0 ? SliceDamage::dropped : SliceDamage::none; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir->write("sliced-" + std::to_string(++n) + ".h264", damaged_slices(c.bytes, c.damage));
    if (c.mp4) {
      const std::string mp4 = dir->file("sliced-" + std::to_string(n) + ".mp4");
      ASSERT_TRUE(raw_h264_to_mp4(path, mp4));
      path = mp4;
    }
    std::string error;
    int threads = 0;
    const std::vector<std::string> read = reader_pictures(path, &error, &threads);
    EXPECT_EQ(error, "");
    EXPECT_GT(threads, 1);
    const std::vector<std::string> expected = decoded_without_concealment(path, threads);
    EXPECT_GE(expected.size(), 55u);
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
      if (read[i] == expected[i]) continue;
      ADD_FAILURE() << "picture " << i << " differs from the decoding without concealment";
      break;
    }
  }
}

// The reader reads the file anew when it meets damage in a picture it decoded with
// concealment; a file that is no longer the one it gave pictures of (zeroed, or cut
// before the pictures given out) ends the reading with the reason, no picture given twice
// or left out unsaid.
TEST_F(HostileFiles, AFileChangedBeforeItIsReadAnewEndsTheReadingWithTheReason) {
  // 30 pictures, the 26th lacking a slice; the last key picture before it is the 21st.
  const std::string bytes = without_slices(sliced_h264(*dir, "short.h264", "ball", 30),
                                           [](int s) { return s == 4 * 25 + 2; });
  ASSERT_FALSE(bytes.empty());
  // The whole file is in the demuxer's first read: the change reaches the reading anew only.
  ASSERT_LT(bytes.size(), 60000u);
  const std::vector<size_t> starts = picture_starts(bytes);
  ASSERT_EQ(starts.size(), 30u);
  const struct {
    const char* name;
    std::function<void(int fd)> change;
    const char* error;
  } cases[] = {
      {"zeroed",
       [&](int fd) {
         ASSERT_EQ(::pwrite(fd, std::string(bytes.size(), '\0').data(), bytes.size(), 0),
                   static_cast<ssize_t>(bytes.size()));
       },
       "Reading stopped: the file cannot be read anew (Not a video file that can be read)"},
      {"cut two pictures after the key picture", [&](int fd) { ASSERT_EQ(::ftruncate(fd, starts[22]), 0); },
       "Reading stopped: the file changed while it was read"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->write("changed-" + std::to_string(++n) + ".h264", bytes);
    ovra::VideoFileReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    cv::Mat image;
    int pictures = 0;
    for (; pictures < 25 && reader.read(image); ++pictures) {
    }
    ASSERT_EQ(pictures, 25);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    c.change(fd);
    ::close(fd);
    while (reader.read(image)) ++pictures;
    EXPECT_EQ(pictures, 25);
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.refused());
    EXPECT_EQ(reader.error(), c.error);
  }
}

// An MP4 of two pictures (about 2 KB) whose tables state ever more entries than their boxes
// hold is refused before the demuxer sizes them: opening it reserves no more than a plain
// file does (in a process of its own), where 100 million key frames reserved 400 MB.
TEST_F(HostileFiles, TheDemuxersTablesAreBoundedByTheFile) {
  const std::string path = dir->file("two.mp4");
  ASSERT_TRUE(make(test_source(2, 64, 48) +
                   "x264enc key-int-max=1 ! video/x-h264,profile=baseline ! h264parse ! mp4mux ! filesink location=" +
                   path));
  const std::string plain = read_file(path);
  ASSERT_LT(plain.size(), 4096u);
  const auto open_apart = [&](const std::string& file, std::string& error) {
    setenv("KESTROVA_TEST_OPEN_VIDEO", file.c_str(), 1);
    std::string output;
    const int rc = kestrova_testing::run_program(
        {"/proc/self/exe", "--gtest_filter=VideoFileReaderChild.OpensTheFileNamedByItsParent"}, &output, 60000);
    unsetenv("KESTROVA_TEST_OPEN_VIDEO");
    EXPECT_EQ(rc, 0) << output;
    const size_t at = output.find("reserved-kb ");
    if (at == std::string::npos) return -1L;
    const size_t said = output.find(" error ", at);
    error = said == std::string::npos ? "" : output.substr(said + 7, output.find('\n', said) - said - 7);
    return std::atol(output.c_str() + at + 12);
  };
  std::string error;
  const long baseline = open_apart(path, error);
  ASSERT_GE(baseline, 0);
  EXPECT_EQ(error, "");
  // Each table's count (the field after the version and flags, or after a sample size).
  const struct {
    const char* table;
    size_t count_at;
    uint32_t count;
  } cases[] = {
      {"stss", 12, 105626000}, {"stsz", 16, 105626000}, {"stco", 12, 400000000},
      {"stsc", 12, 300000000}, {"stts", 12, 250000000}, {"stsd", 12, 200000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::string bytes = plain;
    const size_t box = bytes.find(c.table);
    ASSERT_NE(box, std::string::npos);
    put_be32(bytes, box - 4 + c.count_at, c.count);
    const long reserved = open_apart(dir->write(std::string("huge-") + c.table + ".mp4", bytes), error);
    EXPECT_EQ(error, "Video file refused: a table of its index states more entries than the file holds");
    EXPECT_LT(reserved, baseline + 32 * 1024) << "reserved " << reserved << " kB, a plain file " << baseline;
  }
}
