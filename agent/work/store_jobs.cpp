// The agent's plate store and the volumes of its stores as jobs.
#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <ringvault/ringvault.h>

#include "agent/work/jobs.h"
#include "job_functions.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/service_account.h"

namespace agentwork {

namespace {
constexpr int kStoreMs = 30000;
constexpr int kVolumeMs = 15000;
constexpr size_t kMaxMetaBytes = 1u << 20;
// A look at a store's folder: a hung mount on its way answers nothing within it.
constexpr int kSightMs = 10000;
// Each look at a store or its volume runs on a thread of its own, waited for that much
// longer than its job (done here, a hung mount would hold the caller for as long as it
// hangs; in the helper the job is bounded already, and the same wait is its ceiling).
constexpr int kGraceMs = 5000;
}  // namespace

Fields storedPlateJob(const Fields& request) {
  long long maxSizeGb = 0;
  if (request.size() != 3 || !fieldNumber(request[1], 0, 1LL << 30, maxSizeGb)) return {};
  // Opened for reading only: nothing of the store is created, evicted or resized.
  // A store that cannot be read (its index damaged or refused, the plate's file not the
  // one its row records) throws, and the job says why: never "not stored".
  RingVault store(request[0], static_cast<int>(maxSizeGb), true);
  std::vector<unsigned char> picture;
  std::string meta;
  bool found = false;
  try {
    found = store.read_blob(request[2], picture) && store.read_meta(request[2], meta);
  } catch (const RingVault::ReadError& e) {
    throw std::runtime_error(std::string("the plate store could not be read: ") + e.what());
  }
  if (found && meta.size() > kMaxMetaBytes) throw std::runtime_error("the plate's details are larger than are read");
  if (!found && !store.is_open()) return {"0", "0", "", ""};
  return {"1", found ? "1" : "0", found ? std::string(picture.begin(), picture.end()) : "", found ? meta : ""};
}

StoredPlate readStoredPlate(const std::string& location, int maxSizeGb, const std::string& key) {
  StoredPlate plate;
  struct Read {
    bool ran = false;
    Fields reply;
    std::string why;
  };
  auto read = std::make_shared<Read>();
  if (!waitWithin("plate", kStoreMs + kGraceMs,
                  [read, location, maxSizeGb, key] {
                    read->ran = run("plate", &storedPlateJob, {location, std::to_string(maxSizeGb), key},
                                    read->reply, kStoreMs, RingVault::kMaxBlobBytes + kMaxMetaBytes, read->why);
                  },
                  plate.failure)) {
    plate.failure = "the plate store gave " + plate.failure;
    return plate;
  }
  if (!read->ran) {
    plate.failure = read->why;
    return plate;
  }
  const Fields& reply = read->reply;
  // The flags as the job sets them together: found only in a store it opened, and a
  // picture or metadata only with a plate found.
  const bool whole = reply.size() == 4 && (reply[0] == "0" || reply[0] == "1") && (reply[1] == "0" || reply[1] == "1") &&
                     reply[2].size() <= RingVault::kMaxBlobBytes && reply[3].size() <= kMaxMetaBytes &&
                     (reply[1] == "0" || reply[0] == "1") && (reply[1] == "1" || (reply[2].empty() && reply[3].empty()));
  if (!whole) {
    plate.failure = "the store's reply is not one";
    return plate;
  }
  plate.opened = reply[0] == "1";
  plate.found = reply[1] == "1";
  plate.picture.assign(reply[2].begin(), reply[2].end());
  plate.meta = reply[3];
  return plate;
}

Fields volumeCapacityJob(const Fields& request) {
  if (request.size() != 1 || request[0].empty()) return {"0"};
  namespace fs = std::filesystem;
  fs::path folder = fs::path(request[0]).lexically_normal();
  std::error_code error;
  while (!fs::is_directory(folder, error)) {
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {"0"};
    folder = parent;
  }
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return {"0"};
  return {std::to_string(static_cast<unsigned long long>(volume.f_blocks) * volume.f_frsize)};
}

std::optional<uint64_t> volumeCapacity(const std::string& folder, std::string* why) {
  struct Read {
    bool ran = false;
    Fields reply;
    std::string why;
  };
  auto read = std::make_shared<Read>();
  std::string waited;
  if (!waitWithin("volume", kVolumeMs + kGraceMs,
                  [read, folder] { read->ran = run("volume", &volumeCapacityJob, {folder}, read->reply, kVolumeMs, 64, read->why); },
                  waited)) {
    if (why != nullptr) *why = "the volume of " + ovrasupport::withoutControlCharacters(folder) + " gave " + waited;
    return std::nullopt;
  }
  if (!read->ran) {
    if (why != nullptr) *why = read->why;
    return std::nullopt;
  }
  long long bytes = 0;
  // No volume has no bytes: 0 is one that could not be read.
  if (read->reply.size() != 1 || !fieldNumber(read->reply[0], 0, INT64_MAX, bytes) || bytes == 0) {
    if (why != nullptr) *why = "the volume of " + ovrasupport::withoutControlCharacters(folder) + " cannot be read";
    return std::nullopt;
  }
  return static_cast<uint64_t>(bytes);
}

Fields storeSightJob(const Fields& request) {
  if (request.size() != 1) return {};
  // Done here as root (no service account to hand it to), a link a member may have made
  // is not followed: the folder's name alone says.
  const bool followLinks = !ovrasystem::runningAsRoot();
  return {std::to_string(static_cast<int>(DaemonConfig::storeSight(request[0], followLinks)))};
}

bool storeSight(const std::string& folder, DaemonConfig::StoreSight& sight) {
  auto reply = std::make_shared<Fields>();
  std::string why;
  long long value = 0;
  if (!waitWithin("store-sight", kSightMs + kGraceMs,
                  [reply, folder] {
                    std::string failed;
                    if (!run("store-sight", &storeSightJob, {folder}, *reply, kSightMs, 64, failed)) reply->clear();
                  },
                  why) ||
      reply->size() != 1 || !fieldNumber((*reply)[0], 0, 2, value)) {
    return false;
  }
  sight = static_cast<DaemonConfig::StoreSight>(value);
  return true;
}

}  // namespace agentwork
