#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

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

// The emulation behind the same calls: device memory is host memory, the image buffer
// publishes its frames oldest first as the GPU's slots, crops and JPEGs are real.
TEST(OvraGpuSupport, EmulationKeepsDeviceImagesInHostMemory) {
  ovra::set_gpu_emulation(true);
  ovra::OvraGpuSupport* gpu = ovra::OvraGpuSupport::getInstance(3);
  EXPECT_TRUE(gpu->initialized);
  EXPECT_EQ(gpu->error_text, "");

  size_t pitch = 0;
  void* device = gpu->memory_allocate_gpu_pitched_buffer(64, 32, 3, pitch);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(pitch, 64u * 3u);
  cv::Mat red(32, 64, CV_8UC3, cv::Scalar(0, 0, 255));
  cv::Mat wrong(31, 64, CV_8UC3, cv::Scalar::all(0));
  EXPECT_FALSE(gpu->copy_image_to_gpu(wrong, device)) << "the buffer is sized for another image";
  ASSERT_TRUE(gpu->copy_image_to_gpu(red, device));
  cv::Mat small;
  ASSERT_TRUE(gpu->download_image(small, device, 64, 32, 3, cv::Size(16, 8)));
  EXPECT_EQ(small.size(), cv::Size(16, 8));
  EXPECT_EQ(small.at<cv::Vec3b>(4, 8), cv::Vec3b(0, 0, 255));

  // Frames numbered 1 (oldest) to 4; the buffer keeps copies, so the device buffer may
  // be reused; remove_at counts from the newest.
  ovra::GpuImageBuffer buffer(4, 3);
  for (int v = 1; v <= 4; ++v) {
    cv::Mat frame(32, 64, CV_8UC3, cv::Scalar::all(v * 10));
    ASSERT_TRUE(gpu->copy_image_to_gpu(frame, device));
    ASSERT_TRUE(buffer.push(device, 64, 32, 3));
  }
  const uint64_t newest = buffer.newest();
  EXPECT_NE(newest, 0u);
  EXPECT_TRUE(buffer.remove_at(2));   // the frame of value 20
  EXPECT_EQ(buffer.newest(), newest);
  ASSERT_TRUE(buffer.upload());
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0);
  ASSERT_EQ(gpu->slot_count(), 3);
  const int expected[] = {10, 30, 40};
  for (int slot = 0; slot < 3; ++slot) {
    const std::tuple<void*, int, int> at = gpu->get_gpu_image_pointer_bgr(slot);
    cv::Mat image;
    ASSERT_TRUE(gpu->download_image(image, std::get<0>(at), std::get<1>(at), std::get<2>(at), 3));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0)[0], expected[slot]) << "slot " << slot;
  }
  EXPECT_EQ(std::get<0>(gpu->get_gpu_image_pointer_bgr(3)), nullptr);

  unsigned long long length = 0;
  unsigned char* jpeg = gpu->encode_jpeg_crop(1, cv::Rect(8, 8, 32, 16), cv::Size(20, 10), length, 80);
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(cv::imdecode(cv::Mat(1, static_cast<int>(length), CV_8U, jpeg), cv::IMREAD_COLOR).size(),
            cv::Size(20, 10));
  gpu->release_jpeg(jpeg);
  std::vector<unsigned char> whole(10000);
  length = whole.size();
  ASSERT_TRUE(gpu->encode_jpeg(0, whole.data(), length, 80));
  EXPECT_EQ(cv::imdecode(cv::Mat(1, static_cast<int>(length), CV_8U, whole.data()), cv::IMREAD_COLOR).size(),
            cv::Size(64, 32));
  length = 10;
  EXPECT_FALSE(gpu->encode_jpeg(0, whole.data(), length, 80)) << "does not fit its capacity";

  // NV12 of a uniform grey converts; encoded samples have no emulated decoder.
  std::vector<unsigned char> nv12(64 * 32 * 3 / 2, 128);
  ovra::VideoReaderAccelerated reader(3);
  ASSERT_TRUE(reader.convert_nv12_to_bgr(nv12.data(), 64, 32));
  ASSERT_NE(reader.get_data_ptr(), nullptr);
  EXPECT_NEAR(static_cast<unsigned char*>(reader.get_data_ptr())[0], 128, 3);
  EXPECT_FALSE(reader.read_stream_frame(nv12.data(), nv12.size(), ovra::VIDEO_FORMAT_H264, 64, 32));
  gpu->memory_free_gpu_buffer(device);

  // Back to the default: every instance says "not installed" again.
  ovra::set_gpu_emulation(false);
  EXPECT_FALSE(gpu->initialized);
  EXPECT_EQ(gpu->error_text, "GPU support not installed");
  EXPECT_EQ(std::get<0>(gpu->get_gpu_image_pointer_bgr(0)), nullptr);
}
