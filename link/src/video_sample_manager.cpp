#include "link/video_sample_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"

VideoSampleManager::VideoSampleManager(std::string directory) : directory_(std::move(directory)) {
  if (!ovrasupport::DirectoryExists(directory_.c_str())) {
    ovrasupport::makePath(directory_.c_str(), 0755);
  }
}

VideoSampleManager::~VideoSampleManager() = default;

std::string VideoSampleManager::samplePath(int cameraId) const {
  return directory_ + "/" + std::to_string(cameraId) + ".jpg";
}

bool VideoSampleManager::hasSample(int cameraId) const {
  return ovrasupport::fileExists(samplePath(cameraId).c_str());
}

cv::Mat VideoSampleManager::readSample(int cameraId) const {
  try {
    return cv::imread(samplePath(cameraId), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

void VideoSampleManager::recordSample(const std::vector<unsigned char>& jpeg, int cameraId,
                                      int64_t nowMs) {
  auto it = lastWrite_.find(cameraId);
  if (it == lastWrite_.end()) it = lastWrite_.emplace(cameraId, 0).first;
  const uint64_t elapsed = static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(it->second);
  if (elapsed <= kSampleIntervalMs || jpeg.empty()) return;

  const std::string path = samplePath(cameraId);
  ovra::OvraLogEntry().info() << "Video Sample Manager recording image for camera: " << cameraId
                              << " (" << path << ")";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    const int error = errno;
    ovra::OvraLogEntry().warn() << "Error " << std::strerror(error)
                                << " writing Video Sample to disk for camera: " << cameraId
                                << " (" << path << ")";
  } else {
    std::fwrite(jpeg.data(), 1, jpeg.size(), file);
    std::fclose(file);
  }
  it->second = nowMs;
}
