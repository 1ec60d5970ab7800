/*
 * Turns a file's stream facts and packet fields into the little-endian messages the demuxing
 * process sends, reads those messages back with bounds checks, and moves bytes with descriptors
 * over a socket. Writer appends fixed-width fields and length-prefixed bytes to a string. Reader
 * takes the same fields back in the same order, and it stays failed after its first overrun.
 * encode and decode must list their fields identically; int_fields and put_sequence/get_sequence
 * keep the shared parts in one place. describe and to_parameters copy between libavformat's stream
 * and StreamFacts.
 */
#include "demux_wire.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ovra {
namespace demux {

namespace {

class Writer {
public:
  void u32(uint32_t v) {
    // Least significant byte first: 0x01020304 appends 04 03 02 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // A negative int goes as its two's-complement bits, so -1 becomes FF FF FF FF; Reader::i32 casts
  // it back to -1.
  void i32(int v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  void rational(AVRational r) {
    i32(r.num);
    i32(r.den);
  }
  void bytes(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  std::string& text() { return out_; }

private:
  std::string out_;
};

class Reader {
public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool u32(uint32_t& v) {
    // Room is checked as size_ - at_. at_ only moves forward by amounts already checked, so it
    // never passes size_ and the subtraction cannot wrap.
    if (size_ - at_ < 4) return fail();
    v = read_le32(data_ + at_);
    at_ += 4;
    return true;
  }
  bool i32(int& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<int>(u);
    return true;
  }
  bool i64(int64_t& v) {
    if (size_ - at_ < 8) return fail();
    v = read_le64(data_ + at_);
    at_ += 8;
    return true;
  }
  bool i64(long long& v) {
    int64_t w = 0;
    if (!i64(w)) return false;
    v = w;
    return true;
  }
  bool rational(AVRational& r) { return i32(r.num) && i32(r.den); }
  bool bytes(std::string& s) {
    uint32_t n = 0;
    // The length is checked against what is left after the length field itself. A length of 10
    // with 6 bytes left fails and leaves s untouched.
    if (!u32(n) || n > size_ - at_) return fail();
    s.assign(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return true;
  }
  bool ok() const { return ok_; }
  // Every byte must be used, so trailing bytes after the last field make decode fail.
  bool done() const { return ok_ && at_ == size_; }

private:
  // ok_ is never set back to true, so a failed read stays failed.
  bool fail() {
    ok_ = false;
    return false;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// A stream's fields of 32 bits, in the order the message holds them.
std::array<int*, 18> int_fields(StreamFacts& f) {
  // The unsigned tag is sent through the same int path. Equal sizes make the pointer cast carry
  // exactly its 32 bits.
  static_assert(sizeof(f.codec_tag) == sizeof(int), "the tag is sent as the 32 bits it is");
  // This order is the wire order. encode and decode both walk this list, so adding a field here
  // changes both sides together.
  return {&f.index, &f.codec_type, &f.codec_id, reinterpret_cast<int*>(&f.codec_tag), &f.format, &f.width,
          &f.height, &f.profile, &f.level, &f.bits_per_coded_sample, &f.bits_per_raw_sample, &f.field_order,
          &f.color_range, &f.color_primaries, &f.color_trc, &f.color_space, &f.chroma_location, &f.video_delay};
}

void put_sequence(Writer& w, const Sequence& s) {
  // Takes 32 bytes: three 64-bit fields and two 32-bit fields; the flag is sent as 0 or 1.
  w.i64(s.width);
  w.i64(s.height);
  w.i32(s.reference_frames);
  w.i64(s.picture_bytes);
  w.i32(s.unreadable ? 1 : 0);
}

bool get_sequence(Reader& r, Sequence& s) {
  int unreadable = 0;
  const bool ok = r.i64(s.width) && r.i64(s.height) && r.i32(s.reference_frames) && r.i64(s.picture_bytes) &&
                  r.i32(unreadable);
  // Any nonzero value reads as true. The flag is set even after a failed read, but ok is false
  // then.
  s.unreadable = unreadable != 0;
  return ok;
}

}  // namespace

bool send_with_descriptors(int socket, const std::string& text, const int* fds, size_t count) {
  // The control buffer below has room for only kMaxDescriptors descriptors.
  if (count > kMaxDescriptors) return false;
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))] = {};
  if (count > 0) {
    message.msg_control = control;
    // Room for exactly count descriptors, so the receiver sees one SCM_RIGHTS entry holding count
    // of them.
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t n;
  // Retried on EINTR. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  while ((n = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  // A failed or partial send gives false.
  return n == static_cast<ssize_t>(text.size());
}

long receive_with_descriptors(int socket, size_t max_bytes, std::string& text, std::vector<int>& fds) {
  fds.clear();
  // Sized to max_bytes so that recvmsg writes into the string; it is cut to n afterwards.
  text.assign(max_bytes, '\0');
  iovec part{text.data(), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  // MSG_DONTWAIT never blocks, so callers poll first (receive_short does). MSG_CMSG_CLOEXEC marks
  // every received descriptor close-on-exec.
  while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  // Descriptors are gathered before truncation is checked, so on -2 they are still in fds for the
  // caller to keep or close.
  for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // With 4-byte ints and three descriptors, cmsg_len - CMSG_LEN(0) is 12, so count is 3.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fds.size() < kMaxDescriptors) {
        fds.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  // MSG_TRUNC means the message was longer than max_bytes; MSG_CTRUNC means there were more
  // descriptors than the control buffer holds.
  if (n < 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    text.clear();
    return n < 0 ? -1 : -2;
  }
  text.resize(static_cast<size_t>(n));
  return n;
}

uint32_t read_le32(const uint8_t* p) {
  // Built from single bytes, so the result does not depend on host byte order or alignment.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Walks from p[7] down, so p[0] ends up as the lowest byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

StreamFacts describe(const AVStream& stream) {
  StreamFacts f;
  const AVCodecParameters* p = stream.codecpar;
  f.index = stream.index;
  f.codec_type = p->codec_type;
  f.codec_id = p->codec_id;
  f.codec_tag = p->codec_tag;
  f.format = p->format;
  f.width = p->width;
  f.height = p->height;
  f.profile = p->profile;
  f.level = p->level;
  f.bits_per_coded_sample = p->bits_per_coded_sample;
  f.bits_per_raw_sample = p->bits_per_raw_sample;
  f.field_order = p->field_order;
  f.color_range = p->color_range;
  f.color_primaries = p->color_primaries;
  f.color_trc = p->color_trc;
  f.color_space = p->color_space;
  f.chroma_location = p->chroma_location;
  f.sample_aspect_ratio = p->sample_aspect_ratio;
  f.video_delay = p->video_delay;
  f.bit_rate = p->bit_rate;
  // Absent or zero-size codec data leaves extradata empty.
  if (p->extradata != nullptr && p->extradata_size > 0) {
    f.extradata.assign(reinterpret_cast<const char*>(p->extradata), static_cast<size_t>(p->extradata_size));
  }
  f.time_base = stream.time_base;
  f.avg_frame_rate = stream.avg_frame_rate;
  f.r_frame_rate = stream.r_frame_rate;
  f.start_time = stream.start_time;
  f.duration = stream.duration;
  f.nb_frames = stream.nb_frames;
  f.index_entries = avformat_index_get_entries_count(&stream);
  return f;
}

int to_parameters(const StreamFacts& f, AVCodecParameters* p) {
  // The old codec data is freed first. If the allocation below fails, p is left with none and a
  // size of 0.
  av_freep(&p->extradata);
  p->extradata_size = 0;
  p->codec_type = static_cast<AVMediaType>(f.codec_type);
  p->codec_id = static_cast<AVCodecID>(f.codec_id);
  p->codec_tag = f.codec_tag;
  p->format = f.format;
  p->width = f.width;
  p->height = f.height;
  p->profile = f.profile;
  p->level = f.level;
  p->bits_per_coded_sample = f.bits_per_coded_sample;
  p->bits_per_raw_sample = f.bits_per_raw_sample;
  p->field_order = static_cast<AVFieldOrder>(f.field_order);
  p->color_range = static_cast<AVColorRange>(f.color_range);
  p->color_primaries = static_cast<AVColorPrimaries>(f.color_primaries);
  p->color_trc = static_cast<AVColorTransferCharacteristic>(f.color_trc);
  p->color_space = static_cast<AVColorSpace>(f.color_space);
  p->chroma_location = static_cast<AVChromaLocation>(f.chroma_location);
  p->sample_aspect_ratio = f.sample_aspect_ratio;
  p->video_delay = f.video_delay;
  p->bit_rate = f.bit_rate;
  if (!f.extradata.empty()) {
    // av_mallocz zeroes the padding that libavcodec's readers may read past the end of the data.
    p->extradata = static_cast<uint8_t*>(av_mallocz(f.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (p->extradata == nullptr) return AVERROR(ENOMEM);
    std::memcpy(p->extradata, f.extradata.data(), f.extradata.size());
    p->extradata_size = static_cast<int>(f.extradata.size());
  }
  return 0;
}

std::string message(Kind kind, const std::string& body) {
  Writer w;
  // The length counts only the body, not the 5 head bytes. Body "abc" of kind 'E' gives 03 00 00
  // 00 45 61 62 63.
  w.u32(static_cast<uint32_t>(body.size()));
  w.text().push_back(static_cast<char>(kind));
  w.text() += body;
  return w.text();
}

std::string encode(const FileFacts& facts) {
  Writer w;
  w.bytes(facts.container);
  w.i64(facts.duration);
  w.i64(facts.start_time);
  w.i64(facts.demuxer_bytes);
  w.u32(static_cast<uint32_t>(facts.streams.size()));
  // Copied by value because int_fields needs a non-const StreamFacts to point into.
  for (StreamFacts f : facts.streams) {
    for (int* v : int_fields(f)) w.i32(*v);
    w.rational(f.sample_aspect_ratio);
    w.i64(f.bit_rate);
    w.bytes(f.extradata);
    w.rational(f.time_base);
    w.rational(f.avg_frame_rate);
    w.rational(f.r_frame_rate);
    w.i64(f.start_time);
    w.i64(f.duration);
    w.i64(f.nb_frames);
    w.i64(f.index_entries);
    put_sequence(w, f.scanned);
  }
  return w.text();
}

bool decode(const uint8_t* data, size_t size, FileFacts& facts) {
  Reader r(data, size);
  // facts is reset so that its fields come from this message only. On failure it may hold what was
  // read before the failure.
  facts = FileFacts();
  uint32_t count = 0;
  if (!r.bytes(facts.container) || !r.i64(facts.duration) || !r.i64(facts.start_time) ||
      !r.i64(facts.demuxer_bytes) || !r.u32(count)) {
    return false;
  }
  // Each stream takes more than 100 bytes of the message.
  if (count > size / 100) return false;
  // Per the bound above, count is at most size/100, so a forged count cannot start a loop of
  // billions of streams.
  for (uint32_t i = 0; i < count; ++i) {
    StreamFacts f;
    for (int* v : int_fields(f)) {
      if (!r.i32(*v)) return false;
    }
    if (!r.rational(f.sample_aspect_ratio) || !r.i64(f.bit_rate) || !r.bytes(f.extradata) ||
        !r.rational(f.time_base) || !r.rational(f.avg_frame_rate) || !r.rational(f.r_frame_rate) ||
        !r.i64(f.start_time) || !r.i64(f.duration) || !r.i64(f.nb_frames) || !r.i64(f.index_entries) ||
        !get_sequence(r, f.scanned)) {
      return false;
    }
    facts.streams.push_back(std::move(f));
  }
  // true only when the message held exactly these streams and nothing more.
  return r.done();
}

std::string packet_head(const AVPacket& packet) {
  Writer w;
  w.i64(packet.pts);
  w.i64(packet.dts);
  w.i64(packet.duration);
  w.i64(packet.pos);
  w.i32(packet.flags);
  w.u32(static_cast<uint32_t>(packet.side_data_elems));
  // Starts at the 40 fixed bytes plus the packet data; each side element adds 8 (type and length)
  // plus its bytes. A 1000-byte packet with one 16-byte side element gives 40 + 1000 + 24 = 1064.
  size_t size = kPacketFieldBytes + static_cast<size_t>(packet.size);
  for (int i = 0; i < packet.side_data_elems; ++i) {
    const AVPacketSideData& side = packet.side_data[i];
    size += 8 + side.size;
    // Checked before copying, so oversized side data is never copied.
    if (size > kMaxMessageBytes) return std::string();
    w.u32(static_cast<uint32_t>(side.type));
    w.bytes(std::string(reinterpret_cast<const char*>(side.data), side.size));
  }
  if (packet.size < 0 || size > kMaxMessageBytes || static_cast<long long>(packet.size) > kMaxPacketBytes) {
    // The empty string tells the caller the packet cannot be sent.
    return std::string();
  }
  Writer head;
  // The head is built last because the total is known only after the side data. The length
  // includes the packet bytes, which the caller sends after this text.
  head.u32(static_cast<uint32_t>(size));
  head.text().push_back(static_cast<char>(Kind::packet));
  return head.text() + w.text();
}

}  // namespace demux
}  // namespace ovra
