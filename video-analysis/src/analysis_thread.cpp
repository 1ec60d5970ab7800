// One analysis thread: its own engine; images of its range, or batches of the shared stream.
#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kestrova/ovra.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrasupport/still_image.h>

#include "console.h"
#include "ovra_video_impl.h"

namespace ovra {

namespace {

bool stop_requested(const AnalysisWorkItem& item) { return item.cancelled->load(); }

// A write of the run's outputs failed: the run is a failure, and reading on would only
// fill what cannot be kept.
void write_failed(AnalysisWorkItem& item, const std::string& reason) {
  if (item.fail) item.fail(reason);
  item.cancelled->store(true);
}

void wait_while_paused(const AnalysisWorkItem& item) {
  while (item.paused->load() && !item.cancelled->load()) ovrasupport::sleep_ms(50);
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void analyse_images(AnalysisWorkItem& item, Ovra& engine) {
  const uint64_t count = item.image_files.size();
  for (uint64_t i = item.first_frame; i <= item.last_frame && i < count; ++i) {
    if (stop_requested(item)) break;
    wait_while_paused(item);
    const std::string& path = item.image_files[i];
    std::vector<uint8_t> bytes;
    // Decoded here, as JPEG or PNG by decoders that keep the size limit on the header they
    // read, and handed to the engine as pixels: the engine's own decoder would read any
    // format's header its own way and allocate what it claims. Anything else gives no results.
    cv::Mat image;
    if (read_file(path, bytes)) image = ovrasupport::decodeStillImage(bytes.data(), bytes.size());
    bytes = std::vector<uint8_t>();
    if (!image.empty()) {
      OvraResults r = engine.recognize(image.data, 3, image.cols, image.rows);
      r.uuid = std::to_string(i);
      r.frame_number = static_cast<int64_t>(i);
      if (!item.db->insert_results(r, static_cast<double>(i), ovrasupport::get_filename_from_path(path))) {
        write_failed(item, item.db->failure());
        break;
      }
    }
    std::lock_guard<std::mutex> lock(progress_mutex());
    item.frames_completed->fetch_add(1);
  }
}

// While the queue is empty one thread looks again after the stream's own short pause and
// the others wait this much longer, so that idle threads do not each wake a thousand times
// a second and take turns from the file reader when it is the slower side.
constexpr int kIdleWaitMs = 5;

void analyse_stream(AnalysisWorkItem& item, Ovra& engine) {
  OvraStream& stream = *item.stream;
  std::atomic<int>* watcher = item.idle_watcher;
  const int self = item.thread_index;
  while (!stop_requested(item) && (stream.get_queue_size() > 0 || stream.video_file_active())) {
    wait_while_paused(item);
    std::vector<StreamFrameResult> batch = stream.process_batch(&engine);
    if (watcher != nullptr) {
      int expected = batch.empty() ? -1 : self;
      if (batch.empty()) {
        // Nothing was queued: watch, unless another thread already does.
        if (!watcher->compare_exchange_strong(expected, self) && expected != self) {
          ovrasupport::sleep_ms(kIdleWaitMs);
        }
      } else {
        watcher->compare_exchange_strong(expected, -1);   // busy again: no longer watching
      }
    }
    for (const StreamFrameResult& r : batch) {
      if (r.no_frame) {
        ovrasupport::sleep_ms(5);
        break;
      }
      std::lock_guard<std::mutex> lock(progress_mutex());
      if (r.frame_number > 0 && static_cast<uint64_t>(r.frame_number) > item.frames_completed->load())
        item.frames_completed->store(static_cast<uint64_t>(r.frame_number));
    }
    // Frames without plates write nothing: no transaction for them either.
    if (std::any_of(batch.begin(), batch.end(), [](const StreamFrameResult& r) { return !r.results.plates.empty(); }) &&
        !item.db->insert_plates(batch, "")) {
      write_failed(item, item.db->failure());
      break;
    }
    const std::string write_error =
        OvraVideoImpl::write_groups(stream.pop_completed_groups(), *item.db, item.save_frames, item.frames_dir);
    if (!write_error.empty()) {
      write_failed(item, write_error);
      break;
    }
  }
  if (watcher != nullptr) {
    int expected = self;
    watcher->compare_exchange_strong(expected, -1);
  }
}

}  // namespace

void analysis_thread(AnalysisWorkItem* item) {
  try {
    if (item->debug)
      ConsoleLine() << "Thread " << item->thread_index << " starting processing frames " << item->first_frame
                    << " - " << item->last_frame;
    Ovra engine(item->country, item->config_file, item->runtime_dir);
    if (!engine.isLoaded()) {
      if (item->fail) item->fail("Recognition engine failed to load");
      item->cancelled->store(true);
      if (!item->engine_failure_reported || !item->engine_failure_reported->exchange(true))
        console_err("Recognition engine failed to load");
    }
    engine.setDetectRegion(true);
    engine.setTopN(item->top_n);
    if (!item->pattern.empty()) engine.setDefaultRegion(item->pattern);
    if (item->image_mode) analyse_images(*item, engine);
    else analyse_stream(*item, engine);
  } catch (const std::exception& e) {
    ConsoleLine(true) << "Analysis thread " << item->thread_index << " stopped: " << e.what();
    if (item->fail) item->fail(std::string("An analysis thread stopped: ") + e.what());
  } catch (...) {
    ConsoleLine(true) << "Analysis thread " << item->thread_index << " stopped";
    if (item->fail) item->fail("An analysis thread stopped");
  }
}

}  // namespace ovra
