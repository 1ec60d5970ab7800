// Camera files: one ini file per camera in the "stream.d" folder of the configuration
// folder, keys before any section header.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

// A GPS position; both coordinates are 0 when it is not valid.
struct GpsPosition {
  bool valid = false;
  float latitude = 0.0f;
  float longitude = 0.0f;
};

// Marks a stored GPS coordinate as not set (the float with bits 0xc7f151c3).
constexpr float kGpsNotSet = -123555.52f;

// Camera files hold the stream URL with its password: owner and group only.
constexpr unsigned kStreamFileMode = 0660;

class StreamConfig {
public:
  // A new camera with a random seven-character name, not yet on disk. Its path is in the
  // "stream.d" folder of $KESTROVA_CONFIG_DIR when set, else of the install tree's
  // configuration folder.
  StreamConfig();
  // Loads `fileName` (a file name with its ending, or a camera name without one, which
  // gets ".conf") from `streamDir`; when "<name>.conf" is missing but the camera's file
  // ends in another letter case ("Gate.CONF"), that file is the path. Never fails: an unreadable file or one without
  // `stream` gives an empty `stream`.
  StreamConfig(const std::string& streamDir, const std::string& fileName);
  StreamConfig(const StreamConfig&) = default;
  StreamConfig& operator=(const StreamConfig&) = default;
  virtual ~StreamConfig() = default;

  // Rewrites the camera file at `path` (temporary file and rename, mode 0660 less the umask)
  // with the keys stream, camera_id, detection_mask_image, prewarp, gstreamer_format and,
  // for a valid position, gps_latitude and gps_longitude. A negative camera_id is first
  // derived from the name when `stream` is set. Values holding a line break are refused.
  // False, with a line on standard output, when the file was not written; `why` then
  // receives the reason for a person (the system's error text).
  bool save(std::string* why = nullptr);
  // The file's content as save() writes it (deriving camera_id as it does); false, with
  // the same line, when a value holds a line break. For a save made together with other
  // files (StagedFileWrite, mode kStreamFileMode).
  bool fileText(std::string& text);
  // True when the file existed and was deleted (in the folder as the readers open it).
  bool removeFile();

  // Percent-encodes the password of "scheme://user:password@host...", leaving
  // everything else, and URLs without a password or already encoded, unchanged.
  static std::string escapeStreamUrlPassword(const std::string& url);

  std::string path;
  std::string name;
  std::string stream;
  int camera_id = -1;
  std::string detection_mask_image;
  std::string prewarp;
  std::string gstreamer_format;
  GpsPosition gps;
  // The camera file's status as it was read: who may have written detection_mask_image.
  struct stat file_status {};
};

// Every member of the group may fill stream.d, and every program that loads the
// configuration reads it: a folder holding more than kMaxCameraFiles camera files, or more
// than kMaxStreamFolderEntries entries of any kind, is not read (its files are said to be
// too many, naming the bound). A camera file larger than kMaxCameraFileBytes is refused
// like a link in its place.
constexpr size_t kMaxCameraFiles = 1000;
constexpr size_t kMaxStreamFolderEntries = 20000;
constexpr size_t kMaxCameraFileBytes = 64u << 10;

// The camera files of a stream.d folder as listCameraFiles found them.
struct CameraFiles {
  // Sorted by their bytes; none when the folder is missing or could not be listed. Beyond
  // kMaxCameraFiles they are those found among the entries looked at (for a push to
  // remove: all of them when `listedAll`), and none is to be read.
  std::vector<std::string> names;
  bool listedAll = false;   // the folder was listed to its end
  // Why the folder was not read whole: a symbolic link in its place (which a member may
  // have made), another kind of file than a folder, a folder that cannot be opened
  // (`error`), or one beyond the bounds. A missing folder is nothing wrong.
  enum class Problem { None, Missing, Link, NotFolder, Unreadable, TooManyFiles, TooManyEntries };
  Problem problem = Problem::None;
  int error = 0;
  bool whole() const { return problem == Problem::None || problem == Problem::Missing; }
  // What is wrong with the folder `folder` and what to do, for a person ("" when whole):
  // "<folder> is a link, not a folder: ...".
  std::string said(const std::string& folder) const;
};

// The camera files in `folder` (names ending ".conf" in any letter case, regular files or
// symbolic links, whatever a link names: it is never followed here, and readers refuse
// it). The folder is opened as openSharedFolder opens it: a link a member put in its
// place is refused, never followed nor waited on.
CameraFiles listCameraFiles(const std::string& folder);
// The same in the open folder `folderFd`.
CameraFiles listCameraFiles(int folderFd);

// The file of the camera `cameraName` in `streamDir`: "<name>.conf", else "<name>" with
// ".conf" in any letter case; "" when there is none.
std::string findCameraFile(const std::string& streamDir, const std::string& cameraName);

// The id derived from a camera name: |h| of the 33-multiplier string hash over the
// name's signed bytes, starting at 5381, in wrapping 32-bit arithmetic.
int cameraIdFromName(const std::string& name);

// `length` characters from "0-9a-z". Within one process a result never repeats while
// the space of that length allows it.
std::string randomString(int length);
