// Small fixtures shared by the stream library's tests: waiting for a condition, a test
// clock that is always cleared, a log watcher, and synthetic BGR scenes for motion
// detection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>

namespace stream_test {

// Polls `done` until it holds or `limit` passes; its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A fixed test clock for the lifetime of the object.
class TestClock {
public:
  explicit TestClock(int64_t start_ms = 1700000000000LL) { ovrasupport::set_test_clock(start_ms); }
  ~TestClock() { ovrasupport::clear_test_clock(); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void advance(int64_t ms) { ovrasupport::advance_test_clock(ms); }
  int64_t now() const { return ovrasupport::getEpochTimeMs(); }
};

// Collects the log lines written after construction.
class LogWatch {
public:
  LogWatch() { ovra::OvraLog::instance().clearRecent(); }
  std::vector<std::pair<int, std::string>> lines() const {
    return ovra::OvraLog::instance().recent(1000);
  }
  // Number of lines at `level` containing `text`.
  int count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& line : lines()) {
      if (line.first == level && line.second.find(text) != std::string::npos) ++n;
    }
    return n;
  }
};

// A static, textured grey scene (deterministic), so the background model has detail.
inline cv::Mat scene(int width = 1280, int height = 720) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      const uchar v = static_cast<uchar>(60 + ((x / 40 + y / 40) % 2) * 50);
      row[x] = cv::Vec3b(v, static_cast<uchar>(v + 10), static_cast<uchar>(v + 20));
    }
  }
  return image;
}

// The scene with a white block whose top-left corner is at (x, y).
inline cv::Mat scene_with_block(int x, int y, int size = 120, int width = 1280, int height = 720) {
  cv::Mat image = scene(width, height);
  cv::rectangle(image, cv::Rect(x, y, size, size), cv::Scalar(255, 255, 255), cv::FILLED);
  return image;
}

}  // namespace stream_test
