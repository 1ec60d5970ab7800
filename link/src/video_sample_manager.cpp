#include "link/video_sample_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/config/atomic_file.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovralog/limited_log.h"

namespace {
// Larger than any camera's JPEG picture.
constexpr size_t kMaxSampleBytes = 64u << 20;
// Samples are read for the server's requests: a sample that cannot be read is logged within
// a bound however often it is asked for. Never destroyed: request workers may log during exit.
ovra::LimitedLog& unreadable() {
  static auto* lines = new ovra::LimitedLog(ovra::OVRA_LOG_WARN, "Video Sample Manager samples not read");
  return *lines;
}
}  // namespace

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
  // The samples' folder is the agent's, which members of its group may write: a name there
  // is read only as a regular file of bounded size (no link followed, no pipe waited on)
  // and decoded only as the JPEG it must be.
  std::string bytes;
  const int error = ovrasupport::readSharedFile(samplePath(cameraId), bytes, kMaxSampleBytes);
  if (error != 0) {
    unreadable().note("Video Sample Manager cannot read " + samplePath(cameraId) + ": " +
                      ovrasupport::sharedFileError(error));
    return cv::Mat();
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!ovrasupport::jpegWithinLimits(data, bytes.size())) return cv::Mat();
  return ovrasupport::FastJpegDecoder::decode(data, bytes.size(), true);
}

int VideoSampleManager::openSample(int cameraId) const {
  struct stat status {};
  const int fd = ovrasupport::openSharedFile(samplePath(cameraId), O_RDONLY, &status);
  if (fd < 0) {
    const int error = errno;
    unreadable().note("Video Sample Manager cannot read " + samplePath(cameraId) + ": " +
                      ovrasupport::sharedFileError(error));
  }
  return fd;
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
  // Replaced whole, never written through a name someone put there.
  const AtomicWriteResult written =
      writeFileAtomically(path, std::string(jpeg.begin(), jpeg.end()), 0644);
  if (!written.ok) {
    ovra::OvraLogEntry().warn() << "Error " << std::strerror(written.error) << " (" << written.step
                                << ") writing Video Sample to disk for camera: " << cameraId << " (" << path << ")";
  }
  it->second = nowMs;
}
