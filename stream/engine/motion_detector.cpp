#include "motion_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/bgsegm.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <ovragpu/ovragpu.h>
#include <ovrasupport/ovrasupport.h>

namespace ovra {

namespace {

constexpr int64_t kStickyLifetimeMs = 4000;
constexpr float kStickyGrowth = 1.35f;
constexpr double kMinContourArea = 22.0;

// A mask given in colour marks a pixel when any of its channels is non-zero.
cv::Mat any_channel_nonzero(const cv::Mat& mask) {
  if (mask.channels() == 1) {
    return mask;
  }
  std::vector<cv::Mat> planes;
  cv::split(mask, planes);
  cv::Mat merged = planes[0].clone();
  for (size_t i = 1; i < planes.size(); ++i) {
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
  entry.width = static_cast<int>(static_cast<float>(r.width) * kStickyGrowth);
  entry.height = static_cast<int>(static_cast<float>(r.height) * kStickyGrowth);
  if (entry.x < 0) entry.x = 0;
  if (entry.y < 0) entry.y = 0;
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
  const float s = static_cast<float>(mask.cols) / static_cast<float>(full_size.width);
  for (const StickyRegion& e : regions_) {
    const cv::Rect scaled(static_cast<int>(std::lround(e.x * s)),
                          static_cast<int>(std::lround(e.y * s)),
                          static_cast<int>(std::lround(e.width * s)),
                          static_cast<int>(std::lround(e.height * s)));
    cv::rectangle(mask, scaled, cv::Scalar(255, 255, 255, 0), -1, cv::LINE_8, 0);
  }
}

std::vector<StickyRegion> StickyRegions::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {regions_.begin(), regions_.end()};
}

// ---- RunMorphology ----------------------------------------------------------------

RunMorphology::RunMorphology(const cv::Mat& kernel, Op op) : op_(op), kernel_(kernel.clone()) {
  if (kernel.type() != CV_8UC1 || kernel.empty()) {
    return;
  }
  const int ax = kernel.cols / 2;
  const int ay = kernel.rows / 2;
  for (int i = 0; i < kernel.rows; ++i) {
    const uchar* cells = kernel.ptr<uchar>(i);
    int first = -1;
    int last = -1;
    for (int j = 0; j < kernel.cols; ++j) {
      if (cells[j] == 0) continue;
      if (first >= 0 && last != j - 1) {
        rows_.clear();
        return;   // two runs in one row
      }
      if (first < 0) first = j;
      last = j;
    }
    if (first < 0) continue;
    const std::pair<int, int> span(first - ax, last - ax);
    const auto known = std::find(spans_.begin(), spans_.end(), span);
    const int index = static_cast<int>(known - spans_.begin());
    if (known == spans_.end()) spans_.push_back(span);
    rows_.push_back({i - ay, index});
    pad_x_ = std::max({pad_x_, std::abs(span.first), std::abs(span.second)});
    pad_y_ = std::max(pad_y_, std::abs(i - ay));
  }
  usable_ = !rows_.empty();
}

namespace {

// into = max (or min) of into and from, 16 pixels at a time where the processor can.
template <bool kMax>
void combine(uchar* into, const uchar* from, int n) {
  int x = 0;
#if CV_SIMD128
  for (; x + 16 <= n; x += 16) {
    const cv::v_uint8x16 a = cv::v_load(into + x);
    const cv::v_uint8x16 b = cv::v_load(from + x);
    cv::v_store(into + x, kMax ? cv::v_max(a, b) : cv::v_min(a, b));
  }
#endif
  for (; x < n; ++x) into[x] = kMax ? std::max(into[x], from[x]) : std::min(into[x], from[x]);
}

}  // namespace

template <bool kMax>
void RunMorphology::run(uchar neutral, const cv::Mat& src, cv::Mat& dst) {
  const int rows = src.rows;
  const int cols = src.cols;
  // The image inside a frame of neutral pixels as deep and wide as the element reaches, so
  // that the rows laid end to end can be taken as one long line: a run that leaves a row
  // only meets neutral pixels.
  const int width = cols + 2 * pad_x_;
  const int height = rows + 2 * pad_y_;
  const int total = width * height;
  padded_.create(height, width, CV_8UC1);
  padded_.setTo(cv::Scalar(neutral));
  src.copyTo(padded_(cv::Rect(pad_x_, pad_y_, cols, rows)));
  const uchar* in = padded_.ptr<uchar>();
  // Each distinct run along the whole line once.
  runs_.create(static_cast<int>(spans_.size()), total, CV_8UC1);
  for (size_t s = 0; s < spans_.size(); ++s) {
    uchar* out = runs_.ptr<uchar>(static_cast<int>(s));
    std::fill(out, out + pad_x_, neutral);
    std::fill(out + total - pad_x_, out + total, neutral);
    const int n = total - 2 * pad_x_;
    std::copy(in + pad_x_ + spans_[s].first, in + pad_x_ + spans_[s].first + n, out + pad_x_);
    for (int t = spans_[s].first + 1; t <= spans_[s].second; ++t) combine<kMax>(out + pad_x_, in + pad_x_ + t, n);
  }
  // The image's rows gather the runs of the element's rows.
  out_.create(rows, width, CV_8UC1);
  uchar* out = out_.ptr<uchar>();
  const int n = rows * width;
  std::fill(out, out + n, neutral);
  for (const Row& r : rows_) {
    combine<kMax>(out, runs_.ptr<uchar>(r.span) + (pad_y_ + r.dy) * width, n);
  }
  out_(cv::Rect(pad_x_, 0, cols, rows)).copyTo(dst);
}

void RunMorphology::apply(const cv::Mat& src, cv::Mat& dst) {
  // OpenCV reads a view's surroundings as its border: that one goes to OpenCV too.
  if (!usable_ || src.type() != CV_8UC1 || src.empty() || src.isSubmatrix()) {
    const cv::Point anchor(-1, -1);
    if (op_ == Op::kDilate) {
      cv::dilate(src, dst, kernel_, anchor, 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    } else {
      cv::erode(src, dst, kernel_, anchor, 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    }
    return;
  }
  if (op_ == Op::kDilate) {
    run<true>(0, src, dst);
  } else {
    run<false>(255, src, dst);
  }
}

// ---- MotionDetector ---------------------------------------------------------------

MotionDetector::MotionDetector()
    : dilate_kernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7))),
      close_kernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9))),
      erode_kernel_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5))),
      dilate_(dilate_kernel_, RunMorphology::Op::kDilate),
      close_dilate_(close_kernel_, RunMorphology::Op::kDilate),
      close_erode_(close_kernel_, RunMorphology::Op::kErode),
      erode_(erode_kernel_, RunMorphology::Op::kErode),
      subtractor_(cv::bgsegm::createBackgroundSubtractorMOG(5, 3, 0.05, 0)) {}

cv::Size MotionDetector::working_size(int width, int height) {
  if (width <= kWorkingWidth) {
    return cv::Size(width, height);
  }
  const float scale = static_cast<float>(width) / static_cast<float>(kWorkingWidth);
  return cv::Size(kWorkingWidth, static_cast<int>(static_cast<float>(height) / scale));
}

std::vector<cv::Rect> MotionDetector::detect(const cv::Mat& frame) {
  if (frame.cols > kWorkingWidth) {
    cv::resize(frame, small_image_, working_size(frame.cols, frame.rows), 0, 0, cv::INTER_LINEAR);
  } else {
    frame.copyTo(small_image_);
  }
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
  if (n + 1 <= kWarmupFrames) {
    return {whole};
  }
  if (small.empty()) {
    // Nothing to compare (a GPU download without a GPU): let recognition see it all.
    return {whole};
  }
  const float f = static_cast<float>(full_size.width) / static_cast<float>(small.cols);
  small.copyTo(work_image_);

  if (mask_set_ && mask_.rows > 0 && mask_.cols > 0) {
    if (scaled_mask_.size() != work_image_.size()) {
      cv::Mat resized;
      cv::resize(mask_, resized, work_image_.size(), 0, 0, cv::INTER_LINEAR);
      scaled_mask_ = resized;
      std::vector<cv::Point> nonzero;
      cv::findNonZero(any_channel_nonzero(scaled_mask_), nonzero);
      const cv::Rect box = nonzero.empty() ? cv::Rect() : cv::boundingRect(nonzero);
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
      cv::bitwise_and(work_image_, scaled_mask_, work_image_);
    }
  } else {
    area_of_interest_ = whole;
  }

  cv::Mat foreground;
  subtractor_->apply(work_image_, foreground, learning_rate_);
  work_image_ = foreground;

  // Dilate, close (dilate then erode with the same element) and erode, each with the
  // centre as anchor, once, outside pixels neutral.
  dilate_.apply(work_image_, work_image_);
  close_dilate_.apply(work_image_, work_image_);
  close_erode_.apply(work_image_, work_image_);
  erode_.apply(work_image_, work_image_);

  sticky_regions_.draw(full_size, work_image_);

  std::vector<std::vector<cv::Point>> contours;
  cv::Mat contour_input = work_image_.clone();
  cv::findContours(contour_input, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (const auto& contour : contours) {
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
