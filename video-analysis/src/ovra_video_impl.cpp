#include "ovra_video_impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <opencv2/core.hpp>

#include <ovrasupport/atomic_file.h>
#include <ovrasupport/config_base.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/video_file_reader.h>
#include <ovrastream/video_rate.h>

#include "console.h"

namespace ovra {

namespace {

// More frames than any real file holds (over 10 years at 1000 frames a second).
constexpr double kMaxFrameCount = 1e12;

// Openings kept from the frame count to the analysis, at most this many in a process: a
// program that makes many analyses before it starts them holds no demuxing process and
// decoder threads for each (the others open their file again when they start).
constexpr int kKeptOpenings = 8;

std::atomic<int>& kept_openings() {
  static std::atomic<int> kept{0};
  return kept;
}

}  // namespace

std::mutex& progress_mutex() {
  static std::mutex mutex;
  return mutex;
}

OvraVideoImpl::OvraVideoImpl(const std::string& video_file, const std::string& country_,
                             const std::string& config_file_, const std::string& runtime_dir_) {
  set_defaults(country_, config_file_, runtime_dir_);
  video_path = video_file;
  image_mode = false;
  setOutputDir(ovrasupport::get_directory_from_path(video_path));
  valid = count_frames();
}

OvraVideoImpl::OvraVideoImpl(const std::vector<std::string>& images, const std::string& country_,
                             const std::string& config_file_, const std::string& runtime_dir_) {
  set_defaults(country_, config_file_, runtime_dir_);
  image_mode = true;
  video_path = "";
  image_files = images;
  frame_count = static_cast<int64_t>(image_files.size());
  fps = 1;
  setOutputDir(image_files.empty() ? std::string() : ovrasupport::get_directory_from_path(image_files[0]));
  valid = true;
}

OvraVideoImpl::~OvraVideoImpl() { take_opened(); }

std::unique_ptr<VideoFileReader> OvraVideoImpl::take_opened() {
  if (opened_) kept_openings().fetch_sub(1);
  return std::move(opened_);
}

void OvraVideoImpl::set_defaults(const std::string& country_, const std::string& config_file_,
                                 const std::string& runtime_dir_) {
  num_threads = 1;
  pattern = "";
  country = country_;
  config_file = config_file_;
  runtime_dir = runtime_dir_;
  top_n = 10;
  save_frames = false;
  use_motion = true;
  frames_completed = 0;
  started = false;
  finished = false;
  cancelled = false;
  paused = false;
  debug = false;
}

bool OvraVideoImpl::count_frames() {
  try {
    // Opened as the analysis reads, which goes on with this opening when the container
    // tells the count.
    auto opened = std::make_unique<VideoFileReader>();
    VideoFileReader& reader = *opened;
    if (!reader.open(video_path)) {
      console_err(reader.error() + ": " + video_path);
      fail(reader.error());
      return false;
    }
    // Streams without an index (raw MJPEG) report a count far outside int64_t; such a
    // count is none, and the frames are counted by reading them.
    const double reported = reader.frame_count();
    frame_count = std::isfinite(reported) && reported >= 1.0 && reported < kMaxFrameCount
                      ? static_cast<int64_t>(reported)
                      : 0;
    ConsoleLine() << "frame count " << frame_count;
    if (frame_count < 1) {
      frame_count = 0;
      ConsoleLine() << "Determining video length iteratively " << video_path;
      // Counted as the analysis reads them: the reader passes over damaged pictures alike.
      while (reader.grab()) ++frame_count;
      if (!reader.error().empty()) {
        console_err(reader.error() + ": " + video_path);
        fail(reader.error());
        return false;
      }
    }
    ConsoleLine() << "Video is " << frame_count << " total frames";
    const double rate = reader.fps();
    // NaN compares false: -1 as well. A rate that is a time base counts as the raw one.
    fps = rate > 0 ? static_cast<int>(usable_video_rate(rate)) : -1;
    // Read to its end by the count, or too many kept: the analysis opens it anew.
    if (!reader.ended()) {
      if (kept_openings().fetch_add(1) < kKeptOpenings) {
        opened_ = std::move(opened);
      } else {
        kept_openings().fetch_sub(1);
      }
    }
    return true;
  } catch (const std::exception& e) {
    fail(std::string("The video cannot be read: ") + e.what());
    return false;
  }
}

void OvraVideoImpl::fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(error_mutex);
  if (error_.empty()) error_ = reason.empty() ? std::string("Video analysis failed") : reason;
}

std::string OvraVideoImpl::error() const {
  std::lock_guard<std::mutex> lock(error_mutex);
  return error_;
}

bool OvraVideoImpl::setOutputDir(const std::string& folder) {
  // The argument names a folder, whether or not it ends with a separator; no folder
  // at all is the current one.
  std::string dir = folder.empty() ? std::string("./") : folder;
  if (dir.back() != '/') dir += '/';
  if (!ovrasupport::DirectoryExists(dir.c_str()) && !ovrasupport::makePath(dir.c_str(), 0755)) return false;
  const std::string d = ovrasupport::get_directory_from_path(dir);
  const std::string base = image_mode ? std::to_string(image_files.size()) + "-image-batch"
                                      : ovrasupport::get_filename_from_path(video_path);
  const std::string stem = ovrasupport::filenameWithoutExtension(base);
  sqlite_path = d + stem + ".sqlite";
  plate_csv_path = d + stem + "-plate.csv";
  group_csv_path = d + stem + "-group.csv";
  frames_dir = d + "frames-" + stem + "/";
  // Frames saved from now on go to the new folder, so it has to exist.
  if (save_frames && !ovrasupport::DirectoryExists(frames_dir.c_str()))
    ovrasupport::makePath(frames_dir.c_str(), 0755);
  return true;
}

void OvraVideoImpl::setSaveFrames(bool save) {
  save_frames = save;
  if (save && !ovrasupport::DirectoryExists(frames_dir.c_str())) ovrasupport::makePath(frames_dir.c_str(), 0755);
}

void OvraVideoImpl::refuse_second_start() {
  fail("Analysis cancelled: a second start");
  cancelled = true;
  finished = true;
}

bool OvraVideoImpl::start() {
  if (started.exchange(true)) {
    refuse_second_start();
    return false;
  }
  const int64_t t0 = ovrasupport::getEpochTimeMs();
  if (valid) {
    db.setDebug(debug);
    db.open(sqlite_path);
    if (db.isOpen() && db.create_tables()) {
      // The database starts anew: CSV files of an earlier run would read as this run's (only
      // files go: a folder under such a name is not the run's to remove).
      ::unlink(group_csv_path.c_str());
      ::unlink(plate_csv_path.c_str());
      run();
      if (cancelled) fail("Analysis cancelled");
      if (error().empty()) {
        const int64_t t1 = ovrasupport::getEpochTimeMs();
        // The info row comes last: it tells a complete run, so it is written only once the
        // CSV files are, and without it they go.
        if (!db.export_csv(group_csv_path, plate_csv_path, image_mode) ||
            !db.insert_info(1, ovrasupport::get_filename_from_path(video_path), fps, num_threads, top_n,
                            static_cast<uint64_t>(t0), static_cast<uint64_t>(t1))) {
          fail(db.failure());
          ::unlink(group_csv_path.c_str());
          ::unlink(plate_csv_path.c_str());
        }
      }
      if (!error().empty()) console_err("Analysis not complete, no info row and no CSV files written: " + error());
    } else {
      console_err("Error opening creating database");
      fail("The database cannot be created: " + sqlite_path);
    }
  } else {
    fail("The video cannot be read: " + video_path);
  }
  db.close();
  const bool complete = error().empty();
  finished = true;
  return complete;
}

void OvraVideoImpl::run() {
  if (!valid) return;
  // A rate between 0 and 1 truncates to 0: no seconds can be told then.
  const int64_t seconds = fps == 0 ? 0 : frame_count / fps;
  ConsoleLine() << "Processing " << frame_count << " video frames (" << static_cast<double>(seconds)
                << " total seconds)";

  const int hardware_acceleration =
      ovrasupport::ConfigBase(country, config_file, runtime_dir).get_int("hardware_acceleration", 0);
  if (hardware_acceleration != 0 || frame_count == 0) num_threads = 1;
  else if (frame_count < num_threads) num_threads = static_cast<int>(frame_count);

  auto stream = std::make_unique<OvraStream>(std::max(10, num_threads), use_motion);
  stream->set_uuid_format("{frame}");
  if (!image_mode) stream->connect_video_file(take_opened(), video_path, 0);

  std::atomic<bool> engine_failure_reported{false};
  std::atomic<int> idle_watcher{-1};
  const int threads = num_threads;
  const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(frame_count, 0));
  std::vector<std::unique_ptr<AnalysisWorkItem>> items;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    const uint64_t per_thread = n / static_cast<uint64_t>(threads);
    auto item = std::make_unique<AnalysisWorkItem>();
    item->first_frame = per_thread * static_cast<uint64_t>(i);
    item->last_frame = i == threads - 1 ? n - 1 : per_thread * static_cast<uint64_t>(i + 1) - 1;
    item->debug = debug;
    item->image_mode = image_mode;
    item->image_files = image_files;
    item->stream = stream.get();
    item->save_frames = save_frames;
    item->thread_index = i;
    item->top_n = top_n;
    item->db = &db;
    item->frames_completed = &frames_completed;
    item->cancelled = &cancelled;
    item->paused = &paused;
    item->country = country;
    item->config_file = config_file;
    item->frames_dir = frames_dir;
    item->runtime_dir = runtime_dir;
    item->pattern = pattern;
    item->engine_failure_reported = &engine_failure_reported;
    item->fail = [this](const std::string& reason) { fail(reason); };
    item->idle_watcher = &idle_watcher;
    if (debug) ConsoleLine() << "Initializing analysis thread # " << i;
    try {
      workers.emplace_back(analysis_thread, item.get());
    } catch (const std::system_error& e) {
      ConsoleLine(true) << "Unable to start analysis thread # " << i << ": " << e.what();
      fail(std::string("Unable to start an analysis thread: ") + e.what());
      cancelled = true;
      break;
    }
    items.push_back(std::move(item));
  }
  for (std::thread& t : workers) t.join();

  if (!image_mode) {
    // The frames read before a refusal or failure are analysed and grouped, but the run
    // is not complete.
    const std::string file_error = stream->video_file_error();
    if (!file_error.empty()) {
      console_err(file_error + ": " + video_path);
      fail(file_error);
    }
    const std::string write_error = write_groups(stream->peek_active_groups(), db, save_frames, frames_dir);
    if (!write_error.empty()) fail(write_error);
    stream->disconnect_video_file();
  }
}

double OvraVideoImpl::getPercentComplete() const {
  if (finished) return 100.0;
  if (frame_count <= 0) return 0.0;
  // The count and the reading agree on the frames; should a file change under the run,
  // progress still stays below the figure that means finished.
  return std::min(98.0, static_cast<double>(frames_completed.load()) / static_cast<double>(frame_count) * 98.0);
}

std::string OvraVideoImpl::write_groups(const std::vector<OvraGroupResult>& groups, DbLite& db, bool save_frames,
                                        const std::string& frames_dir) {
  for (const OvraGroupResult& g : groups) {
    if (!db.insert_group(g, static_cast<uint64_t>(g.frame_start), static_cast<uint64_t>(g.frame_end),
                         static_cast<double>(g.epoch_start) / 1000.0, static_cast<double>(g.epoch_end) / 1000.0))
      return db.failure();
  }
  if (!save_frames) return std::string();
  for (const OvraGroupResult& g : groups) {
    const std::string path = frames_dir + std::to_string(g.frame_end) + ".jpg";
    // Whole or not at all, and never through a link planted at its name.
    ovrasupport::AtomicFileWrite out;
    ovrasupport::AtomicWriteResult written = out.open(path, 0666);
    if (written.ok) {
      out.write(g.best_plate_jpeg.data(), g.best_plate_jpeg.size());
      written = out.commit();
    }
    if (!written.ok) {
      const std::string reason = "Unable to write frame file " + path + ": " + std::strerror(written.error);
      console_err(reason);
      return reason;
    }
  }
  return std::string();
}

}  // namespace ovra
