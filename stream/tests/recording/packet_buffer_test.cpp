// The byte-bounded packet list of the clip writer.
#include <gtest/gtest.h>

#include "rolling_packet_buffer.h"
#include "stream_test_support.h"

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

TEST(RollingPacketBuffer, DropsOneOldestPacketPerPushOverTheLimit) {
  stream_test::LogWatch log;
  ovra::RollingPacketBuffer buffer;
  EXPECT_EQ(buffer.get_max_bytes(), 41943040u);
  buffer.set_max_bytes(100);

  // A first packet larger than the limit is kept; the next push removes it.
  const auto big = bytes(150, 1);
  buffer.push(big.data(), big.size(), 5);
  EXPECT_EQ(buffer.size(), 1);
  EXPECT_EQ(buffer.get_total_bytes(), 150u);
  const auto small = bytes(30, 2);
  buffer.push(small.data(), small.size(), 1);
  EXPECT_EQ(buffer.size(), 1);
  EXPECT_EQ(buffer.get_total_bytes(), 30u);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Dropping video packet due to memory limit (100)"), 1);

  // 30 + 30 + 30 fits; the fourth goes over and removes exactly one.
  buffer.push(small.data(), small.size(), 1);
  buffer.push(small.data(), small.size(), 1);
  EXPECT_EQ(buffer.size(), 3);
  buffer.push(small.data(), small.size(), 1);
  EXPECT_EQ(buffer.size(), 3);
  EXPECT_EQ(buffer.get_total_bytes(), 90u);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Dropping video packet due to memory limit (100)"), 2);

  // Drops never lower the frame count.
  EXPECT_EQ(buffer.frame_count(), 5);

  // Two small pushes after a big one: only one packet leaves per push, so the total
  // stays over the limit until later pushes.
  buffer.clear();
  buffer.push(small.data(), small.size(), 1);
  buffer.push(small.data(), small.size(), 1);
  buffer.push(big.data(), big.size(), 1);  // removes one: 30 + 150
  EXPECT_EQ(buffer.get_total_bytes(), 180u);
  buffer.push(small.data(), small.size(), 1);  // removes the other 30: 150 + 30
  EXPECT_EQ(buffer.get_total_bytes(), 180u);
  buffer.push(small.data(), small.size(), 1);  // removes the 150
  EXPECT_EQ(buffer.get_total_bytes(), 60u);
  EXPECT_EQ(buffer.size(), 2);
}

TEST(RollingPacketBuffer, CountsFramesButNotParameterSets) {
  ovra::RollingPacketBuffer buffer;
  const struct {
    int type;
    int count_after;
  } pushes[] = {{7, 0}, {8, 0}, {5, 1}, {1, 2}, {7, 2}, {8, 2}, {1, 3}, {6, 4}};
  for (const auto& p : pushes) {
    const auto data = bytes(10, static_cast<uint8_t>(p.type));
    buffer.push(data.data(), data.size(), p.type);
    EXPECT_EQ(buffer.frame_count(), p.count_after) << p.type;
  }
  EXPECT_EQ(buffer.size(), 8);

  // Pops return the oldest first with its type and leave the count alone.
  ovra::VideoPacket first = buffer.pop_front();
  EXPECT_EQ(first.nal_type, 7);
  EXPECT_EQ(first.data, bytes(10, 7));
  EXPECT_EQ(buffer.pop_front().nal_type, 8);
  EXPECT_EQ(buffer.size(), 6);
  EXPECT_EQ(buffer.get_total_bytes(), 60u);
  EXPECT_EQ(buffer.frame_count(), 4);

  buffer.clear();
  EXPECT_EQ(buffer.size(), 0);
  EXPECT_EQ(buffer.frame_count(), 0);
  EXPECT_EQ(buffer.get_total_bytes(), 0u);
}

}  // namespace
