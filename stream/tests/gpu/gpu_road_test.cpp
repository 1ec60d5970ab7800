// The GPU roads of the stream library, run on the GPU support stand-in's emulation with
// an engine that reports a GPU and batches of 4 (its configuration asks for them).
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <ovragpu/ovragpu.h>
#include <ovrastream/ovra_stream.h>
#include <ovrastream/stream_config.h>

#include "frame_queue.h"
#include "recognition_support.h"
#include "stream_stats.h"
#include "stream_test_support.h"
#include <kestrova_testing/plate_video.h>
#include <kestrova_testing/temp_dir.h>

namespace {

constexpr const char* kGpuEngine = "mode = read\ngpu_batch_size = 4\ngpu_id = 0\n";

// Emulation on or off for one test; off again afterwards (the default).
struct Emulation {
  explicit Emulation(bool on) { ovra::set_gpu_emulation(on); }
  ~Emulation() { ovra::set_gpu_emulation(false); }
};

cv::Mat plate_frame(const std::string& text, int x) {
  kestrova_testing::PlatePlacement p;
  p.text = text;
  p.top_left = cv::Point(x, 420);
  p.text_height = 32;
  p.vehicle = true;
  return kestrova_testing::makeFrame(cv::Size(1280, 720), {p});
}

int push(ovra::OvraStream& s, const cv::Mat& m, int64_t epoch) {
  return s.push_frame(m.data, 3, m.cols, m.rows, epoch);
}

cv::Size jpeg_size(const std::vector<unsigned char>& bytes) {
  const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
  return image.size();
}

TEST(GpuRoad, WithoutGpuSupportABatchPausesAndLeavesItsFramesQueued) {
  Emulation off(false);
  stream_test::EngineFiles files(kGpuEngine);
  std::unique_ptr<ovra::Ovra> engine = files.engine();
  ASSERT_TRUE(engine->getUseGpu());
  ovra::OvraStream s(5, false);
  const cv::Mat frame = plate_frame("KT4821", 400);
  ASSERT_EQ(push(s, frame, 1000), 1);
  ASSERT_EQ(push(s, frame, 1040), 2);
  stream_test::LogWatch log;
  EXPECT_TRUE(s.process_batch(engine.get()).empty());
  EXPECT_EQ(s.get_queue_size(), 2) << "the frames wait for the next call";
  int lines = 0;
  for (const auto& line : log.lines()) {
    if (line.second.find("Error initializing GPU support GPU support not installed") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
}

TEST(GpuRoad, OneCallTakesTheQueuedFramesAndReadsThemFromTheGpu) {
  Emulation on(true);
  stream_test::TestClock clock;
  stream_test::EngineFiles files(kGpuEngine);
  std::unique_ptr<ovra::Ovra> engine = files.engine();
  ovra::OvraStream s(5, false);
  s.set_gpu_async(0);
  s.set_encode_jpeg(ovra::ENCODE_JPEG_ALWAYS);

  // Whole-frame JPEG from the GPU at full size, then reduced (the crop encoder).
  struct Step { int max_width; int max_height; cv::Size jpeg; };
  const Step steps[] = {{-1, -1, cv::Size(1280, 720)}, {640, 360, cv::Size(640, 360)}};
  int x = 300;
  for (const Step& step : steps) {
    s.set_encode_jpeg_max_size(step.max_width, step.max_height);
    ASSERT_EQ(push(s, plate_frame("KT4821", x), clock.now()), 1);
    ASSERT_EQ(push(s, plate_frame("KT4821", x + 8), clock.now() + 40), 2);
    x += 16;
    clock.advance(80);
    const std::vector<ovra::StreamFrameResult> records = s.process_batch(engine.get());
    ASSERT_EQ(records.size(), 2u) << "one call, one engine batch of both frames";
    EXPECT_EQ(s.get_queue_size(), 0);
    for (const ovra::StreamFrameResult& r : records) {
      ASSERT_EQ(r.results.plates.size(), 1u) << "frame " << r.frame_number << " read from its GPU slot";
      EXPECT_EQ(r.results.plates[0].bestPlate.characters, "KT4821");
      ASSERT_TRUE(r.has_jpeg);
      EXPECT_EQ(jpeg_size(r.jpeg), step.jpeg);
    }
  }

  // Groups expire by frame time: a later frame without plates closes the group.
  clock.advance(10000);
  ASSERT_EQ(push(s, kestrova_testing::makeFrame(cv::Size(1280, 720), {}), clock.now()), 1);
  ASSERT_EQ(s.process_batch(engine.get()).size(), 1u);
  const std::vector<ovra::OvraGroupResult> groups = s.pop_completed_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].best_plate_number, "KT4821");
  EXPECT_EQ(groups[0].uuids.size(), 4u);
  // The best read's products, encoded on the GPU: whole frame and vehicle crop (longer
  // side 224).
  EXPECT_EQ(jpeg_size(groups[0].best_plate_jpeg).area(), 1280 * 720);
  const cv::Size crop = jpeg_size(groups[0].vehicle_crop_jpeg);
  EXPECT_EQ(std::max(crop.width, crop.height), 224);
}

TEST(GpuRoad, ProcessFrameRefusesABatchingGpuEngine) {
  Emulation on(true);
  stream_test::EngineFiles files(kGpuEngine);
  std::unique_ptr<ovra::Ovra> engine = files.engine();
  ovra::OvraStream s(5, false);
  s.set_gpu_async(0);
  ASSERT_EQ(push(s, plate_frame("KT4821", 400), 1000), 1);
  ::testing::internal::CaptureStderr();
  const ovra::StreamFrameResult r = s.process_frame(engine.get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.no_frame);
  EXPECT_EQ(s.get_queue_size(), 1) << "no frame is taken";
  EXPECT_NE(err.find("process_frame should not be used with GPU mode enabled.  Use process_batch instead\n"),
            std::string::npos)
      << err;
}

TEST(GpuRoad, MotionIsFoundOnDeviceImagesPushedAsSuch) {
  Emulation on(true);
  ovra::StreamConfig config;
  config.gpu_enabled = true;
  config.gpu_id = 0;
  ovra::StreamStats stats;
  ovra::FrameQueue queue(20, &stats, &config, true);
  ovra::OvraGpuSupport* gpu = ovra::OvraGpuSupport::getInstance(0);
  size_t pitch = 0;
  void* device = gpu->memory_allocate_gpu_pitched_buffer(1280, 720, 3, pitch);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(pitch, 1280u * 3u);
  // A still scene: once the warm-up is over, the device images show no motion (the
  // fallback without a readable image would report the whole frame).
  std::vector<cv::Rect> last;
  for (int i = 0; i < 14; ++i) {
    cv::Mat frame = stream_test::scene();
    ASSERT_TRUE(gpu->copy_image_to_gpu(frame, device));
    queue.push_gpu_frame(1280, 720, device, 1000 + 40 * i);
    queue.lock();
    const ovra::QueuedFrame f = queue.pop();
    queue.unlock();
    EXPECT_TRUE(f.image.empty());
    EXPECT_NE(f.gpu_slot, 0u) << "mirrored into the GPU image buffer";
    last = f.regions;
  }
  gpu->memory_free_gpu_buffer(device);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], cv::Rect(0, 0, 0, 0)) << "read from the device image, not the whole-frame fallback";
}

// A file read into device memory: the puller copies each frame into its one device
// buffer and queues it from there. The queue holds more frames than a batch takes, so
// the frames left queued after a batch must keep their GPU images.
TEST(GpuRoad, AFileIsReadThroughTheDeviceBufferAndEveryFrameIsRecognised) {
  Emulation on(true);
  kestrova_testing::TempDir dir;
  kestrova_testing::PlateVideo video;
  video.frames = 24;
  video.plates.push_back({"KT4821", 0, 23, cv::Point(200, 150), cv::Point(2, 0)});
  const std::string path = dir.path() + "/plates.mp4";
  std::string error;
  ASSERT_TRUE(kestrova_testing::writePlateVideo(path, video, &error)) << error;

  stream_test::EngineFiles files(kGpuEngine);
  std::unique_ptr<ovra::Ovra> engine = files.engine();
  ovra::OvraStream s(10, false);
  s.set_gpu_async(0);
  s.connect_video_file(path, 0);
  int frames = 0;
  int read = 0;
  size_t largest_batch = 0;
  const bool done = stream_test::wait_until(
      [&] {
        const std::vector<ovra::StreamFrameResult> records = s.process_batch(engine.get());
        largest_batch = std::max(largest_batch, records.size());
        for (const ovra::StreamFrameResult& r : records) {
          ++frames;
          if (r.results.plates.size() == 1 && r.results.plates[0].bestPlate.characters == "KT4821") ++read;
        }
        return !s.video_file_active() && s.get_queue_size() == 0;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(frames, 24);
  EXPECT_EQ(read, 24) << "every frame recognised on its own device image";
  EXPECT_GT(largest_batch, 1u);
}

}  // namespace
