#include <gtest/gtest.h>

#include "ovragpu/ovragpu.h"

// Callers decide between GPU and CPU roads from these answers, so every one must say
// "no GPU" without crashing.
TEST(OvraGpuSupport, ReportsNotInstalledAndFailsSoftly) {
  ovra::OvraGpuSupport* gpu = ovra::OvraGpuSupport::getInstance(0);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu, ovra::OvraGpuSupport::getInstance(0));
  EXPECT_NE(gpu, ovra::OvraGpuSupport::getInstance(1));
  EXPECT_FALSE(gpu->initialized);
  EXPECT_EQ(gpu->error_text, "GPU support not installed");
  EXPECT_FALSE(gpu->is_jetson());

  cv::Mat out(2, 2, CV_8UC3);
  EXPECT_FALSE(gpu->download_image(out, nullptr, 640, 480, 3, cv::Size(320, 240)));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(std::get<0>(gpu->get_gpu_image_pointer_bgr(0)), nullptr);
  unsigned long long length = 99;
  unsigned char* jpeg = gpu->encode_jpeg_crop(0, cv::Rect(0, 0, 10, 10), cv::Size(10, 10), length, 80);
  EXPECT_EQ(jpeg, nullptr);
  EXPECT_EQ(length, 0u);
  gpu->release_jpeg(jpeg);
  size_t pitch = 7;
  EXPECT_EQ(gpu->memory_allocate_gpu_pitched_buffer(64, 64, 3, pitch), nullptr);

  ovra::GpuImageBuffer buffer(4, 0);
  EXPECT_FALSE(buffer.push(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0))));
  EXPECT_EQ(buffer.newest(), 0u);
  EXPECT_EQ(buffer.size(), 0);
  ovra::VideoReaderAccelerated reader(0);
  EXPECT_FALSE(reader.read_stream_frame(nullptr, 0, ovra::VIDEO_FORMAT_H264, 640, 480));
  EXPECT_EQ(reader.get_data_ptr(), nullptr);
}
