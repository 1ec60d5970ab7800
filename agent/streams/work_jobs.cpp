#include "agent/work/jobs.h"

#include "../work/job_functions.h"

namespace agentwork {

std::vector<NamedJob> agentJobs() {
  return {{"camera-test", &cameraCheckJob}, {"decode-picture", &decodePictureJob},
          {"read-picture", &readPictureJob}, {"decode-frame", &decodeFrameJob},
          {"plate", &storedPlateJob},        {"volume", &volumeCapacityJob},
          {"heartbeat", &heartbeatJob},      {"store-sight", &storeSightJob}};
}

}  // namespace agentwork
