#include "agent/work/jobs.h"

#include "../work/job_functions.h"

namespace agentwork {

std::vector<NamedJob> agentJobs() {
  // A camera test plays what the group configured: in a process of its own.
  return {{"camera-test", &cameraCheckJob, kCameraCheckMs}, {"decode-picture", &decodePictureJob},
          {"read-picture", &readPictureJob}, {"decode-frame", &decodeFrameJob},
          {"plate", &storedPlateJob},        {"volume", &volumeCapacityJob},
          {"heartbeat", &heartbeatJob},      {"store-sight", &storeSightJob}};
}

}  // namespace agentwork
