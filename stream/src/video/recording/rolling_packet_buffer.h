// A list of encoded H.264 units bounded by bytes: the clip writer's pre-buffer (the units
// since the latest key frame) and clip buffer (the units of the open clip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace ovra {

struct VideoPacket {
  std::vector<uint8_t> data;  // owned copy of the unit
  int nal_type = 0;
};

class RollingPacketBuffer {
public:
  static constexpr uint64_t kDefaultMaxBytes = 41943040;  // 40 MiB

  RollingPacketBuffer() = default;
  virtual ~RollingPacketBuffer() = default;

  // Appends a copy. When the bytes held plus this packet exceed the limit, the oldest
  // packet is dropped first (one per push, logged), so a single oversized packet is
  // still kept. Types 7 and 8 (parameter sets) do not count as frames.
  void push(const void* data, size_t size, int nal_type);
  // The oldest packet, removed; only while size() > 0.
  VideoPacket pop_front();
  void clear();
  int size() const { return static_cast<int>(packets.size()); }
  // Packets other than parameter sets pushed since the last clear (drops and pops do
  // not lower it).
  int frame_count() const { return frame_count_; }
  void set_max_bytes(uint64_t limit) { max_bytes = limit; }
  uint64_t get_max_bytes() const { return max_bytes; }
  uint32_t get_total_bytes() const { return total_bytes; }

private:
  uint64_t max_bytes = kDefaultMaxBytes;
  int frame_count_ = 0;
  uint32_t total_bytes = 0;
  std::list<VideoPacket> packets;
};

}  // namespace ovra
