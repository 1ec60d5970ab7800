// Values from callers that have no sound meaning: group confidences outside 0..100 or
// NaN, GPU pushes without an image or with non-positive sizes, and frame sizes whose
// pixel count overflows int in the statistics.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <ovrastream/ovra_stream.h>
#include <ovrastream/ovrastream_c.h>

#include "ovra_stream_impl.h"
#include "stream_stats.h"
#include "stream_test_support.h"

namespace {

// Confidence is clamped to 0..100, and NaN leaves the stored value as it was. The filter gets the
// value cut to a whole number, so 84.9 becomes 84 and the NaN case keeps the default 84.
TEST(GroupParameters, ConfidenceIsClampedToItsScaleAndNaNKeepsTheOldOne) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* name; float given; float stored; int filter; };
  const Case cases[] = {
      {"in range", 84.9f, 84.9f, 84},
      {"NaN", std::nanf(""), 84.0f, 84},   // the default stays
      {"infinity", inf, 100.0f, 100},
      {"minus infinity", -inf, 0.0f, 0},
      {"far above", 1e9f, 100.0f, 100},
      {"below", -5.0f, 0.0f, 0},
  };
  for (const Case& c : cases) {
    ovra::OvraStreamImpl s(5, false);
    s.set_group_parameters(3, 400, c.given, 1500);
    EXPECT_FLOAT_EQ(s.settings->min_confidence.load(), c.stored) << c.name;
    EXPECT_FLOAT_EQ(s.current_filter()->min_confidence.load(), static_cast<float>(c.filter)) << c.name;
    // The event count 3 applies even when the confidence is clamped or ignored.
    EXPECT_EQ(s.current_filter()->min_group_events.load(), 3) << c.name << ": the other values still apply";
  }
  // Through the C interface as well.
  ovrastream_stream* h = ovrastream_init(5, 0);
  // These C calls carry no expectations; they only have to return for NaN and infinity.
  ovrastream_set_group_parameters(h, 2, 500, std::nanf(""), 2000);
  ovrastream_set_group_parameters(h, 2, 500, inf, 2000);
  ovrastream_cleanup(h);
}

TEST(PushFrameGpu, RefusesMissingImagesAndSizesThatDescribeNone) {
  unsigned char device[64] = {};
  struct Case { const char* name; void* image; int width; int height; };
  const Case cases[] = {
      {"null image", nullptr, 640, 480},
      {"null image, huge size", nullptr, 65536, 65536},
      {"zero width", device, 0, 480},
      {"negative width", device, -1, 480},
      {"negative height", device, 640, -5},
      {"both negative", device, -65536, -65536},
  };
  ovra::OvraStream s(5, false);
  for (const Case& c : cases) {
    // Each refused push returns -1 and queues nothing. A null image is refused even with a size
    // whose byte count would be huge.
    EXPECT_EQ(s.push_frame_gpu(c.image, 3, c.width, c.height, -1), -1) << c.name;
    EXPECT_EQ(s.get_queue_size(), 0) << c.name;
  }
  ovrastream_stream* h = ovrastream_init(5, 0);
  EXPECT_EQ(ovrastream_push_frame_gpu(h, nullptr, 3, 65536, 65536, -1), -1);
  EXPECT_EQ(ovrastream_get_queue_size(h), 0);
  ovrastream_cleanup(h);
}

TEST(StreamStats, PixelCountsOfBigFramesDoNotOverflowAndNonPositiveSizesCountNothing) {
  stream_test::TestClock clock;
  ovra::StreamStats stats;
  const std::vector<cv::Rect> whole{cv::Rect(0, 0, 65536, 65536)};
  // 65536 × 65536 = 4294967296 pixels is past int's range, so the count must be kept in a wider
  // type. Rates divide by three, giving 4294967296 / 3 = 1431655765 pixels per second.
  stats.record_frame(cv::Size(65536, 65536), whole);
  // Frames with a negative width or height add neither a frame nor pixels to the rates.
  stats.record_frame(cv::Size(-1, 480), {cv::Rect(0, 0, -1, 480)});
  stats.record_frame(cv::Size(-65536, -65536), {cv::Rect(0, 0, -65536, -65536)});
  const ovra::StreamStatsSnapshot s = stats.compute();
  EXPECT_FLOAT_EQ(s.video_fps, 1.0f / 3.0f) << "only the frame with an area counts";
  EXPECT_EQ(s.video_pixels_per_second, 65536LL * 65536LL / 3);
  EXPECT_EQ(s.motion_pixels_per_second, 65536LL * 65536LL / 3);
}

}  // namespace
