/*
 * Keeps owned copies of H.264 units in arrival order under a byte limit; push appends and may trim
 * the front, pop_front and clear remove, and total_bytes always equals the sum of the held
 * packets' sizes.
 */
#include "rolling_packet_buffer.h"

#include <ovralog/ovralog.h>

#include "h264_units.h"

namespace ovra {

void RollingPacketBuffer::push(const void* data, size_t size, int nal_type) {
  // Example with a limit of 100 holding 60 and 30 bytes: pushing 50 gives 90 + 50 = 140 > 100, so
  // the 60 is dropped and 80 bytes are held afterwards.
  if (static_cast<uint64_t>(total_bytes) + size > max_bytes && !packets.empty()) {
    total_bytes -= static_cast<uint32_t>(packets.front().data.size());
    packets.pop_front();
    OvraLogEntry().info() << "Dropping video packet due to memory limit (" << max_bytes << ")";
  }
  VideoPacket packet;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (bytes != nullptr && size > 0) packet.data.assign(bytes, bytes + size);
  packet.nal_type = nal_type;
  packets.push_back(std::move(packet));
  total_bytes += static_cast<uint32_t>(size);
  if (nal_type != h264::kNalSps && nal_type != h264::kNalPps) ++frame_count_;
}

VideoPacket RollingPacketBuffer::pop_front() {
  if (packets.empty()) return {};
  VideoPacket packet = std::move(packets.front());
  packets.pop_front();
  total_bytes -= static_cast<uint32_t>(packet.data.size());
  return packet;
}

void RollingPacketBuffer::clear() {
  packets.clear();
  total_bytes = 0;
  frame_count_ = 0;
}

}  // namespace ovra
