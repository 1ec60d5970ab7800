// Motion detection on a frame scaled to at most 120 pixels wide: a mixture-of-Gaussians
// background model answers "nothing moves" (no region) or "something moves inside the
// detection mask" (one region: the mask's bounding rectangle, or the whole frame).
// Recently read plates stay "moving" for 4 s through sticky regions.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

namespace ovra {

struct StickyRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int64_t expiry = 0;   // epoch ms
};

class StickyRegions {
public:
  virtual ~StickyRegions() = default;
  // Adds the plate's box enlarged by 1.35 around its centre, for 4000 ms.
  void add(const std::vector<cv::Point>& points);
  // Paints the live regions (full-frame pixels) into `mask`, scaled to its width.
  void draw(cv::Size full_size, cv::Mat& mask);
  std::vector<StickyRegion> entries();   // for tests

private:
  std::list<StickyRegion> regions_;
  size_t count_ = 0;
  std::mutex mutex_;
};

class MotionDetector {
public:
  static constexpr int kWorkingWidth = 120;
  static constexpr int kWarmupFrames = 10;

  MotionDetector();
  virtual ~MotionDetector() = default;

  std::vector<cv::Rect> detect(const cv::Mat& frame);
  std::vector<cv::Rect> detect_gpu(int gpu_id, void* gpu_image, int width, int height);
  std::vector<cv::Rect> detect_regions(cv::Mat& small, cv::Size full_size);
  void set_mask(const cv::Mat& mask);
  void set_stickiness(float stickiness);
  void add_sticky_region(const std::vector<cv::Point>& points);

  float learning_rate() const { return learning_rate_; }
  cv::Rect area_of_interest() const { return area_of_interest_; }
  StickyRegions& sticky_regions() { return sticky_regions_; }

  // The working size of a frame: 120 pixels wide (height scaled) or the frame itself
  // when it is not wider.
  static cv::Size working_size(int width, int height);
  // `frame` scaled to its working size (a copy when it is not wider), as detect() scales
  // it: the picture detect_regions() takes.
  static void scale_to_working_size(const cv::Mat& frame, cv::Mat& small);

private:
  StickyRegions sticky_regions_;
  int64_t frame_counter_ = 0;
  cv::Mat dilate_kernel_;
  cv::Mat close_kernel_;
  cv::Mat erode_kernel_;
  cv::Mat small_image_;
  cv::Ptr<cv::BackgroundSubtractor> subtractor_;
  cv::Mat work_image_;
  cv::Mat mask_;
  cv::Mat scaled_mask_;
  bool mask_set_ = false;
  cv::Rect area_of_interest_{0, 0, 0, 0};
  float learning_rate_ = 0.04f;
};

}  // namespace ovra
