// One sample image per camera: "<folder>/<camera id>.jpg", refreshed at most once every
// 20 minutes per camera. One thread at a time per instance.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

class VideoSampleManager {
public:
  // Minimum time between two writes of one camera's sample, in epoch milliseconds.
  static constexpr uint64_t kSampleIntervalMs = 1200000;

  // Creates the folder (and its parents, mode 0755) when it does not exist; a failure
  // shows later as missing samples.
  explicit VideoSampleManager(std::string directory);
  virtual ~VideoSampleManager();

  std::string samplePath(int cameraId) const;
  bool hasSample(int cameraId) const;
  // The sample as an 8-bit BGR image; empty when absent or not decodable.
  cv::Mat readSample(int cameraId) const;
  // The sample file opened for reading (the caller closes it), as readSample opens it (a
  // regular file with one link, never through a link or a pipe); -1 when it cannot be.
  int openSample(int cameraId) const;
  // Writes the JPEG bytes as the camera's sample unless the last write for the camera is
  // no more than kSampleIntervalMs before `nowMs` (compared unsigned, so a clock that went
  // back writes) or the bytes are empty.
  void recordSample(const std::vector<unsigned char>& jpeg, int cameraId, int64_t nowMs);

private:
  std::map<int32_t, int64_t> lastWrite_;
  std::string directory_;
};
