#include "agent/config/stream_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include <curl/curl.h>

#include "agent/config/atomic_file.h"
#include "agent/config/ini_lookup.h"
#include "agent/config/ovrad_conf.h"
#include "agent/config/safe_names.h"
#include "ini_text.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasupport/terminal_text.h"
#include "ovralog/ovralog.h"

namespace {

// Shortest text that reads back as the same float, "." as decimal point in any locale.
std::string floatText(float v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

StreamConfig::StreamConfig() {
  name = randomString(7);
  const char* env = std::getenv("KESTROVA_CONFIG_DIR");
  const std::string configDir =
      env != nullptr ? std::string(env)
                     : ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  path = configDir + "/" + "stream.d" + "/" + name + ".conf";
}

StreamConfig::StreamConfig(const std::string& streamDir, const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  name = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  path = streamDir + "/" + fileName;
  if (dot == std::string::npos) path += ".conf";
  // Callers name a listed camera by its name + ".conf"; its file may end in another
  // letter case ("Gate.CONF"), which is the one to read, save and remove.
  if (dot == std::string::npos || fileName.compare(dot, std::string::npos, ".conf") == 0) {
    // Looked at in the folder as the readers open it: a link a member put in place of
    // stream.d is neither followed nor waited on (a stat of the path would do both).
    const int folder = ovrasupport::openSharedFolder(streamDir);
    struct stat st {};
    const bool exists =
        folder >= 0 && ::fstatat(folder, ovrasupport::lastNameOfPath(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (folder >= 0 && !exists) {
      const std::string existing = findCameraFile(streamDir, name);
      if (!existing.empty()) path = streamDir + "/" + existing;
    }
    if (folder >= 0) ::close(folder);
  }

  CSimpleIniA ini(false, false, false);   // bytes as they are, last value wins, one line
  std::string text, why;
  if (!readIniFileText(path, text, why, &file_status, kMaxCameraFileBytes)) {
    // A member may put a link or a pipe in stream.d: the camera is left out, saying why.
    ovra::OvraLogEntry().warn() << ovrasupport::terminal_text(why);
    return;
  }
  ini.LoadData(text);
  if (!iniHasValue(ini, "", "stream")) return;

  stream = escapeStreamUrlPassword(getIniString(&ini, "", "stream", ""));
  camera_id = getIniInt(&ini, "", "camera_id", -1);
  if (camera_id < 0) camera_id = cameraIdFromName(name);
  prewarp = getIniString(&ini, "", "prewarp", "");
  detection_mask_image = getIniString(&ini, "", "detection_mask_image", "");
  gstreamer_format = getIniString(&ini, "", "gstreamer_format", "");
  const float lat = getIniFloat(&ini, "", "gps_latitude", kGpsNotSet);
  const float lon = getIniFloat(&ini, "", "gps_longitude", kGpsNotSet);
  if (lat != kGpsNotSet && lon != kGpsNotSet) {
    gps.valid = true;
    gps.latitude = lat;
    gps.longitude = lon;
  }
}

bool StreamConfig::fileText(std::string& text) {
  text.clear();
  for (const std::string* v : {&stream, &detection_mask_image, &prewarp, &gstreamer_format}) {
    if (!isSafeIniValue(*v)) {
      std::cout << "Error saving stream config: " << path
                << " (a value holds a line break)" << std::endl;
      // Also where the person looks: a daemon's standard output is not its log.
      ovra::OvraLogEntry().warn() << "Error saving stream config: " << ovrasupport::terminal_text(path)
                                  << " (a value holds a line break)";
      return false;
    }
  }
  if (camera_id < 0 && !stream.empty()) camera_id = cameraIdFromName(name);

  auto line = [&text](const char* key, const std::string& value) {
    text += key;
    text += " = ";
    text += value;
    text += "\r\n";
  };
  if (!stream.empty()) line("stream", stream);
  // Id 0 is a loaded id like any other: left out, the next load would derive another.
  if (camera_id >= 0) line("camera_id", std::to_string(camera_id));
  if (!detection_mask_image.empty()) line("detection_mask_image", detection_mask_image);
  if (!prewarp.empty()) line("prewarp", prewarp);
  if (!gstreamer_format.empty()) line("gstreamer_format", gstreamer_format);
  // Positions set through the link daemon would otherwise be lost on every re-save.
  if (gps.valid) {
    line("gps_latitude", floatText(gps.latitude));
    line("gps_longitude", floatText(gps.longitude));
  }
  return true;
}

bool StreamConfig::save(std::string* why) {
  std::string text;
  if (!fileText(text)) {
    if (why) *why = "a value holds a line break";
    return false;
  }
  // The stream URL carries the camera's password: owner and group only.
  const AtomicWriteResult r = writeFileAtomically(path, text, kStreamFileMode);
  if (!r.ok) {
    if (why) *why = std::strerror(r.error);
    if (r.step == "write" || r.step == "sync") {
      std::cout << "Error saving stream config: " << path << " (-1)" << std::endl;
    } else {
      std::cout << "Error saving stream config: " << path << " (-3)" << std::endl;
      std::cout << "Detailed errno: " << r.error << std::endl;
    }
    // Also where the person looks: a daemon's standard output is not its log.
    ovra::OvraLogEntry().warn() << "Error saving stream config: " << ovrasupport::terminal_text(path) << " ("
                                << r.step << ": " << std::strerror(r.error) << ")";
    return false;
  }
  return true;
}

bool StreamConfig::removeFile() {
  // Relative to the folder as the readers open it: a member's link in place of stream.d
  // leads nowhere.
  return ovrasupport::removeSharedFile(path) == 0;
}

std::string StreamConfig::escapeStreamUrlPassword(const std::string& url) {
  const size_t at = url.rfind('@');
  if (at == std::string::npos) return url;
  const size_t schemeColon = url.find(':');
  if (schemeColon == std::string::npos) return url;
  const size_t sep = url.find(':', schemeColon + 1);
  if (sep == std::string::npos || sep >= at) return url;
  const std::string password = url.substr(sep + 1, at - sep - 1);
  if (password.find('%') != std::string::npos &&
      password.find_first_of("@:") == std::string::npos) {
    return url;   // already encoded
  }
  if (password.empty()) return url;   // nothing to encode

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return url;
  char* encoded = curl_easy_escape(curl, password.data(), static_cast<int>(password.size()));
  std::string result = url;
  if (encoded != nullptr) {
    result = url.substr(0, sep + 1) + encoded + url.substr(at);
    curl_free(encoded);
  }
  curl_easy_cleanup(curl);
  return result;
}

CameraFiles listCameraFiles(const std::string& folder) {
  const int fd = ovrasupport::openSharedFolder(folder);
  if (fd < 0) {
    CameraFiles none;
    none.error = errno;
    none.problem = errno == ENOENT ? CameraFiles::Problem::Missing
                   : errno == ELOOP ? CameraFiles::Problem::Link
                   : errno == ENOTDIR ? CameraFiles::Problem::NotFolder
                                      : CameraFiles::Problem::Unreadable;
    return none;
  }
  CameraFiles out = listCameraFiles(fd);
  ::close(fd);
  return out;
}

CameraFiles listCameraFiles(int folderFd) {
  CameraFiles out;
  bool more = false;
  const std::vector<std::string> entries = ovrasupport::listSharedFolder(folderFd, kMaxStreamFolderEntries, &more);
  out.listedAll = !more;
  for (const std::string& file : entries) {
    struct stat st {};
    // The entry itself, never what a link names: a stat through a member's link would
    // tell whether a path root may see exists, or wait on a file system that hangs. A
    // link, a named pipe or a device stays listed, so that its readers refuse it by name
    // (never silently) and a push removes it; only a folder is no camera file.
    if (ovrasupport::hasEndingInsensitive(file, ".conf") &&
        ::fstatat(folderFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      out.names.push_back(file);
    }
  }
  // More camera files than the agent reads is the fault said, also where the listing
  // stopped short of the folder's end (it found them among the entries it looked at).
  if (out.names.size() > kMaxCameraFiles) {
    out.problem = CameraFiles::Problem::TooManyFiles;
  } else if (more) {
    out.problem = CameraFiles::Problem::TooManyEntries;
    out.names.clear();
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::string CameraFiles::said(const std::string& folder) const {
  const std::string shown = ovrasupport::terminal_text(folder);
  // The install makes the folder so (kestrova.tmpfiles.conf): only its group may write it.
  const std::string remake = "as root: rm " + shown + " && install -d -m 2770 -o kestrova -g kestrova " + shown;
  switch (problem) {
    case Problem::None:
    case Problem::Missing:
      return "";
    case Problem::Link:
      return shown + " is a link, not a folder: the agent reads no camera file through a link, which any member of "
                     "the group may have put in place of the folder. An administrator removes the link and makes the "
                     "folder again (" + remake + "), then puts the camera files back into it.";
    case Problem::NotFolder:
      return shown + " is not a folder: the agent reads its camera files from a folder of that name. An "
                     "administrator removes it and makes the folder again (" + remake + ").";
    case Problem::Unreadable:
      return shown + " cannot be read (" + std::strerror(error) +
             "): the agent reads its camera files from it. An administrator gives it back to the group (as root: "
             "chgrp kestrova " + shown + " && chmod 2770 " + shown + ").";
    case Problem::TooManyFiles:
      return shown + " holds more than " + std::to_string(kMaxCameraFiles) +
             " camera files, the most the agent reads: none of them is read. Remove the files of cameras that are "
             "not in use.";
    case Problem::TooManyEntries:
      return shown + " holds more than " + std::to_string(kMaxStreamFolderEntries) +
             " entries, the most looked at for camera files: none of them is read. Remove what is not a camera "
             "file from it.";
  }
  return "";
}

std::string findCameraFile(const std::string& streamDir, const std::string& cameraName) {
  std::string found;
  const CameraFiles files = listCameraFiles(streamDir);
  if (!files.whole()) return found;
  for (const std::string& file : files.names) {
    if (file.size() != cameraName.size() + 5 || file.compare(0, cameraName.size(), cameraName) != 0) {
      continue;
    }
    if (file.compare(cameraName.size(), 5, ".conf") == 0) return file;
    if (found.empty()) found = file;
  }
  return found;
}

int cameraIdFromName(const std::string& name) {
  // Unsigned arithmetic wraps without undefined behaviour; the bytes count as signed.
  uint32_t h = 5381;
  for (char c : name) {
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  const int64_t signedHash = static_cast<int32_t>(h);
  const int64_t magnitude = signedHash < 0 ? -signedHash : signedHash;
  // The one hash without a positive counterpart (-2^31) stays as it is.
  return static_cast<int32_t>(static_cast<uint32_t>(magnitude));
}

std::string randomString(int length) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  static auto* issued = new std::set<std::string>();
  if (length <= 0) return std::string();

  std::lock_guard<std::mutex> guard(mutex);
  std::uniform_int_distribution<int> pick(0, 35);
  std::string s;
  // New names do not repeat: a repeat would make two new cameras share one file. Short
  // lengths can run out of names; then a repeat is accepted after a bounded search.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    s.clear();
    for (int i = 0; i < length; ++i) s += kAlphabet[pick(generator)];
    if (issued->insert(s).second) break;
  }
  return s;
}
