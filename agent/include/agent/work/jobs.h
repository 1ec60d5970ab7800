// The agent's work that programs other than the agent do, as jobs (agent_work.h): run as
// root with a service account each goes to the helper, which does it with that account's
// rights; otherwise each is done here. Every call is bounded in time and size, and a
// reply from the helper is checked field by field before it is used.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "agent/config/daemon_config.h"
#include "agent/work/agent_work.h"

struct TlsOptions;

namespace agentwork {

// ---- camera test (the stream library's OvraVideoCheck) ------------------------------------
struct CameraCheck {
  bool success = false;
  std::string reason;                 // why no frame came (the stream library's words, or why the test could not run)
  std::string log;                    // the test's log, passwords masked
  int width = 0, height = 0;          // the captured frame's size
  std::vector<unsigned char> preview;   // the frame within 1920 x 1920 pixels, as a JPEG
  bool customPipeline = false;        // the strategy was a pipeline of its own ("!")
  bool notRun = false;                // the test could not run at all: `reason` says why, not the camera
};
// Tests `url` with the connection strategy (or a custom pipeline, which contains "!"),
// the first frame waited for at most `timeoutSeconds`.
CameraCheck checkCamera(const std::string& url, const std::string& strategy, float timeoutSeconds);
// Why the port an address names (scheme://[user@]host:port/...) cannot be one: "" when it
// names none or one from 1 to 65535. checkCamera refuses such an address with it.
std::string addressPortRefusal(const std::string& url);
// Whether a camera file's gstreamer_format is a pipeline of its own rather than a strategy.
bool isCustomPipeline(const std::string& strategy);
// The frame the camera test window gets to show: within 1920 x 1920 pixels (area-averaged),
// in its own shape.
cv::Mat cameraPreview(const cv::Mat& frame);

// ---- pictures -------------------------------------------------------------------------
// The most read of a picture file.
constexpr size_t kMaxPictureFileBytes = 32u << 20;
// A JPEG or PNG as 8-bit B,G,R,A (straight alpha; opaque without transparency), by the
// support library's bounded decoders; empty when it does not decode whole within the
// picture bounds and 20 s of decoding (or the helper could not decode it: `why`).
cv::Mat decodePicture(const void* bytes, size_t length, std::string* why = nullptr);
// The picture at `path`, read as a shared file (no link followed, no pipe waited on,
// bounded) and decoded as above. `namedIn`: the status of the file whose value named it;
// run as root in-process, a picture the writers of that file could not read themselves is
// not used (ovrasupport::checkFileForWriters). `why` says why nothing came, as the rest of
// a sentence about the picture: "it is a symbolic link", or, where the work failed and not
// the picture, the helper's failure ("the helper program ... failed at its work ...").
cv::Mat readPicture(const std::string& path, const struct stat* namedIn, std::string* why);
// A JPEG (a live-view frame, a plate or vehicle picture) as B,G,R,255 pixels at its own
// size (the bounded JPEG decoder), or, when `shown` is smaller in both sides, at exactly
// that size, each pixel the average of the frame under it: what
// FastJpegDecoder::decodeForDisplayInto makes of it in-process. Empty when it does not
// decode within the bounds (20 s of decoding among them); `why` (when given) gets why the
// helper could not decode it, and stays "" for a picture that does not decode.
cv::Mat decodeFrame(const void* bytes, size_t length, cv::Size shown = cv::Size(), std::string* why = nullptr);

// ---- the agent's stores and folders -------------------------------------------------------
struct StoredPlate {
  bool opened = false;   // the store could be opened for reading
  bool found = false;    // the key's picture and metadata were read
  std::vector<unsigned char> picture;
  std::string meta;
  std::string failure;   // why the store could not be asked at all ("" when it was)
};
// The picture and metadata the plate store at `location` keeps under `key`, within about
// 35 s whatever the store's mount does (`failure` says when no answer came).
StoredPlate readStoredPlate(const std::string& location, int maxSizeGb, const std::string& key);
// The capacity in bytes of the volume that holds `folder`, or of the nearest folder above
// it that exists (a store's folder is made when it first stores); none when it cannot be
// read within about 20 s (`why`).
std::optional<uint64_t> volumeCapacity(const std::string& folder, std::string* why = nullptr);
// Where the store folder `folder` lies for the link's service (DaemonConfig::storeSight):
// run as root, looked at through links with the service account's rights, or by its name
// alone without one. Within about 15 s whatever the folder's mount does; false when no
// answer came, or while earlier looks are still held by a hung mount.
bool storeSight(const std::string& folder, DaemonConfig::StoreSight& sight);

// ---- the web server ovrad.conf names ----------------------------------------------------------
// Sends one heartbeat for the agent of the configuration folder to its upload_address,
// with `tls` (which the program decided: its CA and whether to verify). False when it
// could not be sent.
bool sendHeartbeat(const std::string& configDir, const TlsOptions& tls);

// Every job above by name, for the helper program.
std::vector<NamedJob> agentJobs();

}  // namespace agentwork
