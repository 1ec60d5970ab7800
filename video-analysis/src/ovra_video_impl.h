// The analysis behind ovra::OvraVideo: settings, output names, the run and its threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ovrastream/group_result.h>
#include <ovrastream/ovra_stream.h>
#include <ovrastream/video_file_reader.h>

#include "db_lite.h"

namespace ovra {

// One analysis thread's work: its range of images (image mode) and what it shares with
// the run. The run owns it until the thread has been joined.
struct AnalysisWorkItem {
  bool debug = false;
  bool image_mode = false;
  std::vector<std::string> image_files;
  uint64_t first_frame = 0;
  uint64_t last_frame = 0;             // inclusive
  OvraStream* stream = nullptr;
  bool save_frames = false;
  int thread_index = 0;
  int top_n = 10;
  DbLite* db = nullptr;
  std::atomic<uint64_t>* frames_completed = nullptr;
  std::atomic<bool>* cancelled = nullptr;
  std::atomic<bool>* paused = nullptr;
  std::string country;
  std::string config_file;
  std::string frames_dir;              // ends with "/"
  std::string runtime_dir;
  std::string pattern;
  // Set by the first thread whose engine does not load, so that the failure is told once.
  std::atomic<bool>* engine_failure_reported = nullptr;
  // Records why the run is not complete (the first reason is kept).
  std::function<void(const std::string&)> fail;
  // The thread that looks again soonest while the queue is empty (-1: none), shared by the
  // run's threads.
  std::atomic<int>* idle_watcher = nullptr;
};

// Thread body: recognises its images, or drains the shared stream, into the database.
void analysis_thread(AnalysisWorkItem* item);

// The mutex under which the analysis threads of every run move their progress counter.
std::mutex& progress_mutex();

class OvraVideoImpl {
public:
  OvraVideoImpl(const std::string& video_file, const std::string& country, const std::string& config_file,
                const std::string& runtime_dir);
  OvraVideoImpl(const std::vector<std::string>& image_files, const std::string& country,
                const std::string& config_file, const std::string& runtime_dir);
  virtual ~OvraVideoImpl();

  bool setOutputDir(const std::string& folder);
  void setSaveFrames(bool save);
  // True when the run was complete (see ovra::OvraVideo::start).
  bool start();
  // What a start after the first does: stop the first run and report finished.
  void refuse_second_start();
  double getPercentComplete() const;
  // Records why the run is not complete; the first reason stays. Any thread.
  void fail(const std::string& reason);
  std::string error() const;

  // Rows for the groups, then (with save_frames) each group's best-plate JPEG as
  // <frames_dir>/<frame_end>.jpg. The reason of the first write that failed, naming its
  // file; empty when all were written.
  static std::string write_groups(const std::vector<OvraGroupResult>& groups, DbLite& db, bool save_frames,
                           const std::string& frames_dir);

  std::atomic<bool> cancelled{false};
  std::atomic<bool> paused{false};
  std::string video_path;
  std::string sqlite_path;
  std::string plate_csv_path;
  std::string group_csv_path;
  int64_t frame_count = 0;
  std::atomic<uint64_t> frames_completed{0};
  std::string country;
  std::string config_file;
  std::string runtime_dir;
  std::string pattern;
  std::string frames_dir;
  bool valid = false;
  bool use_motion = true;
  bool save_frames = false;
  int top_n = 10;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  bool image_mode = false;
  std::vector<std::string> image_files;
  int fps = 1;
  int num_threads = 1;
  bool debug = false;
  DbLite db;
  // Guards the facade's asynchronous thread handle (start_async, cancel).
  std::mutex async_mutex;

private:
  mutable std::mutex error_mutex;
  std::string error_;
  // The file as the frame count opened it, nothing read from it yet: the analysis reads on
  // with it instead of opening the file a second time (none when the count read it, or
  // when the process already keeps as many as it may).
  std::unique_ptr<VideoFileReader> opened_;
  std::unique_ptr<VideoFileReader> take_opened();

  void set_defaults(const std::string& country, const std::string& config_file, const std::string& runtime_dir);
  bool count_frames();
  void run();
};

}  // namespace ovra
