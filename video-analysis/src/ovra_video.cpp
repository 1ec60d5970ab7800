// The facade: forwards to the implementation, owns the asynchronous thread, and keeps
// every exception inside the library.
#include <ovravideo/ovra_video.h>

#include <exception>
#include <utility>

#include "console.h"
#include "ovra_video_impl.h"

namespace ovra {

namespace {

// Runs body and turns any exception into one console line naming `what`, so nothing leaves the
// library; a result the caller assigns inside body keeps its default (false below) when body
// throws.
template <typename F>
void guarded(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ConsoleLine(true) << what << " failed: " << e.what();
  } catch (...) {
    ConsoleLine(true) << what << " failed";
  }
}

}  // namespace

OvraVideo::OvraVideo(std::string video_file, std::string country, std::string config_file,
                     std::string runtime_dir)
    : impl(std::make_unique<OvraVideoImpl>(video_file, country, config_file, runtime_dir)) {}

OvraVideo::OvraVideo(std::vector<std::string> image_files, std::string country, std::string config_file,
                     std::string runtime_dir)
    : impl(std::make_unique<OvraVideoImpl>(image_files, country, config_file, runtime_dir)) {}

OvraVideo::~OvraVideo() {
  // A running asynchronous analysis is stopped and waited for: its thread uses `impl`.
  if (async_thread) cancel();
}

// These plain writes to the implementation take no lock, so they belong before start or
// start_async; the run reads num_threads, top_n and pattern as it begins.
void OvraVideo::setNumThreads(int threads) { impl->num_threads = threads; }

void OvraVideo::setSaveFrames(bool save) {
  guarded("setSaveFrames", [&] { impl->setSaveFrames(save); });
}

void OvraVideo::setPatternMatch(std::string pattern) { impl->pattern = std::move(pattern); }

bool OvraVideo::setOutputDir(std::string folder) {
  bool ok = false;
  guarded("setOutputDir", [&] { ok = impl->setOutputDir(folder); });
  return ok;
}

void OvraVideo::setTopN(int top_n) { impl->top_n = top_n; }

void OvraVideo::setDebug(bool debug) { impl->debug = debug; }

// A thrown or refused run leaves complete false; fail keeps only the first reason, so a more
// specific error recorded earlier wins over the generic one. Setting finished makes
// getPercentComplete report 100 even after a failure.
bool OvraVideo::start() {
  bool complete = false;
  guarded("Video analysis", [&] { complete = impl->start(); });
  if (!complete) impl->fail("Video analysis failed");
  // Whatever stopped the run, it is over.
  impl->finished = true;
  return complete;
}

// The lock makes start_async and cancel exclusive of each other, so a cancel cannot miss a thread
// being created.
void OvraVideo::start_async() {
  std::lock_guard<std::mutex> lock(impl->async_mutex);
  if (async_thread) {
    // One analysis per object: a second start stops the first and keeps its thread.
    impl->refuse_second_start();
    return;
  }
  guarded("start_async", [&] {
    // If the thread cannot be created, guarded logs it and async_thread stays empty, so a later
    // start_async may try again.
    async_thread = std::make_unique<std::thread>([this] { start(); });
  });
}

void OvraVideo::cancel() {
  // Set before taking the lock so the workers see it while cancel waits; the join is skipped on
  // the analysis thread itself, which cannot join itself.
  impl->cancelled = true;
  std::lock_guard<std::mutex> lock(impl->async_mutex);
  if (async_thread && async_thread->joinable() && async_thread->get_id() != std::this_thread::get_id())
    async_thread->join();
}

// Workers hold a pointer to this flag and read it as they run.
void OvraVideo::pause() { impl->paused = true; }

void OvraVideo::resume() { impl->paused = false; }

double OvraVideo::getPercentComplete() { return impl->getPercentComplete(); }

std::string OvraVideo::getError() { return impl->error(); }

std::string OvraVideo::getVideoFilename() { return impl->video_path; }

std::string OvraVideo::getGroupCsvFilename() { return impl->group_csv_path; }

std::string OvraVideo::getPlateCsvFilename() { return impl->plate_csv_path; }

std::string OvraVideo::getSqliteFilename() { return impl->sqlite_path; }

// Counted by the workers through a shared atomic, so it can be read during a run.
int64_t OvraVideo::getFramesCompleted() { return static_cast<int64_t>(impl->frames_completed.load()); }

int64_t OvraVideo::getFrameCount() { return impl->frame_count; }

}  // namespace ovra
