// The jobs of jobs.h as functions of fields, for the typed calls and the helper's table.
#pragma once

#include "agent/work/agent_work.h"

namespace agentwork {

Fields cameraCheckJob(const Fields& request);
// The longest a camera test takes: its longest wait for a frame, twice, and a start.
constexpr int kCameraCheckMs = 2 * 3600000 + 60000;
Fields decodePictureJob(const Fields& request);
Fields readPictureJob(const Fields& request);
Fields decodeFrameJob(const Fields& request);
Fields storedPlateJob(const Fields& request);
Fields volumeCapacityJob(const Fields& request);
Fields storeSightJob(const Fields& request);
Fields heartbeatJob(const Fields& request);

// Pixels as fields (width, height, bytes) and back. `pixelsFrom` checks what another
// account may have sent: a size within the picture bounds and exactly its bytes.
void addPixels(Fields& fields, const cv::Mat& bgra);
cv::Mat pixelsFrom(const Fields& fields, size_t at);
// The most bytes of a reply with pixels: an 8192 x 8192 picture and some room.
constexpr size_t kMaxPixelsReplyBytes = (size_t{8192} * 8192 * 4) + (1u << 20);

}  // namespace agentwork
