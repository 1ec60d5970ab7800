// JPEG encoding of 1280x720 BGR frames and of 320x120 plate crops: FastJpegEncoder
// against cv::imencode on the same images and quality, in the same run. Prints
// milliseconds per image, the ratios, and the encoding memory a thread keeps afterwards.
//   bench_jpeg [frames=120] [quality=80]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ovrasupport/jpeg.h"

namespace {
// Camera-like content: gradients, shapes, text and sensor noise, different per frame.
std::vector<cv::Mat> make_frames(int count) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(12345);
  for (int i = 0; i < count; ++i) {
    cv::Mat frame(720, 1280, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) {
      auto* row = frame.ptr<cv::Vec3b>(y);
      for (int x = 0; x < frame.cols; ++x) {
        // A gradient that shifts 3 px per frame index, so frames differ. The cast to uchar wraps:
        // at x = 1279 and i = 1, (1282) / 5 = 256 becomes 0.
        row[x] = cv::Vec3b(static_cast<uchar>((x + i * 3) / 5), static_cast<uchar>(y / 3),
                           static_cast<uchar>((x + y) / 8));
      }
    }
    for (int k = 0; k < 12; ++k) {
      // Twelve filled 100 by 60 rectangles, kept inside the frame because x stays below 1180 and y
      // below 620.
      cv::rectangle(frame, cv::Rect(rng.uniform(0, 1180), rng.uniform(0, 620), 100, 60),
                    cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                    cv::FILLED);
    }
    cv::putText(frame, "ABC1234", cv::Point(500 + i % 50, 400), cv::FONT_HERSHEY_SIMPLEX, 1.5,
                cv::Scalar(0, 0, 0), 3);
    cv::Mat noise(frame.size(), CV_8UC3);
    // Uniform noise from 0 to 12 is added to the frame; Mat addition saturates at 255.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
    frame += noise;
    frames.push_back(frame);
  }
  return frames;
}

template <typename F>
double ms_per_frame(std::vector<cv::Mat>& frames, F encode, size_t& bytes) {
  bytes = 0;
  encode(frames[0], bytes);  // warm-up (handles, buffers)
  bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto& frame : frames) encode(frame, bytes);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count() /
         static_cast<double>(frames.size());
}
}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
  const int quality = argc > 2 ? std::atoi(argv[2]) : 80;
  std::vector<cv::Mat> frames = make_frames(count);

  ovrasupport::FastJpegEncoder encoder;
  std::vector<unsigned char> out;
  size_t fast_bytes = 0;
  const double fast_ms = ms_per_frame(frames, [&](cv::Mat& f, size_t& bytes) {
    // Any encoding failure aborts the run, so a printed rate never includes failed encodes.
    if (!encoder.encode(f, quality, out)) std::abort();
    bytes += out.size();
  }, fast_bytes);

  const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, quality};
  size_t cv_bytes = 0;
  const double cv_ms = ms_per_frame(frames, [&](cv::Mat& f, size_t& bytes) {
    if (!cv::imencode(".jpg", f, out, params)) std::abort();
    bytes += out.size();
  }, cv_bytes);

  std::printf("frames %d, 1280x720 BGR, quality %d\n", count, quality);
  // Bytes per frame uses integer division by the frame count.
  std::printf("FastJpegEncoder  %8.3f ms/frame  %8zu bytes/frame\n", fast_ms, fast_bytes / count);
  std::printf("cv::imencode     %8.3f ms/frame  %8zu bytes/frame\n", cv_ms, cv_bytes / count);
  std::printf("speed ratio (imencode time / FastJpegEncoder time): %.2f\n", cv_ms / fast_ms);

  // Plate crops, the common small case: many per frame.
  std::vector<cv::Mat> crops;
  for (int i = 0; i < count * 20; ++i) {
    const cv::Mat& frame = frames[static_cast<size_t>(i) % frames.size()];
    // Each crop is 320 by 120 and starts at an offset taken modulo 960 and 600, so it always lies
    // inside the frame: i = 30 gives (150, 390). clone() gives each crop its own contiguous
    // pixels.
    crops.push_back(frame(cv::Rect((i * 37) % (frame.cols - 320), (i * 53) % (frame.rows - 120), 320, 120)).clone());
  }
  // fast_bytes and cv_bytes are reset and refilled here but are not printed for the crops.
  const double fast_crop_ms = ms_per_frame(crops, [&](cv::Mat& f, size_t& bytes) {
    if (!encoder.encode(f, quality, out)) std::abort();
    bytes += out.size();
  }, fast_bytes);
  const double cv_crop_ms = ms_per_frame(crops, [&](cv::Mat& f, size_t& bytes) {
    if (!cv::imencode(".jpg", f, out, params)) std::abort();
    bytes += out.size();
  }, cv_bytes);
  std::printf("\ncrops %zu, 320x120 BGR, quality %d\n", crops.size(), quality);
  std::printf("FastJpegEncoder  %8.3f ms/crop\n", fast_crop_ms);
  std::printf("cv::imencode     %8.3f ms/crop\n", cv_crop_ms);
  std::printf("speed ratio (imencode time / FastJpegEncoder time): %.2f\n", cv_crop_ms / fast_crop_ms);

  // A whole 1920x1080 frame once: what the thread keeps afterwards.
  cv::Mat large;
  // Upscaled to 1920 by 1080, so the scratch memory reported afterwards reflects a frame larger
  // than the 1280 by 720 ones timed above.
  cv::resize(frames[0], large, cv::Size(1920, 1080));
  if (!encoder.encode(large, quality, out)) std::abort();
  std::printf("\nencoding memory kept by this thread after a 1920x1080 frame: %zu bytes (limit %zu)\n",
              ovrasupport::FastJpegEncoder::kept_scratch_bytes(),
              static_cast<size_t>(ovrasupport::FastJpegEncoder::kKeptScratchLimit));
  return 0;
}
