#include "iso_media_tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

namespace ovra {

namespace {

// The demuxer allocates each sample table, and its index of every sample, for the count the
// table states before it reads a single entry: a 2 KB file stating 100 million key frames
// reserved 400 MB. A count is taken only when the table's own box holds that many entries
// (entries of no bytes of their own, samples of one size, are at most 8 a byte of the file,
// as the most compressed sound of one sample size stores them).
constexpr uint64_t kSamplesPerByte = 8;

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool read_at(int fd, int64_t at, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, at + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Whether the table box `type` whose payload (after its size and type) is [at, end) holds
// the entries it states; boxes that are no such table hold what they hold.
bool table_fits(int fd, const char type[4], int64_t at, int64_t end, uint64_t file_size) {
  const std::string t(type, 4);
  static const struct {
    const char* type;
    int count_at;   // after the version and flags
    int entry;      // bytes an entry takes at least; -1: told by the box itself
  } kTables[] = {
      {"stts", 4, 8},  {"ctts", 4, 8},  {"stsc", 4, 12}, {"stco", 4, 4},  {"co64", 4, 8},  {"stss", 4, 4},
      {"stps", 4, 4},  {"stsd", 4, 8},  {"dref", 4, 8},  {"sgpd", -1, 1}, {"stsz", 8, -1}, {"stz2", 8, -1},
      {"elst", 4, -1}, {"sbgp", -1, 8}, {"trun", 4, -1}, {"senc", 4, 0},  {"saiz", -1, -1}, {"tfra", 12, -1},
  };
  const auto* table = std::find_if(std::begin(kTables), std::end(kTables), [&](const auto& k) { return t == k.type; });
  if (table == std::end(kTables)) return true;
  uint8_t head[24] = {};
  const int64_t payload = end - at;
  if (payload < 8 || !read_at(fd, at, head, static_cast<size_t>(std::min<int64_t>(payload, sizeof head)))) return true;
  const uint8_t version = head[0];
  const uint32_t flags = be32(head) & 0xFFFFFF;
  int count_at = table->count_at;
  uint64_t entry = static_cast<uint64_t>(std::max(table->entry, 0));
  if (t == "stsz") {
    entry = be32(head + 4) == 0 ? 4 : 0;   // else every sample of the one size
  } else if (t == "stz2") {
    entry = 0;   // field_size bits an entry, counted below
  } else if (t == "elst") {
    entry = version == 1 ? 20 : 12;
  } else if (t == "sbgp") {
    count_at = version == 1 ? 12 : 8;
  } else if (t == "sgpd") {
    // The grouping type, then a default entry length (version 1) or description index
    // (version 2 on) before the count.
    count_at = version >= 1 ? 12 : 8;
  } else if (t == "trun") {
    // Each of duration, size, flags and composition offset present takes 4 bytes a sample.
    entry = 4 * static_cast<uint64_t>(((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
  } else if (t == "saiz") {
    count_at = (flags & 1) != 0 ? 13 : 5;
    if (count_at + 4 > payload) return true;
    entry = head[count_at - 1] == 0 ? 1 : 0;   // a size for each sample, else one for all
  } else if (t == "tfra") {
    entry = (version == 1 ? 16 : 8) + ((be32(head + 8) >> 4) & 3) + ((be32(head + 8) >> 2) & 3) + (be32(head + 8) & 3) + 3;
  }
  if (count_at + 4 > payload || count_at + 4 > static_cast<int>(sizeof head)) return false;
  const uint64_t count = be32(head + count_at);
  const uint64_t room = static_cast<uint64_t>(payload - count_at - 4);
  if (t == "stz2") return count * head[7] <= room * 8;
  if (entry == 0) return count <= file_size * kSamplesPerByte;
  return count <= room / entry;
}

// Walks the boxes of [at, end) as the demuxer does (a box's size runs to the end of the file
// when 0, is 64-bit when 1, and never past its parent), into the boxes that hold tables.
bool tables_fit(int fd, int64_t at, int64_t end, uint64_t file_size, int depth) {
  static const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf",
                                      "moof", "traf", "mvex", "mfra"};
  while (end - at >= 8) {
    uint8_t head[16];
    if (!read_at(fd, at, head, 8)) return true;
    int64_t size = be32(head);
    int64_t header = 8;
    if (size == 1) {
      if (end - at < 16 || !read_at(fd, at + 8, head + 8, 8)) return true;
      const uint64_t large = (static_cast<uint64_t>(be32(head + 8)) << 32) | be32(head + 12);
      size = large > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(large);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header) return true;   // where the demuxer stops reading boxes too
    const int64_t box_end = size > end - at ? end : at + size;
    const char* type = reinterpret_cast<const char*>(head + 4);
    const bool container = std::any_of(std::begin(kContainers), std::end(kContainers),
                                       [&](const char* c) { return std::memcmp(c, type, 4) == 0; });
    if (container && depth < 8) {
      if (!tables_fit(fd, at + header, box_end, file_size, depth + 1)) return false;
    } else if (!table_fits(fd, type, at + header, box_end, file_size)) {
      return false;
    }
    at = box_end;
  }
  return true;
}

}  // namespace

bool iso_media_tables_fit(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return true;
  return tables_fit(fd, 0, st.st_size, static_cast<uint64_t>(st.st_size), 0);
}

}  // namespace ovra
