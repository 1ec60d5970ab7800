// A video file's memory is bounded where its container is demuxed, whatever the container
// and wherever the count lies: small files of every container the reader may meet, whose
// index, tables or codec data state far more than they hold, are each read by the reader in
// a process of its own, whose process tree is watched as a memory cgroup of 1 GiB would keep
// it (the largest process killed past it). Each file is refused with a clear error or read,
// the reader's process lives on, small, and each demuxing process stays within its bound.
// Then what the demuxing process is (its limit, its account, its descriptors), how a
// reading ends when its process is killed or stalls partway (a refusal, never what looks
// like the file's end, through the reader and the file puller), a missing program, and
// many readers at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrastream/stream_config.h>
#include <ovrastream/video_file_reader.h>

#include "demuxed_file.h"
#include "frame_queue.h"
#include "kestrova_testing/process.h"
#include "made_files.h"
#include "mp4_clip_file.h"
#include "stream_test_support.h"
#include "video_file_puller.h"
#include "video_test_support.h"

extern char** environ;

namespace {

using video_test::make;
using video_test::TempDir;

constexpr const char* kWalkerRefusal = "Video file refused: a table of its index states more entries than the file holds";
constexpr const char* kMemoryRefusal =
    "Video file refused: reading its container needs more than the 512 MiB a video file may take";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
uint32_t get_be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint32_t get_le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// ---- ISO media boxes

std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string full_box(const std::string& type, const std::string& payload) { return box(type, be32(0) + payload); }

struct Box {
  size_t at = 0;
  size_t end = 0;
};

// The box at `path` (its types from the top), between `at` and `end`.
bool find_box(const std::string& b, const std::vector<std::string>& path, Box& out, size_t at = 0,
              size_t end = std::string::npos) {
  if (end == std::string::npos) end = b.size();
  while (at + 8 <= end) {
    const uint32_t size = get_be32(b, at);
    if (size < 8 || at + size > end) return false;
    if (b.compare(at + 4, 4, path.front()) == 0) {
      if (path.size() == 1) {
        out = {at, at + size};
        return true;
      }
      return find_box(b, std::vector<std::string>(path.begin() + 1, path.end()), out, at + 8, at + size);
    }
    at += size;
  }
  return false;
}

// `b` with the box at `path` replaced by `with`, every box holding it resized (the sample
// data lies before the movie box in the files here, so no chunk moves).
std::string replace_box(const std::string& b, const std::vector<std::string>& path, const std::string& with) {
  Box target;
  if (!find_box(b, path, target)) return "";
  const long delta = static_cast<long>(with.size()) - static_cast<long>(target.end - target.at);
  std::string out = b.substr(0, target.at) + with + b.substr(target.end);
  for (size_t depth = 1; depth < path.size(); ++depth) {
    Box parent;
    find_box(b, std::vector<std::string>(path.begin(), path.begin() + depth), parent);
    out.replace(parent.at, 4, be32(static_cast<uint32_t>(get_be32(b, parent.at) + delta)));
  }
  return out;
}

// `b` with `child` added at the end of the box at `path`.
std::string append_to_box(const std::string& b, const std::vector<std::string>& path, const std::string& child) {
  Box target;
  if (!find_box(b, path, target)) return "";
  const std::string old = b.substr(target.at, target.end - target.at);
  return replace_box(b, path, be32(static_cast<uint32_t>(old.size() + child.size())) + old.substr(4) + child);
}

// Bytes as zlib data of stored blocks, as a compressed movie box holds them.
std::string zlib_stored(const std::string& data) {
  std::string out = "\x78\x01";
  for (size_t at = 0; at < data.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    out += static_cast<char>(at + n >= data.size() ? 1 : 0);
    out += le16(static_cast<uint32_t>(n)) + le16(static_cast<uint32_t>(~n & 0xFFFF)) + data.substr(at, n);
    if (data.empty()) break;
  }
  uint32_t a = 1;
  uint32_t s = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    s = (s + a) % 65521;
  }
  return out + be32((s << 16) | a);
}

const std::vector<std::string> kTrak = {"moov", "trak"};
const std::vector<std::string> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};

// ---- FLV: a script tag whose keyframe index states `count` times, holding one; then a
// video tag.
std::string flv_keyframes(uint32_t count) {
  const auto text = [](const std::string& s) { return be16(static_cast<uint32_t>(s.size())) + s; };
  std::string body = "\x02" + text("onMetaData") + "\x08" + be32(1) + text("keyframes") + "\x03" + text("times") +
                     "\x0a" + be32(count) + std::string("\x00", 1) + be64(0) + text("") + "\x09" + text("") + "\x09";
  const auto tag = [](char type, const std::string& data) {
    const std::string head = std::string(1, type) + be32(static_cast<uint32_t>(data.size())).substr(1) + be32(0) +
                             std::string(3, '\0');
    return head + data + be32(static_cast<uint32_t>(head.size() + data.size()));
  };
  return std::string("FLV\x01\x01", 5) + be32(9) + be32(0) + tag('\x12', body) +
         tag('\x09', std::string("\x17\x01\x00\x00\x00", 5) + std::string(40, '\0'));
}

// ---- Matroska: elements with sizes of 8 bytes (1 for small ones); a segment of unknown size.
std::string ebml_size(uint64_t n, int width) {
  std::string out;
  const uint64_t v = (uint64_t{1} << (7 * width)) | n;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string element(const std::string& id, const std::string& payload, int width = 8) {
  return id + ebml_size(payload.size(), width) + payload;
}
std::string element_uint(const std::string& id, uint64_t v) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v != 0);
  return element(id, bytes, 1);
}
const std::string kUnknownSize("\x01\xff\xff\xff\xff\xff\xff\xff", 8);

// A Matroska file of an MJPEG track of 64x48 whose `before_clusters` come before five
// clusters of one picture each; or, with `private_size`, a track stating codec data of that
// many bytes (and holding 16) and no cluster.
std::string matroska(const std::string& jpeg, const std::string& before_clusters, uint64_t private_size = 0) {
  const std::string header = element("\x1a\x45\xdf\xa3",
                                     element_uint("\x42\x86", 1) + element_uint("\x42\xf7", 1) +
                                         element_uint("\x42\xf2", 4) + element_uint("\x42\xf3", 8) +
                                         element("\x42\x82", "matroska", 1) + element_uint("\x42\x87", 4) +
                                         element_uint("\x42\x85", 2),
                                     1);
  const std::string info = element("\x15\x49\xa9\x66", element_uint("\x2a\xd7\xb1", 1000000));
  const std::string video = element("\xe0", element_uint("\xb0", 64) + element_uint("\xba", 48), 1);
  std::string entry = element_uint("\xd7", 1) + element_uint("\x73\xc5", 1) + element_uint("\x83", 1) +
                      element("\x86", "V_MJPEG", 1) + video;
  if (private_size > 0) {
    entry += "\x63\xa2" + ebml_size(private_size, 8) + std::string(16, '\0');
    return header + "\x18\x53\x80\x67" + kUnknownSize + info + "\x16\x54\xae\x6b" + kUnknownSize + "\xae" +
           kUnknownSize + entry;
  }
  const std::string tracks = element("\x16\x54\xae\x6b", element("\xae", entry));
  std::string clusters;
  for (int i = 0; i < 5; ++i) {
    clusters += element("\x1f\x43\xb6\x75", element_uint("\xe7", i * 100u) +
                                                 element("\xa3", std::string("\x81\x00\x00\x80", 4) + jpeg));
  }
  return header + "\x18\x53\x80\x67" + kUnknownSize + info + tracks + before_clusters + clusters;
}

// Cues of `count` cue points, written as one run of bytes.
std::string cues(uint32_t count) {
  const std::string point = element(
      "\xbb", element_uint("\xb3", 0) + element("\xb7", element_uint("\xf7", 1) + element_uint("\xf1", 1), 1), 1);
  std::string all;
  all.reserve(point.size() * count);
  for (uint32_t i = 0; i < count; ++i) all += point;
  return "\x1c\x53\xbb\x6b" + ebml_size(all.size(), 8) + all;
}

// ---- the reader in a process of its own, its process tree watched

struct Watched {
  int exit_code = -1;          // 128 + signal when one ended it
  std::string output;
  long tree_peak_kb = 0;       // the reader's process and every process under it, together
  long server_data_kb = 0;     // the demuxing program's private data
  long file_data_peak_kb = 0;  // the largest of a file's demuxing process
  bool killed_at_limit = false;
};

using kestrova_testing::ProcessInfo;
using kestrova_testing::processes;

// Reads `path` with the reader in a child process (this test program, running the child
// test below), the child's process tree held to `limit_kb` as a memory cgroup would: past
// it, its largest process is killed.
Watched read_apart(const std::string& path, long limit_kb) {
  Watched w;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return w;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back("KESTROVA_TEST_BOUND_VIDEO=" + path);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ContainerBoundChild.ReadsTheFileNamedByItsParent";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t child = -1;
  const int rc = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return w;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  for (;;) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) w.output.append(buffer, static_cast<size_t>(n));
    if (waitpid(child, &status, WNOHANG) == child) break;
    const std::vector<ProcessInfo> tree = kestrova_testing::process_tree(child, processes());
    long total = 0;
    const ProcessInfo* largest = nullptr;
    pid_t server = -1;
    for (const ProcessInfo& p : tree) {
      total += p.rss_kb;
      if (largest == nullptr || p.rss_kb > largest->rss_kb) largest = &p;
      if (p.name == "ovrademux" && p.parent == child) {
        server = p.pid;
        w.server_data_kb = std::max(w.server_data_kb, p.data_kb);
      }
    }
    for (const ProcessInfo& p : tree) {
      if (p.parent == server) w.file_data_peak_kb = std::max(w.file_data_peak_kb, p.data_kb);
    }
    w.tree_peak_kb = std::max(w.tree_peak_kb, total);
    if (total > limit_kb && largest != nullptr) {
      kill(largest->pid, SIGKILL);
      w.killed_at_limit = true;
    }
    if (std::chrono::steady_clock::now() > deadline) kill(child, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ssize_t n;
  char buffer[65536];
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) w.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  w.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return w;
}

// What the child said of its reading.
struct Verdict {
  bool said = false;
  bool opened = false;
  int frames = 0;
  bool refused = false;
  long reader_kb = 0;
  std::string error;
};

Verdict verdict_of(const std::string& output) {
  Verdict v;
  const size_t at = output.find("verdict ");
  if (at == std::string::npos) return v;
  int opened = 0;
  int refused = 0;
  v.said = std::sscanf(output.c_str() + at, "verdict opened %d frames %d refused %d reader-kb %ld", &opened,
                       &v.frames, &refused, &v.reader_kb) == 4;
  v.opened = opened != 0;
  v.refused = refused != 0;
  const size_t said = output.find(" error ", at);
  if (said != std::string::npos) v.error = output.substr(said + 7, output.find('\n', said) - said - 7);
  return v;
}

enum class Outcome {
  refused,   // refused with the error named
  read,      // read whole: the frames named, no error
  unread,    // not read: refused or failed, whatever the demuxer made of it
  either,    // read or not, within the bound
};

struct Case {
  std::string name;
  std::string file;   // raw streams are told by their extension
  std::string bytes;
  Outcome outcome;
  std::string error;  // for `refused`
  int frames = 0;     // for `read`
};

class ContainerBound : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    const std::string mp4 = dir->file("two.mp4");
    const std::string mov = dir->file("sound.mov");
    const std::string avi = dir->file("ten.avi");
    const std::string ts = dir->file("ten.ts");
    const std::string jpeg = dir->file("one.jpg");
    const std::string ogg = dir->file("theora.ogv");
    const std::string theora = dir->file("theora.mkv");
    const std::string small = "videotestsrc num-buffers=2 ! video/x-raw,width=64,height=48,framerate=10/1 ! ";
    const std::string ten = "videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=10/1 ! ";
    ok = make(small + "x264enc key-int-max=1 ! video/x-h264,profile=baseline ! h264parse ! mp4mux ! filesink location=" +
              mp4) &&
         // A sound track of 16-bit samples (each of duration 1: the demuxer indexes it by chunks).
         make("qtmux name=m ! filesink location=" + mov +
              " videotestsrc num-buffers=40 ! video/x-raw,width=64,height=48,framerate=10/1 ! x264enc key-int-max=10 ! "
              "video/x-h264,profile=baseline ! h264parse ! m. audiotestsrc num-buffers=40 samplesperbuffer=800 ! "
              "audio/x-raw,format=S16LE,rate=8000,channels=1 ! m.") &&
         make(ten + "jpegenc ! avimux ! filesink location=" + avi) &&
         make(ten + "x264enc key-int-max=5 ! mpegtsmux ! filesink location=" + ts) &&
         make("videotestsrc num-buffers=1 ! video/x-raw,width=64,height=48 ! jpegenc ! filesink location=" + jpeg) &&
         make(ten + "theoraenc ! oggmux ! filesink location=" + ogg) &&
         make(ten + "theoraenc ! matroskamux ! filesink location=" + theora);
    files["mp4"] = read_file(mp4);
    files["mov"] = read_file(mov);
    files["avi"] = read_file(avi);
    files["ts"] = read_file(ts);
    files["jpeg"] = read_file(jpeg);
    files["ogg"] = read_file(ogg);
    files["theora"] = read_file(theora);
  }
  static void TearDownTestSuite() { delete dir; }

  std::vector<Case> cases() {
    std::vector<Case> all;
    const std::string& mp4 = files["mp4"];
    Box moov;
    Box mdat;
    EXPECT_TRUE(find_box(mp4, {"moov"}, moov) && find_box(mp4, {"mdat"}, mdat) && mdat.at < moov.at);
    const std::string ctts = full_box("ctts", be32(250000000));
    const std::string stss = full_box("stss", be32(105626000));
    const std::string sbgp = full_box("sbgp", "rap " + be32(250000000));
    const std::string stsc = full_box("stsc", be32(300000000));
    all.push_back({"FLV whose keyframe index states 268,435,455 entries", "keyframes.flv", flv_keyframes(268435455),
                   Outcome::refused, "Video file refused: FLV is not read here"});
    all.push_back({"Ogg (a container outside the list)", "theora.ogv", files["ogg"], Outcome::refused,
                   "Video file refused: Ogg is not read here"});
    all.push_back({"Theora in Matroska (a codec outside the list)", "theora.mkv", files["theora"], Outcome::refused,
                   "Video file refused: Theora video is not read here"});
    // Tables where the walker of boxes reads them: its quick refusal.
    all.push_back({"MP4 stss of 105,626,000 in stbl", "a.mp4", append_to_box(mp4, kStbl, stss), Outcome::refused,
                   kWalkerRefusal});
    all.push_back({"MP4 ctts of 250,000,000 in stbl", "a.mp4", append_to_box(mp4, kStbl, ctts), Outcome::refused,
                   kWalkerRefusal});
    all.push_back({"MP4 sbgp of 250,000,000 in stbl", "a.mp4", append_to_box(mp4, kStbl, sbgp), Outcome::refused,
                   kWalkerRefusal});
    all.push_back({"MP4 stsc of 300,000,000 in stbl", "a.mp4", append_to_box(mp4, kStbl, stsc), Outcome::refused,
                   kWalkerRefusal});
    // Tables where the walker does not look: the process's limit.
    all.push_back({"MP4 ctts of 250,000,000 in trak/udta", "a.mp4",
                   append_to_box(mp4, {"moov", "trak", "udta"}, ctts), Outcome::refused, kMemoryRefusal});
    all.push_back({"MP4 sbgp of 250,000,000 in trak/tref", "a.mp4", append_to_box(mp4, kTrak, box("tref", sbgp)),
                   Outcome::refused, kMemoryRefusal});
    {
      // The avc1 sample entry: 8 bytes of box, 78 of fields, then its boxes.
      Box stsd;
      EXPECT_TRUE(find_box(mp4, {"moov", "trak", "mdia", "minf", "stbl", "stsd"}, stsd));
      const size_t entry = stsd.at + 16;
      const std::string avc1 = mp4.substr(entry, get_be32(mp4, entry));
      const std::string grown = be32(static_cast<uint32_t>(avc1.size() + ctts.size())) + avc1.substr(4) + ctts;
      const std::string whole = mp4.substr(stsd.at, stsd.end - stsd.at);
      all.push_back({"MP4 ctts of 250,000,000 in the avc1 sample entry", "a.mp4",
                     replace_box(mp4, {"moov", "trak", "mdia", "minf", "stbl", "stsd"},
                                 be32(static_cast<uint32_t>(whole.size() + ctts.size())) + whole.substr(4, 12) +
                                     grown + whole.substr(16 + avc1.size())),
                     Outcome::refused, kMemoryRefusal});
    }
    all.push_back({"MP4 stss of 105,626,000 in trak/meta", "a.mp4",
                   append_to_box(mp4, kTrak,
                                 full_box("meta", full_box("hdlr", be32(0) + "mdir" + std::string(13, '\0')) + stss)),
                   Outcome::unread, ""});
    {
      Box stbl;
      EXPECT_TRUE(find_box(mp4, kStbl, stbl));
      std::string deep = mp4.substr(stbl.at, stbl.end - stbl.at);
      deep = be32(static_cast<uint32_t>(deep.size() + stss.size())) + deep.substr(4) + stss;
      for (int i = 0; i < 4; ++i) deep = box("minf", deep);
      all.push_back({"MP4 stss of 105,626,000 in an stbl four boxes deeper", "a.mp4", replace_box(mp4, kStbl, deep),
                     Outcome::unread, ""});
    }
    {
      const std::string inner = append_to_box(mp4, kStbl, stss);
      Box m;
      EXPECT_TRUE(find_box(inner, {"moov"}, m));
      const std::string plain = inner.substr(m.at, m.end - m.at);
      const std::string compressed =
          box("moov", box("cmov", box("dcom", "zlib") + box("cmvd", be32(static_cast<uint32_t>(plain.size())) +
                                                                          zlib_stored(plain))));
      all.push_back({"MP4 moov compressed in cmov, its stss of 105,626,000", "a.mp4",
                     inner.substr(0, m.at) + compressed + inner.substr(m.end), Outcome::unread, ""});
    }
    {
      // The sound track's chunks each state 0x7FFFFC00 samples: an index of chunks x
      // samples / 1024 entries (705 MB for its 14 chunks), not made; the video reads.
      std::string mov = files["mov"];
      Box m;
      EXPECT_TRUE(find_box(mov, {"moov"}, m));
      size_t trak = m.at + 8;
      for (int seen = 0; trak < m.end; trak += get_be32(mov, trak)) {
        if (mov.compare(trak + 4, 4, "trak") == 0 && ++seen == 2) break;
      }
      Box sound;
      EXPECT_TRUE(find_box(mov, {"mdia", "minf", "stbl", "stsc"}, sound, trak + 8, trak + get_be32(mov, trak)));
      for (uint32_t i = 0; i < get_be32(mov, sound.at + 12); ++i) {
        mov.replace(sound.at + 16 + 12 * i + 4, 4, be32(0x7FFFFC00));
      }
      all.push_back({"MOV sound chunks of 0x7FFFFC00 samples each", "a.mov", mov, Outcome::read, "", 40});
    }
    all.push_back({"Matroska of 3,000,000 cue points", "cues.mkv", matroska(files["jpeg"], cues(3000000)),
                   Outcome::read, "", 5});
    all.push_back({"Matroska whose codec data states 200,000,000 bytes", "private.mkv",
                   matroska(files["jpeg"], "", 200000000), Outcome::unread, ""});
    {
      std::string avi = files["avi"];
      const size_t idx1 = avi.find("idx1");
      EXPECT_NE(idx1, std::string::npos);
      avi.replace(idx1 + 4, 4, le32(0x7FFFFFF0));
      all.push_back({"AVI idx1 stating 0x7FFFFFF0 bytes of entries", "a.avi", avi, Outcome::read, "", 10});
    }
    {
      // A standard index of chunks in the video stream's list, stating 0x7FFFFFFF entries
      // and holding two.
      std::string avi = files["avi"];
      const size_t strl = avi.find("strl") - 8;
      const std::string payload = le16(2) + std::string("\x00\x01", 2) + le32(0x7FFFFFFF) + "00dc" +
                                  std::string(12, '\0') + le32(0x1000) + le32(100) + le32(0x1000) + le32(100);
      const std::string indx = "indx" + le32(static_cast<uint32_t>(payload.size())) + payload;
      const size_t at = strl + 8 + get_le32(avi, strl + 4);
      for (const size_t list : {size_t{0}, avi.find("hdrl") - 8, strl}) {
        avi.replace(list + 4, 4, le32(get_le32(avi, list + 4) + static_cast<uint32_t>(indx.size())));
      }
      avi.insert(at, indx);
      all.push_back({"AVI indx stating 0x7FFFFFFF entries", "a.avi", avi, Outcome::either, ""});
    }
    all.push_back({"MPEG-TS", "a.ts", files["ts"], Outcome::read, "", 10});
    return all;
  }

  static TempDir* dir;
  static bool ok;
  static std::map<std::string, std::string> files;
};
TempDir* ContainerBound::dir = nullptr;
bool ContainerBound::ok = false;
std::map<std::string, std::string> ContainerBound::files;

constexpr long kTreeLimitKb = 1024 * 1024;
constexpr long kFileBoundKb = 512 * 1024;

TEST_F(ContainerBound, EveryContainerIsRefusedOrReadWithinTheBound) {
  ASSERT_TRUE(ok) << "this machine's GStreamer cannot write the files";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const Watched w = read_apart(dir->write(c.file, c.bytes), kTreeLimitKb);
    const Verdict v = verdict_of(w.output);
    // The reader's process lives on, and says what became of the file.
    EXPECT_EQ(w.exit_code, 0) << w.output;
    EXPECT_FALSE(w.killed_at_limit) << "the process tree took " << w.tree_peak_kb << " kB";
    ASSERT_TRUE(v.said) << w.output;
    switch (c.outcome) {
      case Outcome::refused:
        EXPECT_TRUE(v.refused);
        EXPECT_EQ(v.error, c.error);
        EXPECT_EQ(v.frames, 0);
        break;
      case Outcome::read:
        EXPECT_TRUE(v.opened);
        EXPECT_EQ(v.frames, c.frames);
        EXPECT_EQ(v.error, "");
        break;
      case Outcome::unread:
        EXPECT_FALSE(v.opened);
        EXPECT_NE(v.error, "");
        break;
      case Outcome::either:
        break;
    }
    // Whatever the demuxer took, it took in its own process, within the bound.
    EXPECT_LT(v.reader_kb, 300 * 1024) << "the reader's process";
    EXPECT_LE(w.file_data_peak_kb, w.server_data_kb + kFileBoundKb) << "a file's demuxing process";
    EXPECT_LT(w.tree_peak_kb, kTreeLimitKb);
    std::printf("  %-55s %-8s %3d frames, tree %4ld MB, file process data %4ld MB: %s\n", c.name.c_str(),
                v.refused ? "refused" : v.opened ? "read" : "unread", v.frames, w.tree_peak_kb / 1024,
                w.file_data_peak_kb / 1024, v.error.c_str());
  }
}

// H.264 of snow at the finest quantizer in MP4: about 6 MB, more than the pipe holds, so
// its demuxing process is still at work while the first pictures are read.
std::string snowy_mp4(TempDir& dir) {
  const std::string path = dir.file("snow.mp4");
  return make("videotestsrc num-buffers=60 pattern=snow ! video/x-raw,width=320,height=240,framerate=10/1 ! "
              "x264enc speed-preset=ultrafast pass=quant quantizer=1 key-int-max=10 ! video/x-h264,profile=baseline ! "
              "h264parse ! mp4mux ! filesink location=" + path)
             ? path
             : "";
}

// The demuxing program this process started, and the files' processes it made.
pid_t demuxing_program() {
  for (const ProcessInfo& p : processes()) {
    if (p.parent == getpid() && p.name == "ovrademux") return p.pid;
  }
  return -1;
}
std::vector<pid_t> files_processes() {
  std::vector<pid_t> pids;
  const pid_t program = demuxing_program();
  for (const ProcessInfo& p : processes()) {
    if (program > 0 && p.parent == program) pids.push_back(p.pid);
  }
  return pids;
}

int open_descriptors() {
  int n = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* e = readdir(fds)) n += e->d_name[0] != '.';
  closedir(fds);
  return n;
}

class DemuxingProcess : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    snow = snowy_mp4(*dir);
  }
  static void TearDownTestSuite() { delete dir; }
  void TearDown() override { ovra::set_demuxing_program("", 0); }
  static TempDir* dir;
  static std::string snow;
};
TempDir* DemuxingProcess::dir = nullptr;
std::string DemuxingProcess::snow;

// A file's process is held to what it took to open the file plus the room to read on, runs
// as no one in particular when this runs as root, and has the file, its pipe and /dev/null
// and nothing else.
TEST_F(DemuxingProcess, HoldsItsLimitNoRightAndNoOtherDescriptor) {
  ASSERT_FALSE(snow.empty());
  const int fd = open(snow.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ovra::DemuxedFile demuxed;
  ASSERT_TRUE(demuxed.open(fd, snow, ovra::FileKind::video)) << demuxed.error();
  const std::string base = "/proc/" + std::to_string(demuxed.process());
  const std::string limits = read_file(base + "/limits");
  const size_t line = limits.find("Max data size");
  ASSERT_NE(line, std::string::npos) << limits;
  const long long limit = std::atoll(limits.c_str() + line + 26);
  const std::string status = read_file(base + "/status");
  const long long data = std::atoll(status.c_str() + status.find("VmData:") + 7) * 1024;
  EXPECT_GE(limit, data);
  EXPECT_LE(limit, data + (64LL << 20) + (1LL << 20));
  if (getuid() == 0) {
    EXPECT_EQ(status.find("Uid:\t0\t"), std::string::npos) << status;
  }
  std::vector<std::string> fds;
  DIR* listed = opendir((base + "/fd").c_str());
  ASSERT_NE(listed, nullptr);
  while (dirent* e = readdir(listed)) {
    if (e->d_name[0] != '.') fds.push_back(e->d_name);
  }
  closedir(listed);
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  char target[256] = {};
  EXPECT_GT(readlink((base + "/fd/3").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), snow);
  // Then every packet, and the file's end.
  AVPacket* packet = av_packet_alloc();
  int packets = 0;
  ovra::DemuxedFile::Read got;
  while ((got = demuxed.read(packet)) == ovra::DemuxedFile::Read::packet) ++packets;
  av_packet_free(&packet);
  close(fd);
  EXPECT_EQ(got, ovra::DemuxedFile::Read::end);
  EXPECT_EQ(packets, 60);
  EXPECT_EQ(demuxed.error(), "");
}

// A file's process killed while it reads (as the system kills for memory), or giving
// nothing for the stall time (here 1 s), ends the reading with a refusal that says so: the
// reader gives the pictures before and then stops, never as at the file's end.
TEST_F(DemuxingProcess, OneKilledOrStalledPartwayEndsTheReadingWithARefusal) {
  ASSERT_FALSE(snow.empty());
  const struct {
    int signal;
    int stall_ms;
    std::string error;
  } cases[] = {
      {SIGKILL, 0, "Video file refused: the process reading its container was ended by signal 9 (Killed) before the "
                   "file's end"},
      {SIGSTOP, 1000, "Video file refused: the process reading its container gave nothing for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ovra::set_demuxing_program("", c.stall_ms);
    ovra::VideoFileReader reader;
    ASSERT_TRUE(reader.open(snow)) << reader.error();
    cv::Mat image;
    ASSERT_TRUE(reader.read(image));
    const std::vector<pid_t> working = files_processes();
    ASSERT_EQ(working.size(), 1u);
    kill(working.front(), c.signal);
    const auto t0 = std::chrono::steady_clock::now();
    int frames = 1;
    while (reader.read(image)) ++frames;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_LT(frames, 60);
    EXPECT_TRUE(reader.refused());
    EXPECT_EQ(reader.error(), c.error);
    // The process is gone, whatever state it was left in.
    EXPECT_TRUE(stream_test::wait_until([&] { return files_processes().empty(); }, std::chrono::seconds(10)));
  }
}

// The file puller says why such a reading stopped, instead of "Video processing complete".
TEST_F(DemuxingProcess, TheFilePullerSaysWhyItsReadingStopped) {
  ASSERT_FALSE(snow.empty());
  const char* said = "Video file refused: the process reading its container was ended by signal 9";
  ovra::StreamConfig settings;
  ovra::FrameQueue queue(2, nullptr, &settings, false);
  stream_test::LogWatch log;
  ovra::VideoFilePuller puller(&queue, &settings, 0);
  puller.connect(snow);
  // The queue full, the puller waits, and so does the demuxing process behind it.
  ASSERT_TRUE(stream_test::wait_until([&] { return queue.is_full() && files_processes().size() == 1; },
                                      std::chrono::seconds(30)));
  kill(files_processes().front(), SIGKILL);
  int frames = 0;
  ASSERT_TRUE(stream_test::wait_until(
      [&] {
        frames += static_cast<int>(video_test::take_all(queue).size());
        return !puller.is_connected();
      },
      std::chrono::seconds(30)));
  EXPECT_LT(frames, 60);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_ERROR, said), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video processing complete"), 0);
  EXPECT_EQ(puller.get_error().rfind(said, 0), 0u) << puller.get_error();
  puller.disconnect();
}

// Without its demuxing program no file is read, and the reader says which program is missing.
TEST_F(DemuxingProcess, AMissingProgramIsNamed) {
  ovra::set_demuxing_program(dir->file("none/ovrademux"), 0);
  ovra::VideoFileReader reader;
  EXPECT_FALSE(reader.open(snow));
  EXPECT_FALSE(reader.refused());
  EXPECT_EQ(reader.error(), "Video files cannot be read: the demuxing program " + dir->file("none/ovrademux") +
                                " does not start (No such file or directory)");
}

// Readers on many threads at once share one demuxing program, each file in a process of its
// own; every file reads whole, and no descriptor is left behind.
TEST_F(DemuxingProcess, ManyReadersAtOnceShareOneProgram) {
  const std::string ts = dir->file("many.ts");
  ASSERT_TRUE(make("videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=10/1 ! x264enc ! "
                   "mpegtsmux ! filesink location=" + ts));
  { ovra::VideoFileReader warm;
    ASSERT_TRUE(warm.open(ts)); }
  const int before = open_descriptors();
  std::vector<std::thread> readers;
  std::vector<int> whole(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        ovra::VideoFileReader reader;
        int frames = 0;
        if (reader.open(ts)) {
          for (cv::Mat image; reader.read(image);) ++frames;
        }
        whole[t] += frames == 10 && reader.error().empty();
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(whole, std::vector<int>(8, 4));
  int programs = 0;
  for (const ProcessInfo& p : processes()) programs += p.parent == getpid() && p.name == "ovrademux";
  EXPECT_EQ(programs, 1);
  EXPECT_EQ(open_descriptors(), before);
}

// A recorded clip is read back by the same bounded process, as MP4 alone.
TEST_F(DemuxingProcess, ARecordedClipIsReadWithinTheBound) {
  const std::string mp4 = dir->file("clip.mp4");
  ASSERT_TRUE(make("videotestsrc num-buffers=2 ! video/x-raw,width=64,height=48,framerate=10/1 ! x264enc ! "
                   "video/x-h264,profile=baseline ! h264parse ! mp4mux ! filesink location=" + mp4));
  EXPECT_NE(ovra::ClipFile::read(mp4), nullptr);
  const std::string hostile =
      dir->write("hostile.mp4", append_to_box(read_file(mp4), {"moov", "trak", "udta"}, full_box("ctts", be32(250000000))));
  const std::string avi = dir->file("clip.avi");
  ASSERT_TRUE(make("videotestsrc num-buffers=2 ! video/x-raw,width=64,height=48 ! jpegenc ! avimux ! filesink location=" +
                   avi));
  stream_test::LogWatch log;
  EXPECT_EQ(ovra::ClipFile::read(hostile), nullptr);
  EXPECT_EQ(ovra::ClipFile::read(avi), nullptr);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, std::string("Unable to read ") + hostile + ": " + kMemoryRefusal), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Unable to read " + avi + ": Video file refused: AVI is not read here"), 1);
}

}  // namespace

// The reader in a process of its own: this test does nothing unless its parent names the file.
TEST(ContainerBoundChild, ReadsTheFileNamedByItsParent) {
  const char* path = std::getenv("KESTROVA_TEST_BOUND_VIDEO");
  if (path == nullptr) GTEST_SKIP() << "run by EveryContainerIsRefusedOrReadWithinTheBound";
  ovra::VideoFileReader reader;
  int frames = 0;
  const bool opened = reader.open(path);
  for (cv::Mat image; opened && reader.read(image);) ++frames;
  std::printf("verdict opened %d frames %d refused %d reader-kb %ld error %s\n", opened ? 1 : 0, frames,
              reader.refused() ? 1 : 0, kestrova_testing::status_kb("VmHWM:"), reader.error().c_str());
}
