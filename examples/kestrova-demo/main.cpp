// kestrova-demo --workdir <dir>
// The main job end to end: analyses a short video of passing cars with the video
// analysis library and prints the plate groups it found and where its database and
// CSV files are.
//
// The sample video <dir>/sample-plates.mp4 is generated once (plates drawn with the test
// plate helper, coded as H.264); later runs reuse it, opened without following a link
// (the folder may be one others write: a link at its name is replaced by a new sample,
// never read through). The outputs go beside it:
// sample-plates.sqlite, sample-plates-plate.csv and sample-plates-group.csv. The engine's files come from the install tree beside
// the executable: <config folder>/kestrova.conf and <share folder>/runtime_data.
// Its output is its own: the analysis library's progress lines and the log's
// information lines are left out (warnings, errors and the library's errors stay).
// Exit status 0 when every plate of the sample came out as exactly one group; 1 with the
// reason on standard error when the analysis was not complete (the sample refused or
// unreadable partway) or the groups differ.
#include <ovravideo/ovra_video.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_testing/plate_video.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"

namespace {

int usage(const char* name) {
  std::fprintf(stderr, "usage: %s --workdir <dir>\n", name);
  return 1;
}

// 6.4 seconds of 960x540 at 25 frames per second: three cars pass, one at a time or
// overlapping, and the picture is empty again for the last second.
kestrova_testing::PlateVideo sampleScene() {
  kestrova_testing::PlateVideo v;
  v.size = cv::Size(960, 540);
  v.fps = 25;
  v.frames = 160;
  v.plates = {
      {"KST4821", 12, 65, {40, 330}, {10, -2}, 40, 2},
      {"7OVR450", 50, 109, {600, 60}, {-8, 3}, 44, 3},
      {"B8S5Z2", 90, 134, {120, 420}, {12, -1}, 34, 2},
  };
  return v;
}

// The demo's own lines; standard output itself is the analysis library's (left out).
std::FILE* out = stdout;

// Writes the sample once; a half-written file never takes the final name. Only a regular
// file under the name is reused: anything else there (a link) is replaced.
bool ensureSample(const std::string& path, const kestrova_testing::PlateVideo& scene) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular) {
    std::fprintf(out, "sample video: %s (reused)\n", path.c_str());
    return true;
  }
  std::string error;
  if (!kestrova_testing::writePlateVideo(path, scene, &error)) {
    std::fprintf(stderr, "cannot write the sample video %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  std::fprintf(out, "sample video: %s (written, %d plates drawn)\n", path.c_str(),
               static_cast<int>(scene.plates.size()));
  return true;
}

// The sample as the analysis reads it: the file opened here without following a link
// (and without waiting on a pipe), named in a private folder by a link to this process's
// descriptor, so what is read is the file checked here whatever the name points at later.
class OpenedSample {
public:
  explicit OpenedSample(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      why_ = fd_ < 0 && errno == ELOOP ? "is a symbolic link" : fd_ < 0 ? std::strerror(errno) : "is not a regular file";
      return;
    }
    std::string folder = std::filesystem::temp_directory_path(ec_).string() + "/kestrova-demo-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      why_ = std::string("no private folder: ") + std::strerror(errno);
      return;
    }
    folder_ = folder;
    name_ = folder_ + "/" + std::filesystem::path(path).filename().string();
    if (::symlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), name_.c_str()) != 0) {
      why_ = std::string("no private name: ") + std::strerror(errno);
      name_.clear();
    }
  }
  ~OpenedSample() {
    if (!name_.empty()) ::unlink(name_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedSample(const OpenedSample&) = delete;
  OpenedSample& operator=(const OpenedSample&) = delete;

  // The name to read it by, "" when it could not be opened (why() says why).
  const std::string& name() const { return name_; }
  const std::string& why() const { return why_; }

private:
  int fd_ = -1;
  std::error_code ec_;
  std::string folder_, name_, why_;
};

struct Group {
  std::string plate;
  int reads = 0;
  long long frame_start = 0;
  long long frame_end = 0;
  double start_s = 0;
  double end_s = 0;
  double confidence = 0;
};

std::vector<Group> readGroups(const std::string& db_path) {
  std::vector<Group> groups;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return groups;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT plate_number, plate_count, frame_start, frame_end, video_time_start_s, "
                         "video_time_end_s, confidence FROM plate_group ORDER BY frame_start, id",
                         -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      Group g;
      const unsigned char* text = sqlite3_column_text(s, 0);
      g.plate = text ? reinterpret_cast<const char*>(text) : "";
      g.reads = sqlite3_column_int(s, 1);
      g.frame_start = sqlite3_column_int64(s, 2);
      g.frame_end = sqlite3_column_int64(s, 3);
      g.start_s = sqlite3_column_double(s, 4);
      g.end_s = sqlite3_column_double(s, 5);
      g.confidence = sqlite3_column_double(s, 6);
      groups.push_back(g);
    }
  } else {
    std::fprintf(stderr, "cannot read the plate groups: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return groups;
}

}  // namespace

int main(int argc, char** argv) {
  std::string workdir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc) workdir = argv[++i];
    else return usage(argv[0]);
  }
  if (workdir.empty()) return usage(argv[0]);
  // The library's own progress lines go to standard output: this program's lines go to
  // the stream standard output was, the library's nowhere.
  const int own = ::dup(STDOUT_FILENO);
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own >= 0 && nowhere >= 0 && ::dup2(nowhere, STDOUT_FILENO) >= 0) out = ::fdopen(own, "w");
  if (out == nullptr) out = stdout;
  if (nowhere >= 0) ::close(nowhere);
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_WARN);
  // A size limit on its files is a failed write, named as a full disk's is.
  ovrasupport::failWritesBeyondFileSizeLimit();
  std::error_code ec;
  std::filesystem::create_directories(workdir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", workdir.c_str(), ec.message().c_str());
    return 1;
  }
  const kestrova_testing::PlateVideo scene = sampleScene();
  const std::string sample = std::filesystem::absolute(workdir).string() + "/sample-plates.mp4";
  if (!ensureSample(sample, scene)) return 1;

  const OpenedSample opened(sample);
  if (opened.name().empty()) {
    std::fprintf(stderr, "cannot read the sample video %s: %s\n", sample.c_str(), opened.why().c_str());
    return 1;
  }
  using ovrasupport::InstallFolder;
  ovra::OvraVideo video(opened.name(), "us", ovrasupport::install_folder(InstallFolder::Config) + "/kestrova.conf",
                        ovrasupport::install_folder(InstallFolder::Share) + "/runtime_data");
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  if (!video.setOutputDir(std::filesystem::absolute(workdir).string())) {
    std::fprintf(stderr, "cannot write into %s\n", workdir.c_str());
    return 1;
  }
  video.setNumThreads(threads);
  video.setTopN(3);
  std::fprintf(out, "analysing %lld frames with %d threads\n", static_cast<long long>(video.getFrameCount()), threads);
  std::fflush(out);

  const auto t0 = std::chrono::steady_clock::now();
  video.start_async();
  int shown = -1;
  for (double percent = 0; (percent = video.getPercentComplete()) < 100.0;) {
    if (static_cast<int>(percent) / 20 != shown) {
      shown = static_cast<int>(percent) / 20;
      std::fprintf(out, "  %3.0f%%\n", percent);
      std::fflush(out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  video.cancel();   // the run is over: this only joins its thread
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string error = video.getError();
  if (!error.empty()) {
    // A run cut short is no result: its database holds only what was read before the reason.
    std::fflush(out);
    std::fprintf(stderr, "analysis of %s not complete after %.1f s (%lld of %lld frames): %s\n", sample.c_str(),
                 seconds, static_cast<long long>(video.getFramesCompleted()),
                 static_cast<long long>(video.getFrameCount()), error.c_str());
    return 1;
  }
  std::fprintf(out, "  100%% in %.1f s\n", seconds);

  const std::vector<Group> groups = readGroups(video.getSqliteFilename());
  std::fprintf(out, "\n%zu plate groups:\n", groups.size());
  std::fprintf(out, "  %-9s %5s  %-11s %-15s %s\n", "plate", "reads", "frames", "seconds", "confidence");
  std::map<std::string, int> found;
  for (const Group& g : groups) {
    char frames[32], times[32];
    std::snprintf(frames, sizeof frames, "%lld-%lld", g.frame_start, g.frame_end);
    std::snprintf(times, sizeof times, "%.2f-%.2f", g.start_s, g.end_s);
    std::fprintf(out, "  %-9s %5d  %-11s %-15s %.1f\n", g.plate.c_str(), g.reads, frames, times, g.confidence);
    ++found[g.plate];
  }
  std::fprintf(out, "\ndatabase:   %s\n", video.getSqliteFilename().c_str());
  std::fprintf(out, "plate CSV:  %s\n", video.getPlateCsvFilename().c_str());
  std::fprintf(out, "group CSV:  %s\n", video.getGroupCsvFilename().c_str());

  bool exact = groups.size() == scene.plates.size();
  for (const auto& p : scene.plates) exact = exact && found[p.text] == 1;
  if (!exact) std::fprintf(stderr, "the groups found differ from the %zu plates drawn\n", scene.plates.size());
  return exact ? 0 : 1;
}
