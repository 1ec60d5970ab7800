/*
 * Implements the DaemonConfig services beyond parsing: saving [daemon] values back to the
 * configuration file, camera-name and GPS lookups, and two checks on storage folders and upload
 * addresses. saveValues checks every pair first, merges the pairs into the file's current
 * contents, and replaces the file with writeFileAtomically. getGps answers from the loaded
 * settings unless gps_use_webservice is set. In that case it queries the agent's own web service
 * at most once per second for this object and caches the answer in gps_latitude and gps_longitude
 * under a mutex shared by the whole process.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>
#include <SimpleIni.h>

#include "agent/config/atomic_file.h"
#include "agent/config/daemon_config.h"
#include "agent/config/deployment.h"
#include "agent/config/safe_names.h"
#include "agent/webclient/http.h"
#include "ini_text.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"

namespace {

// Shared by every DaemonConfig of the process: one web-service query per interval.
std::mutex& gpsMutex() {
  // A function-local static is built on first use and its initialisation is thread-safe, so every
  // caller gets the same mutex whatever the order of static initialisation.
  static std::mutex m;
  return m;
}

// Finite doubles outside the float range saturate, because narrowing them is undefined; for
// example 1e40 becomes FLT_MAX. NaN and infinities go through the cast unchanged.
float clampToFloat(double v) {
  if (std::isfinite(v)) {
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
  }
  return static_cast<float>(v);
}

}  // namespace

// Every pair is checked before the file is touched, so one bad pair saves none of them. Returns
// false on a refused pair, an unreadable file, a serialisation failure or a failed write.
bool DaemonConfig::saveValues(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& kv : values) {
    if (!isSafeIniKey(kv.first) || !isSafeIniValue(kv.second)) {
      ovra::OvraLogEntry().warn() << "Refusing to save configuration key \"" << kv.first
                                  << "\": a key or value that would change the file's layout";
      return false;
    }
  }

  CSimpleIniA ini(false, false, false);   // one value per key, one line per value
  // Writes " = " between key and value, the agent's own layout.
  ini.SetSpaces(true);
  // A file that exists but cannot be read must not be replaced by the new pairs alone.
  if (ovrasupport::fileExists(config_file.c_str()) && !agentini::loadIniFile(ini, config_file)) {
    ovra::OvraLogEntry().error() << "Unable to read configuration file " << config_file
                                 << "; nothing saved";
    return false;
  }
  for (const auto& kv : values) {
    // Replaces the key's value in [daemon] or adds the key there; other sections and keys are
    // carried over from the loaded file. A missing file yields a file holding only these pairs.
    ini.SetValue("daemon", kv.first.c_str(), kv.second.c_str());
  }
  std::string text;
  agentini::CrLfStringWriter writer(text);
  // The false argument writes no UTF-8 signature at the start of the file.
  if (ini.Save(writer, false) < 0) return false;

  // r.step and r.error name the stage that failed and its errno, which go into the log.
  const AtomicWriteResult r = writeFileAtomically(config_file, text, 0660);
  if (!r.ok) {
    ovra::OvraLogEntry().error() << "Unable to write configuration file " << config_file << " ("
                                 << r.step << ": " << std::strerror(r.error) << ")";
    return false;
  }
  return true;
}

// An unknown id gives an empty string, which a caller cannot tell apart from a name that was
// configured as empty.
std::string DaemonConfig::getCameraName(int cameraId) {
  const auto it = camera_names.find(cameraId);
  return it == camera_names.end() ? std::string() : it->second;
}

GpsPosition DaemonConfig::getGps(int cameraId) {
  GpsPosition result;
  if (!gps_use_webservice) {
    // Only the first camera entry with this id is looked at. If its position is not valid, the
    // global configured position is used, and if that is not valid either the result stays
    // invalid.
    for (const StreamConfig& camera : cameras) {
      if (camera.camera_id != cameraId) continue;
      if (camera.gps.valid) return camera.gps;
      break;
    }
    if (gps_valid) {
      result.valid = true;
      result.latitude = gps_latitude;
      result.longitude = gps_longitude;
    }
    return result;
  }

  {
    // This lock guards gps_last_query_ms and the cached coordinates. The timestamp belongs to this
    // object, so the one-second spacing applies per DaemonConfig.
    std::lock_guard<std::mutex> guard(gpsMutex());
    const int64_t now = ovrasupport::getEpochTimeMs();
    // For example, after a query at t=5000 a call at 5800 is within the limit (800 ≤ 1000) and
    // gets the cache, while a call at 6001 queries again. A cache holding kGpsNotSet gives an
    // invalid result.
    if (now - gps_last_query_ms <= 1000) {
      if (gps_latitude != kGpsNotSet && gps_longitude != kGpsNotSet) {
        result.valid = true;
        result.latitude = gps_latitude;
        result.longitude = gps_longitude;
      }
      return result;
    }
    // Stamping before the query means calls made while it runs get the previous cache instead of
    // starting queries of their own.
    gps_last_query_ms = now;
  }

  // The agent's own HTTP API; the query runs outside the lock.
  const std::string url = "http://" + web_service_bind_address + ":" +
                          std::to_string(web_server_port) + "/gps/get";
  int status = -1;
  // status stays -1 unless httpGetJson sets it, so a failed request falls into the error branch.
  const std::string body = httpGetJson(url, 2, &status);
  if (status == 200) {
    // Parsing without exceptions turns bad JSON into a discarded value instead of a throw.
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
      ovra::OvraLogEntry().warn() << "Unable to parse GPS JSON: " << body;
    } else if (reply.is_object() && reply.contains("gps_longitude") &&
               reply.contains("gps_latitude") && reply["gps_longitude"].is_number() &&
               reply["gps_latitude"].is_number()) {
      result.valid = true;
      result.longitude = clampToFloat(reply["gps_longitude"].get<double>());
      result.latitude = clampToFloat(reply["gps_latitude"].get<double>());
    } else {
      ovra::OvraLogEntry().info() << "GPS has not yet been set on webservice: " << body;
    }
  } else {
    ovra::OvraLogEntry().warn() << "Error retreiving GPS value from webservice (error code "
                                << status << ") " << url;
  }

  // Any failure stores kGpsNotSet in both fields, so calls within the next second answer invalid
  // rather than giving an older position.
  std::lock_guard<std::mutex> guard(gpsMutex());
  gps_latitude = result.valid ? result.latitude : kGpsNotSet;
  gps_longitude = result.valid ? result.longitude : kGpsNotSet;
  return result;
}

bool DaemonConfig::validateStorage() {
  // Only the strings are compared; two spellings of the same folder pass.
  if (store_plates_location == store_video_location) {
    ovra::OvraLogEntry().warn() << "Image / Video storage is invalid.  You must use separate "
                                   "folders for images and video files.";
    return false;
  }
  return true;
}

bool DaemonConfig::isCloudAddress() {
  // Writing to the second tube makes the address count as non-cloud, whatever it points at.
  return !upload_write_second_tube && isCloudUrl(upload_address);
}
