/*
 * Decides per frame whether anything moves, using a mixture-of-Gaussians background subtractor on
 * a picture reduced to the working size. detect() or detect_gpu() fill small_image_;
 * detect_regions() then masks it, updates the background model at the set learning rate, cleans
 * the foreground with dilate, close and erode, paints the live sticky regions in, and reports
 * motion when an outer contour is large enough. StickyRegions keeps plate boxes in full-frame
 * pixels under its own mutex and trims them from the front as they expire.
 */
#include "motion_detector.h"

#include <cmath>

#include <opencv2/bgsegm.hpp>
#include <opencv2/imgproc.hpp>

#include <ovragpu/ovragpu.h>
#include <ovrasupport/ovrasupport.h>

namespace ovra {

namespace {

// Lifetime of a sticky region in ms, growth factor of its box, and the smallest contour area, in
// working-size pixels, counted as motion.
constexpr int64_t kStickyLifetimeMs = 4000;
constexpr float kStickyGrowth = 1.35f;
constexpr double kMinContourArea = 22.0;

// A mask given in colour marks a pixel when any of its channels is non-zero.
cv::Mat any_channel_nonzero(const cv::Mat& mask) {
  if (mask.channels() == 1) {
    // A single-channel mask is returned without copying and shares its data with the caller's.
    return mask;
  }
  std::vector<cv::Mat> planes;
  cv::split(mask, planes);
  cv::Mat merged = planes[0].clone();
  for (size_t i = 1; i < planes.size(); ++i) {
    // Per-pixel maximum over the channels, zero only where every channel is zero.
    cv::max(merged, planes[i], merged);
  }
  return merged;
}

}  // namespace

// ---- StickyRegions ------------------------------------------------------------------

void StickyRegions::add(const std::vector<cv::Point>& points) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (points.empty()) {
    return;
  }
  const cv::Rect r = cv::boundingRect(points);
  if (r.width <= 0 || r.height <= 0) {
    return;
  }
  // The shift uses the single-precision growth factor in double arithmetic, so a
  // 40-pixel-high plate moves up by a little over 7 pixels before truncation.
  const double grow = static_cast<double>(kStickyGrowth) - 1.0;
  StickyRegion entry;
  entry.x = static_cast<int>(r.x - r.width * grow * 0.5);
  entry.y = static_cast<int>(r.y - r.height * grow * 0.5);
  // Example: an 80×40 box becomes 108×54, and x moves left by 14 before truncation.
  entry.width = static_cast<int>(static_cast<float>(r.width) * kStickyGrowth);
  entry.height = static_cast<int>(static_cast<float>(r.height) * kStickyGrowth);
  // Only the top-left corner is clamped; an entry may reach past the right or bottom edge, where
  // drawing clips it.
  if (entry.x < 0) entry.x = 0;
  if (entry.y < 0) entry.y = 0;
  // Every entry gets now plus the same lifetime, so the list stays ordered by expiry while the
  // clock runs forward, which the front-only trimming in draw() relies on.
  entry.expiry = ovrasupport::getEpochTimeMs() + kStickyLifetimeMs;
  regions_.push_back(entry);
  ++count_;
}

void StickyRegions::draw(cv::Size full_size, cv::Mat& mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t t = ovrasupport::getEpochTimeMs();
  while (!regions_.empty() && t > regions_.front().expiry) {
    regions_.pop_front();
    --count_;
  }
  if (regions_.empty() || full_size.width <= 0) {
    return;
  }
  // One factor from the widths serves both axes: a 1920-wide frame drawn into a 120-wide mask
  // gives s = 0.0625, so x = 85 becomes lround(5.3125) = 5.
  const float s = static_cast<float>(mask.cols) / static_cast<float>(full_size.width);
  for (const StickyRegion& e : regions_) {
    const cv::Rect scaled(static_cast<int>(std::lround(e.x * s)),
                          static_cast<int>(std::lround(e.y * s)),
                          static_cast<int>(std::lround(e.width * s)),
                          static_cast<int>(std::lround(e.height * s)));
    // Filled with 255 so the region counts as foreground in the contour search.
    cv::rectangle(mask, scaled, cv::Scalar(255, 255, 255, 0), -1, cv::LINE_8, 0);
  }
}

std::vector<StickyRegion> StickyRegions::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {regions_.begin(), regions_.end()};
}

// ---- MotionDetector ---------------------------------------------------------------

MotionDetector::MotionDetector()
    : dilate_kernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7))),
      close_kernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9))),
      erode_kernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5))),
      subtractor_(cv::bgsegm::createBackgroundSubtractorMOG(5, 3, 0.05, 0)) {}

cv::Size MotionDetector::working_size(int width, int height) {
  // Example: 1920×1080 gives scale 16 and 120×67.
  if (width <= kWorkingWidth) {
    return cv::Size(width, height);
  }
  const float scale = static_cast<float>(width) / static_cast<float>(kWorkingWidth);
  return cv::Size(kWorkingWidth, static_cast<int>(static_cast<float>(height) / scale));
}

void MotionDetector::scale_to_working_size(const cv::Mat& frame, cv::Mat& small) {
  if (frame.cols > kWorkingWidth) {
    cv::resize(frame, small, working_size(frame.cols, frame.rows), 0, 0, cv::INTER_LINEAR);
  } else {
    // A copy even when no scaling is needed, so small never shares the caller's pixels.
    frame.copyTo(small);
  }
}

std::vector<cv::Rect> MotionDetector::detect(const cv::Mat& frame) {
  scale_to_working_size(frame, small_image_);
  // The original size goes along so the returned rectangle is in full-frame pixels.
  return detect_regions(small_image_, cv::Size(frame.cols, frame.rows));
}

std::vector<cv::Rect> MotionDetector::detect_gpu(int gpu_id, void* gpu_image, int width,
                                                 int height) {
  OvraGpuSupport* gpu = OvraGpuSupport::getInstance(gpu_id);
  gpu->download_image(small_image_, gpu_image, width, height, 3, working_size(width, height));
  return detect_regions(small_image_, cv::Size(width, height));
}

std::vector<cv::Rect> MotionDetector::detect_regions(cv::Mat& small, cv::Size full_size) {
  const int64_t n = frame_counter_++;
  const cv::Rect whole(0, 0, full_size.width, full_size.height);
  // The counter advances on every call, even for an empty picture; the first kWarmupFrames calls
  // (n = 0 to 9) report the whole frame and never reach the subtractor.
  if (n + 1 <= kWarmupFrames) {
    return {whole};
  }
  if (small.empty()) {
    // Nothing to compare (a GPU download without a GPU): let recognition see it all.
    return {whole};
  }
  // Factor from working back to full pixels, e.g. 1920 / 120 = 16.
  const float f = static_cast<float>(full_size.width) / static_cast<float>(small.cols);
  small.copyTo(work_image_);

  if (mask_set_ && mask_.rows > 0 && mask_.cols > 0) {
    // Rebuilt only when the stored mask's size differs from the working size, as it normally does
    // right after set_mask().
    if (scaled_mask_.size() != work_image_.size()) {
      cv::Mat resized;
      cv::resize(mask_, resized, work_image_.size(), 0, 0, cv::INTER_LINEAR);
      scaled_mask_ = resized;
      std::vector<cv::Point> nonzero;
      cv::findNonZero(any_channel_nonzero(scaled_mask_), nonzero);
      const cv::Rect box = nonzero.empty() ? cv::Rect() : cv::boundingRect(nonzero);
      // The mask's non-zero bounding box scaled by f to full-frame pixels; a mask with no non-zero
      // pixel gives an empty rectangle.
      area_of_interest_ = cv::Rect(static_cast<int>(box.x * f), static_cast<int>(box.y * f),
                                   static_cast<int>(box.width * f),
                                   static_cast<int>(box.height * f));
    }
    if (scaled_mask_.channels() == 1 && work_image_.channels() > 1) {
      cv::cvtColor(scaled_mask_, scaled_mask_, cv::COLOR_GRAY2BGR);
    } else if (scaled_mask_.channels() > 1 && work_image_.channels() == 1) {
      scaled_mask_ = any_channel_nonzero(scaled_mask_);
    }
    if (scaled_mask_.channels() == work_image_.channels()) {
      // The AND is bitwise: pixels under a zero mask value become zero, and resized edge values
      // between 0 and 255 keep only the bits they share.
      cv::bitwise_and(work_image_, scaled_mask_, work_image_);
    }
  } else {
    area_of_interest_ = whole;
  }

  cv::Mat foreground;
  // A learning rate of 0 leaves the background model unchanged.
  subtractor_->apply(work_image_, foreground, learning_rate_);
  work_image_ = foreground;

  const cv::Point anchor(-1, -1);
  cv::dilate(work_image_, work_image_, dilate_kernel_, anchor, 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  cv::morphologyEx(work_image_, work_image_, cv::MORPH_CLOSE, close_kernel_, anchor, 1,
                   cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::erode(work_image_, work_image_, erode_kernel_, anchor, 1, cv::BORDER_CONSTANT,
            cv::morphologyDefaultBorderValue());

  // Painted after the cleanup, so a recently read plate counts as motion even after the background
  // model has absorbed it.
  sticky_regions_.draw(full_size, work_image_);

  std::vector<std::vector<cv::Point>> contours;
  cv::Mat contour_input = work_image_.clone();
  cv::findContours(contour_input, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (const auto& contour : contours) {
    // The first outer contour above 22 working pixels (about 5600 full pixels at f = 16) ends the
    // search with the single area-of-interest region; no region means no motion.
    if (cv::contourArea(contour) > kMinContourArea) {
      return {area_of_interest_};
    }
  }
  return {};
}

void MotionDetector::set_mask(const cv::Mat& mask) {
  mask_ = mask.clone();
  scaled_mask_ = mask.clone();
  mask_set_ = true;
}

void MotionDetector::set_stickiness(float stickiness) {
  // Maps 0..100 linearly onto 0.1..0: 50 gives 0.05 and 100 gives 0; above 100 gives 0 and below 0
  // gives 0.1. Until called the rate stays 0.04.
  if (stickiness > 100.0f) {
    learning_rate_ = 0.0f;
  } else if (stickiness < 0.0f) {
    learning_rate_ = 0.1f;
  } else {
    learning_rate_ = static_cast<float>((100.0 - stickiness) / 100.0 * static_cast<double>(0.1f));
  }
}

void MotionDetector::add_sticky_region(const std::vector<cv::Point>& points) {
  sticky_regions_.add(points);
}

}  // namespace ovra
