// Recognition of queued frames on the caller's thread: frames out of the queue, one
// engine call per batch, a uuid per frame, grouping, motion feedback and full-frame JPEGs.
#include "ovra_stream_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>

#include <fmt/args.h>
#include <fmt/format.h>

#include <ovragpu/ovragpu.h>
#include <ovralog/ovralog.h>
#include <ovrasupport/cjson.h>
#include <ovrasupport/jpeg.h>
#include <ovrasupport/ovrasupport.h>

#include "best_image.h"
#include "profile_scope.h"

namespace ovra {

namespace {

// 62 characters. random_text picks indexes 0 to 61, so each character can appear.
constexpr const char* kUuidAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr const char* kDefaultUuidFormat = "{time}-{random}";
constexpr int kRandomLength = 16;

// The random part of a uuid. One generator per thread, seeded once, so that uuids differ
// across runs and threads never share generator state.
std::string random_text() {
  // The lambda runs once per thread; four random_device draws seed the 64-bit Mersenne Twister
  // through seed_seq.
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  std::uniform_int_distribution<int> pick(0, 61);
  std::string text(kRandomLength, '0');
  for (char& c : text) {
    c = kUuidAlphabet[pick(generator)];
  }
  return text;
}

// Fills a caller-set template with the named arguments random, agent_uid, company_uuid (filled
// from company_id), camera, frame and time. A template may use any of them in any order:
// "{camera}-{frame}" with camera 3 and frame 120 gives "3-120". The random text is drawn on every
// call, whether or not the template uses it.
std::string format_uuid(const std::string& format, const std::string& agent_uid,
                        const std::string& company_id, int camera, int64_t frame, int64_t time) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(fmt::arg("random", random_text()));
  args.push_back(fmt::arg("agent_uid", agent_uid));
  args.push_back(fmt::arg("company_uuid", company_id));
  args.push_back(fmt::arg("camera", camera));
  args.push_back(fmt::arg("frame", frame));
  args.push_back(fmt::arg("time", time));
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception& e) {
    // The setter refuses such templates; keep frames flowing if one slips through.
    OvraLogEntry().error() << "uuid format \"" << format << "\" failed (" << e.what()
                           << "); using \"" << kDefaultUuidFormat << "\"";
    // The fallback reuses the same argument store, so its random part is the 16 characters already
    // drawn.
    return fmt::vformat(kDefaultUuidFormat, args);
  }
}

// Rounds to the nearest integer, with halves away from zero: 1919 at factor 0.5 is 959.5 and
// becomes 960.
int scaled(int value, float factor) {
  return static_cast<int>(std::lround(static_cast<float>(value) * factor));
}

void scale_box(OvraBox& b, float f) {
  b.x = scaled(b.x, f);
  b.y = scaled(b.y, f);
  b.width = scaled(b.width, f);
  b.height = scaled(b.height, f);
}

// Coordinates of a frame result brought to the size of the frame's reduced JPEG.
void scale_results(OvraResults& r, const StreamConfig& settings) {
  // Scaling applies only when the frame is strictly larger than a JPEG bound and the factor lies
  // strictly between 0 and 1; otherwise the result is left untouched. E.g. a 1920x1080 frame with
  // bounds 960x720 gives factor 0.5, so the result becomes 960x540 and every box, plate corner and
  // region is halved.
  float f = 1.0f;
  settings.get_resize_factor(r.img_width, r.img_height, f);
  if (!(r.img_width > settings.jpeg_max_width.load() || r.img_height > settings.jpeg_max_height.load()) ||
      !(f > 0.0f && f < 1.0f)) {
    return;
  }
  r.img_width = scaled(r.img_width, f);
  r.img_height = scaled(r.img_height, f);
  for (OvraBox& b : r.vehicle_regions) scale_box(b, f);
  for (OvraPlateResult& p : r.plates) {
    for (OvraCoordinate& c : p.plate_points) {
      c.x = scaled(c.x, f);
      c.y = scaled(c.y, f);
    }
    if (p.has_vehicle_box) scale_box(p.vehicle_box, f);
  }
  for (OvraBox& b : r.regions_of_interest) scale_box(b, f);
}

// Stillness is read only from a list of exactly one rectangle of zero width and height. An empty
// list is not still, so such a frame keeps the batch from being skipped.
bool is_still(const std::vector<cv::Rect>& regions) {
  return regions.size() == 1 && regions[0].width == 0 && regions[0].height == 0;
}

}  // namespace

// Pops up to one batch of frames and makes one record per popped frame, in pop order. It runs the
// engine once over the frames it can read, then finishes each recognised record with its uuid,
// tracking, motion feedback and optional JPEG. Every popped frame keeps its record even when
// recognition is skipped or throws; frames the engine did not read get no results. The vector is
// empty only when nothing was popped or the engine or GPU was unusable.
std::vector<StreamFrameResult> OvraStreamImpl::process_batch(Ovra* engine) {
  std::vector<StreamFrameResult> records;
  // A 1 ms pause keeps a caller that loops on this method from spinning; nothing is popped.
  if (engine == nullptr) {
    OvraLogEntry().error() << "process_batch called without a recognition engine";
    ovrasupport::sleep_ms(1);
    return records;
  }
  ProfileScope process_scope("Process Batch");

  const bool engine_gpu = engine->getUseGpu();
  // On the processor the batch stays at one frame; only GPU engines use their own batch size.
  int batch = 1;
  {
    ProfileScope initial("Initial stream stuff");
    if (engine_gpu) {
      OvraGpuSupport* gpu = OvraGpuSupport::getInstance(engine->getGpuId());
      batch = engine->getGpuBatchSize();
      // If GPU support failed, no frame is popped, so queued frames wait, and the 5 s pause slows
      // the retries.
      if (!gpu->initialized) {
        OvraLogEntry().error() << "Error initializing GPU support " << gpu->error_text;
        ovrasupport::sleep_ms(5000);
        return records;
      }
    }
  }
  // The engine reads GPU images only when both the stream and the engine work on the GPU.
  const bool gpu_mode = settings->gpu_enabled.load() && engine_gpu;

  std::vector<QueuedFrame> frames;
  // Room for the whole batch up front: once a frame is popped, nothing may fail before it
  // sits in `frames` with its record.
  const size_t room = static_cast<size_t>(std::max(0, std::min(batch, frame_queue.max_size())));
  // E.g. a batch of 8 with a queue of at most 4 frames takes up to 4 frames; a negative batch
  // gives room 0 and pops nothing.
  frames.reserve(room);
  records.reserve(room);
  {
    ProfileScope taking("Get frames from frame_queue");
    // The lock spans every pop and the GPU flush. unlock comes after the catch, so a
    // std::exception thrown inside still releases the lock.
    frame_queue.lock();
    try {
      for (size_t i = 0; i < room; ++i) {
        ProfileScope cpu("CPU image");
        if (frame_queue.size() > 0) {
          frames.push_back(frame_queue.pop());
          // Each popped frame is counted as in flight at once; the InFlight guard below removes
          // the same count on every exit.
          frame_queue.add_in_flight(1);
          StreamFrameResult record;
          // records[i] belongs to frames[i]; later code relies on this pairing when it indexes
          // records by a frame position.
          record.no_frame = false;
          record.epoch_ms = frames.back().epoch_ms;
          record.frame_number = frames.back().frame_number;
          records.push_back(std::move(record));
        }
      }
      ProfileScope gpu_copy("GPU copy");
      if (settings->gpu_enabled.load()) {
        // Called with the number of frames actually taken, which may be fewer than room, or zero.
        frame_queue.gpu_flush(frames.size());
      }
    } catch (const std::exception& e) {
      OvraLogEntry().error() << "Taking frames from the queue failed: " << e.what();
    }
    frame_queue.unlock();
  }
  if (frames.empty()) {
    ovrasupport::sleep_ms(1);
    return records;
  }
  // Whichever way this ends, the frames are no longer in flight afterwards.
  struct InFlight {
    FrameQueue& queue;
    int64_t n;
    // Runs on returns and on exceptions alike, so the in-flight count falls back even when
    // recognition throws.
    ~InFlight() { queue.remove_in_flight(n); }
  } in_flight{frame_queue, static_cast<int64_t>(frames.size())};

  // From here on the frames have left the queue: whatever fails, they are returned.
  try {
    // Every popped frame is counted as recognised in the statistics, including frames later
    // skipped as still or unusable.
    bool still = true;
    for (const QueuedFrame& f : frames) {
      stats.record_recognized_frame(cv::Size(f.width, f.height), f.regions);
      still = still && is_still(f.regions);
    }
    const int policy = static_cast<int>(settings->encode_jpeg.load());
    // When all frames are still and the policy is not always, the records go back without results
    // or JPEG. Under the always policy, still frames are recognised so they can get their JPEG.
    if (still && policy != ENCODE_JPEG_ALWAYS) {
      return records;
    }

    // Frames the engine can read: in CPU mode packed 3-channel 8-bit images of the size
    // of the first usable frame. Others come back unrecognised.
    std::vector<size_t> usable;
    // The batch size comes from the first usable frame, because the engine takes one width and
    // height for the whole batch.
    int width = 0;
    int height = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      QueuedFrame& f = frames[i];
      // In GPU mode only the queued size is checked. Until some frame is usable, each frame
      // becomes the new reference, and a size of 0 or less is never usable.
      if (gpu_mode) {
        if (usable.empty()) {
          width = f.width;
          height = f.height;
        }
        if (f.width == width && f.height == height && width > 0 && height > 0) {
          usable.push_back(i);
        } else {
          OvraLogEntry().warn() << "Frame " << f.frame_number << " (" << f.width << "x" << f.height
                                << ") not recognised: its batch holds " << width << "x" << height
                                << " frames";
        }
        continue;
      }
      const char* problem = nullptr;
      if (f.image.empty()) {
        problem = "it has no pixels in processor memory";
      } else if (f.image.depth() != CV_8U || f.image.channels() != 3) {
        problem = "recognition needs 3 channels of 8 bits (BGR)";
      } else if (!usable.empty() && (f.image.cols != width || f.image.rows != height)) {
        problem = "its size differs from the other frames of its batch";
      }
      if (problem != nullptr) {
        OvraLogEntry().warn() << "Frame " << f.frame_number << " (" << f.image.cols << "x"
                              << f.image.rows << ", " << f.image.channels()
                              << " channels) not recognised: " << problem;
        continue;
      }
      // The engine receives one bare pointer per frame with only width and height, so rows must be
      // packed; a view into a larger image is copied out.
      if (!f.image.isContinuous()) {
        f.image = f.image.clone();
      }
      if (usable.empty()) {
        width = f.image.cols;
        height = f.image.rows;
      }
      usable.push_back(i);
    }
    if (usable.empty()) {
      return records;
    }

    std::vector<const unsigned char*> pixels;
    {
      ProfileScope wrap("Wrap ptr");
      for (size_t i : usable) {
        // In GPU mode the pointers are null and the engine reads the GPU images. pixels[k],
        // best_images[k] and regions[k] all belong to frames[usable[k]].
        pixels.push_back(gpu_mode ? nullptr : frames[i].image.data);
      }
    }
    std::vector<std::shared_ptr<BestImage>> best_images;
    {
      ProfileScope init("Initializing best images");
      for (size_t k = 0; k < usable.size(); ++k) {
        const QueuedFrame& f = frames[usable[k]];
        auto image = std::make_shared<BestImage>(f.width, f.height, settings.get());
        if (gpu_mode) {
          // k is the frame's position in the batch, matching its GPU image; 3 is the channel
          // count.
          image->set_gpu_frame(static_cast<int>(k), f.width, f.height, 3);
        } else {
          image->set_cpu_frame(f.image);
        }
        best_images.push_back(std::move(image));
      }
    }
    // Each usable frame's motion regions go to the engine as its regions of interest, in the same
    // order as the pixels.
    std::vector<std::vector<OvraRegionOfInterest>> regions;
    for (size_t i : usable) {
      std::vector<OvraRegionOfInterest> list;
      for (const cv::Rect& r : frames[i].regions) {
        list.emplace_back(r.x, r.y, r.width, r.height);
      }
      regions.push_back(std::move(list));
    }

    std::vector<OvraResults> results;
    {
      const int count = static_cast<int>(usable.size());
      ProfileScope run("Do OVRA batch (" + std::to_string(count) + ")");
      // One engine call covers the whole batch: count frames of width x height with 3 channels
      // each.
      results = engine->recognize_batch(pixels.data(), 3, width, height, count, regions);
    }

    ProfileScope format("Format JSON");
    // The filter and settings are read once, so every frame of the batch sees the same values even
    // if they change meanwhile.
    std::shared_ptr<ResultFilterRealtime> filter = current_filter();
    const std::string uuid_format = settings->uuid_format.get();
    const std::string agent_uid = settings->agent_uid.get();
    const std::string company_id = settings->company_id.get();
    const int camera_id = settings->camera_id.load();
    // The loop is bounded by both sizes, so if the engine returns fewer results than frames, the
    // trailing frames keep empty results.
    for (size_t k = 0; k < results.size() && k < usable.size(); ++k) {
      // records follows frames, not usable, hence the usable[k] index.
      StreamFrameResult& record = records[usable[k]];
      OvraResults& r = results[k];
      const std::string uuid =
          format_uuid(uuid_format, agent_uid, company_id, camera_id, record.frame_number, record.epoch_ms);
      // The uuid, time and frame number go into the engine result before it is copied into the
      // record, so the filter and the caller see the same uuid.
      r.uuid = uuid;
      r.epoch_time = record.epoch_ms;
      r.frame_number = record.frame_number;
      record.results = r;
      {
        ProfileScope track("Track plates and vehicles");
        // The filter gets the record's copy of the result and the frame's BestImage; coordinates
        // are still in full-frame size here.
        filter->newResult(record.results, settings, engine, best_images[k].get(), uuid);
      }
      {
        ProfileScope feedback("Feedback to motion detection");
        for (const OvraPlateResult& plate : record.results.plates) {
          std::vector<cv::Point> corners;
          for (const OvraCoordinate& c : plate.plate_points) corners.emplace_back(c.x, c.y);
          // One feedback call per plate, with its corners in full-frame coordinates.
          frame_queue.add_plate_feedback(corners);
        }
      }
      {
        ProfileScope encode("Full image encoding");
        // E.g. under the plates-only policy, a frame without plates gets no JPEG unless it takes
        // the forced first one.
        bool wanted = policy == ENCODE_JPEG_ALWAYS ||
                      (policy == ENCODE_JPEG_WITH_PLATES && !record.results.plates.empty());
        // The stream's first recognised frame always gets one.
        if (wanted) {
          // A JPEG given by policy also uses up the first-frame guarantee, so the flag is cleared.
          force_full_jpeg = false;
        } else {
          // exchange reads and clears the flag in one step, so only one frame takes the forced
          // JPEG.
          wanted = force_full_jpeg.exchange(false);
        }
        if (wanted) {
          best_images[k]->encode_full_image(record.jpeg);
          // has_jpeg is set only when the encoder actually wrote bytes.
          record.has_jpeg = !record.jpeg.empty();
        }
      }
    }
    // Scaling comes last, after tracking, feedback and JPEG encoding, so only the returned results
    // are in reduced-JPEG coordinates.
    for (StreamFrameResult& record : records) {
      scale_results(record.results, *settings);
    }
  } catch (const std::exception& e) {
    // Records filled before the failure keep their results; the rest come back without them.
    OvraLogEntry().error() << "Recognition of a batch of " << frames.size()
                           << " frame(s) failed: " << e.what();
  } catch (...) {
    OvraLogEntry().error() << "Recognition of a batch of " << frames.size() << " frame(s) failed";
  }
  return records;
}

StreamFrameResult OvraStreamImpl::process_frame(Ovra* engine) {
  StreamFrameResult empty;
  // Only the first record is returned, so a GPU batch larger than one would lose frames. Such a
  // call is refused and nothing is popped.
  if (engine != nullptr && engine->getUseGpu() && engine->getGpuBatchSize() > 1) {
    std::cerr << "process_frame should not be used with GPU mode enabled.  Use process_batch instead"
              << std::endl;
    return empty;
  }
  std::vector<StreamFrameResult> records = process_batch(engine);
  if (records.empty()) {
    return empty;
  }
  return records.front();
}

StreamFrameResult OvraStreamImpl::skip_frame(bool encode_jpeg) {
  // Pops one frame without recognition, in-flight counting or statistics; the optional JPEG is of
  // the popped image at jpeg_quality.
  StreamFrameResult record;
  QueuedFrame frame;
  bool taken = false;
  frame_queue.lock();
  if (frame_queue.size() > 0) {
    frame = frame_queue.pop();
    taken = true;
  }
  frame_queue.unlock();
  if (!taken) {
    return record;
  }
  record.no_frame = false;
  record.epoch_ms = frame.epoch_ms;
  record.frame_number = frame.frame_number;
  // A failed encoding leaves has_jpeg false instead of failing the skip.
  if (encode_jpeg && !frame.image.empty()) {
    try {
      ovrasupport::FastJpegEncoder encoder;
      encoder.encode(frame.image, settings->jpeg_quality.load(), record.jpeg);
    } catch (const std::exception& e) {
      OvraLogEntry().warn() << "Frame " << frame.frame_number << " skipped without its JPEG: " << e.what();
      record.jpeg.clear();
    }
  }
  record.has_jpeg = !record.jpeg.empty();
  return record;
}

std::string OvraStreamImpl::toJson(OvraResults results, std::string agent_type, bool flag) {
  // Adds the stream's keys to the engine's JSON: camera_id, agent_uid, agent_version and
  // agent_type always, and user_data and company_id only when set. Text that is not a JSON object
  // comes back unchanged, and so does the engine text when printing fails.
  const std::string text = results.toJson(flag);
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr || !cJSON_IsObject(root)) {
    cJSON_Delete(root);
    OvraLogEntry().warn() << "Frame result JSON left without stream keys: the engine's text is not a JSON object";
    return text;
  }
  cJSON_AddNumberToObject(root, "camera_id", settings->camera_id.load());
  cJSON_AddStringToObject(root, "agent_uid", settings->agent_uid.get().c_str());
  cJSON_AddStringToObject(root, "agent_version", Ovra::getVersion().c_str());
  cJSON_AddStringToObject(root, "agent_type", agent_type.c_str());
  const std::string user_data = settings->user_data.get();
  if (!user_data.empty()) {
    cJSON_AddStringToObject(root, "user_data", user_data.c_str());
  }
  const std::string company_id = settings->company_id.get();
  if (!company_id.empty()) {
    cJSON_AddStringToObject(root, "company_id", company_id.c_str());
  }
  char* printed = cJSON_PrintUnformatted(root);
  std::string out = printed != nullptr ? printed : text;
  cJSON_free(printed);
  cJSON_Delete(root);
  return out;
}

void OvraStreamImpl::recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier) {
  recognize_vehicle(group, classifier, nullptr);
}

// Decodes the group's vehicle crop, classifies it, and stores its signature when an engine is
// given. The two-argument overload passes no engine, so it sets no signature. A null group or
// classifier, or an empty or undecodable crop, leaves the group unchanged.
void OvraStreamImpl::recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier,
                                       Ovra* engine) {
  if (group == nullptr) {
    return;
  }
  if (classifier == nullptr || !classifier->isLoaded()) {
    OvraLogEntry().warn() << "Unable to analyze vehicle, could not load vehicle classifier";
    return;
  }
  if (group->vehicle_crop_jpeg.empty()) {
    return;
  }
  // The crop may come from outside (a group handed in whole), so its size is checked first.
  cv::Mat image;
  if (ovrasupport::jpegWithinLimits(group->vehicle_crop_jpeg.data(), group->vehicle_crop_jpeg.size())) {
    image = ovrasupport::FastJpegDecoder::decode(group->vehicle_crop_jpeg.data(), group->vehicle_crop_jpeg.size(), true);
  }
  if (image.empty()) {
    OvraLogEntry().warn() << "Unable to analyze vehicle: its crop (" << group->vehicle_crop_jpeg.size()
                          << " bytes) does not decode";
    return;
  }
  // The classifier and the engine receive a bare pointer, so rows must be packed.
  if (!image.isContinuous()) {
    image = image.clone();
  }
  group->vehicle = classifier->detect(group->country, image.data, image.channels(), image.cols, image.rows);
  if (engine != nullptr) {
    group->vehicle_signature =
        engine->recognize_vehicle_signature(image.data, image.channels(), image.cols, image.rows, true)
            .get_signature_string();
  }
}

}  // namespace ovra
