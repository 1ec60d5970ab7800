// The C interface: each function converts its arguments, forwards to the facade and
// converts the result into malloc'd records and texts. Nothing thrown inside may cross
// into a C caller, so every function ends in a catch-all.
#include <ovrastream/ovrastream_c.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include <ovralog/ovralog.h>
#include <ovrastream/group_result.h>
#include <ovrastream/ovra_stream.h>

using ovra::OvraGroupResult;
using ovra::OvraResults;
using ovra::OvraStream;
using ovra::StreamFrameResult;

namespace {

// A null C string becomes an empty std::string, so facade calls never receive a null pointer; NULL
// and "" are therefore indistinguishable further down.
std::string text_of(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Writes one error line naming the C function and the exception text. It runs inside catch
// handlers of noexcept functions, so its own try/catch stops a failed log write from escaping,
// which would otherwise call std::terminate.
void log_failure(const char* function, const char* what) {
  try {
    ovra::OvraLogEntry().error() << function << " failed: " << what;
  } catch (...) {
    // Logging itself failed (out of memory); nothing more can be said.
  }
}

// Runs `body`; an exception is logged and turned into `failure()`.
template <typename Body, typename Failure>
auto guarded(const char* function, Body body, Failure failure) noexcept -> decltype(body()) {
  // The result type is body's, so failure must return something convertible to it. Any exception
  // from body is logged with the function name, and control then falls through to the failure
  // value below.
  try {
    return body();
  } catch (const std::exception& e) {
    log_failure(function, e.what());
  } catch (...) {
    log_failure(function, "unknown exception");
  }
  // failure() can throw as well: empty_frame_response, for example, serialises JSON and allocates.
  // Because this function is noexcept, such an exception is swallowed and a value-initialised
  // result is returned instead, which is nullptr for pointers and 0 for int or double.
  try {
    return failure();
  } catch (...) {
    return decltype(body())();
  }
}

// The void counterpart of guarded. A failed setter or connect is reported only in the log; the C
// caller gets no signal.
template <typename Body>
void guarded_void(const char* function, Body body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_failure(function, e.what());
  } catch (...) {
    log_failure(function, "unknown exception");
  }
}

// Only null is checked. It becomes invalid_argument, which the surrounding guard turns into that
// function's failure value: -1, 0, 0.0, an empty record, "[]" or nothing.
OvraStream& stream_of(ovrastream_stream* h) {
  if (h == nullptr) {
    throw std::invalid_argument("no stream handle");
  }
  return *h;
}

// Copies size()+1 bytes including the terminating NUL, so "" still yields a one-byte allocation.
// Returns NULL on malloc failure instead of throwing; the caller releases the text with
// ovrastream_free_response_string.
char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) {
    std::memcpy(out, text.c_str(), text.size() + 1);
  }
  return out;
}

// The malloc'd record of one frame, from its engine JSON already written; NULL when
// memory runs out.
ovrastream_frame_response* frame_response(const StreamFrameResult& frame, const std::string& json) {
  // The struct and both buffers are all allocated before any bytes are copied. If either buffer
  // fails, all three are freed (free(NULL) does nothing) and NULL is returned, so the caller never
  // sees a half-filled record.
  auto* out = static_cast<ovrastream_frame_response*>(std::malloc(sizeof(ovrastream_frame_response)));
  if (out == nullptr) {
    return nullptr;
  }
  out->epoch_ms = frame.epoch_ms;
  out->frame_number = frame.frame_number;
  // Both the flag and non-empty bytes are required: a result flagged as having a JPEG but carrying
  // no bytes reports has_jpeg = 0.
  out->has_jpeg = (frame.has_jpeg && !frame.jpeg.empty()) ? 1 : 0;
  out->results_json = copy_text(json);
  // A zero-length JPEG still gets its own (one-byte) allocation, never NULL.
  out->jpeg = static_cast<uint8_t*>(std::malloc(frame.jpeg.empty() ? 1 : frame.jpeg.size()));
  // jpeg_size is the true size, 0 for an empty JPEG, even though one byte was allocated for it.
  out->jpeg_size = frame.jpeg.size();
  if (out->results_json == nullptr || out->jpeg == nullptr) {
    std::free(out->results_json);
    std::free(out->jpeg);
    std::free(out);
    return nullptr;
  }
  if (!frame.jpeg.empty()) {
    std::memcpy(out->jpeg, frame.jpeg.data(), frame.jpeg.size());
  }
  return out;
}

// The JSON is produced before frame_response allocates anything, so a throw from toJson leaks
// nothing.
ovrastream_frame_response* frame_response(const StreamFrameResult& frame) {
  return frame_response(frame, ovra::Ovra::toJson(OvraResults(frame.results)));
}

// The failure value of process_frame and skip_frame: a default StreamFrameResult serialised.
// Callers therefore get a record on failure, and NULL only when memory or serialisation also
// fails.
ovrastream_frame_response* empty_frame_response() { return frame_response(StreamFrameResult()); }

ovrastream_batch_response* batch_response(const std::vector<StreamFrameResult>& frames) {
  // Everything that can throw comes before the first allocation.
  std::vector<std::string> jsons;
  // The per-frame results are kept a second time to build the whole-batch JSON in one toJson call
  // on the vector.
  std::vector<OvraResults> all;
  jsons.reserve(frames.size());
  all.reserve(frames.size());
  for (const StreamFrameResult& f : frames) {
    jsons.push_back(ovra::Ovra::toJson(OvraResults(f.results)));
    all.push_back(f.results);
  }
  const std::string batch_json = ovra::Ovra::toJson(all);

  auto* out = static_cast<ovrastream_batch_response*>(std::malloc(sizeof(ovrastream_batch_response)));
  if (out == nullptr) {
    return nullptr;
  }
  // Because count is filled as entries succeed, ovrastream_free_batch_response frees only those
  // entries. Example: with 3 frames, if frame 2 returns NULL then count stays 1, the loop stops,
  // and frames[0], the array, the batch JSON and the struct are all freed.
  out->count = 0;   // counts the entries filled so far
  out->frames = static_cast<ovrastream_frame_response**>(
      std::malloc(frames.empty() ? 1 : frames.size() * sizeof(ovrastream_frame_response*)));
  out->results_json = copy_text(batch_json);
  bool complete = out->frames != nullptr && out->results_json != nullptr;
  for (size_t i = 0; complete && i < frames.size(); ++i) {
    out->frames[i] = frame_response(frames[i], jsons[i]);
    if (out->frames[i] == nullptr) {
      complete = false;
    } else {
      out->count = i + 1;
    }
  }
  if (!complete) {
    // The same free function the caller uses handles this partial record. It tolerates a NULL
    // frames array and a NULL results_json.
    ovrastream_free_batch_response(out);
    return nullptr;
  }
  return out;
}

// The failure value of process_batch: count 0, a one-byte frames array, and the JSON of an empty
// result vector.
ovrastream_batch_response* empty_batch_response() { return batch_response({}); }

// The failure value of every group-listing function. It is itself NULL if malloc fails.
char* empty_array() { return copy_text("[]"); }

}  // namespace

// Takes the groups by value; callers move them in. A nonzero include_images sets the first two
// toJson arguments to true, and the third is always false. Any throw yields "[]".
char* _ovrastream_create_group_json_array(std::vector<OvraGroupResult> groups, int include_images) {
  return guarded("_ovrastream_create_group_json_array", [&] {
    const bool images = include_images != 0;
    std::ostringstream out;
    out << "[";
    for (const OvraGroupResult& g : groups) {
      out << g.toJson(images, images, false) << ",";
    }
    std::string text = out.str();
    // The trailing comma exists only when at least one group was written. Example: "[a,b," becomes
    // "[a,b]", while zero groups give "[" followed by "]", that is "[]".
    if (!groups.empty()) {
      text.pop_back();   // the last ","
    }
    text += "]";
    return copy_text(text);
  }, empty_array);
}

namespace {

// Shared body of the two recognise entry points: a null engine selects the classifier-only
// recognize_vehicle overload.
char* pop_and_recognize(const char* function, ovrastream_stream* h, ovrastream_engine* engine,
                        ovrastream_classifier* classifier, int include_images) {
  return guarded(function, [&] {
    OvraStream& stream = stream_of(h);
    std::vector<OvraGroupResult> groups = stream.pop_completed_groups();
    // Only std::exception is caught per group. Any other exception reaches the outer guard, which
    // returns "[]" for groups that have already been popped.
    for (OvraGroupResult& g : groups) {
      // One group the classifier chokes on must not cost the others.
      try {
        if (engine != nullptr) {
          stream.recognize_vehicle(&g, classifier, engine);
        } else {
          stream.recognize_vehicle(&g, classifier);
        }
      } catch (const std::exception& e) {
        log_failure(function, e.what());
      }
    }
    // A group whose recognition threw is still listed, with whatever state the failed call left in
    // it.
    return _ovrastream_create_group_json_array(std::move(groups), include_images);
  }, empty_array);
}

}  // namespace

extern "C" {

// The caller owns the new object and releases it with ovrastream_cleanup. Failure, including
// bad_alloc, returns NULL.
ovrastream_stream* ovrastream_init(int queue_size, int use_motion) {
  return guarded("ovrastream_init", [&] { return new OvraStream(queue_size, use_motion != 0); },
                 []() -> ovrastream_stream* { return nullptr; });
}

// delete on a NULL handle does nothing.
void ovrastream_cleanup(ovrastream_stream* h) {
  guarded_void("ovrastream_cleanup", [&] { delete h; });
}

// -1 marks failure, including a NULL handle, and is distinct from the 0 of an empty queue.
int ovrastream_get_queue_size(ovrastream_stream* h) {
  return guarded("ovrastream_get_queue_size", [&] { return stream_of(h).get_queue_size(); },
                 [] { return -1; });
}

// 0.0 is returned on failure or for a NULL handle.
double ovrastream_get_video_file_fps(ovrastream_stream* h) {
  return guarded("ovrastream_get_video_file_fps", [&] { return stream_of(h).get_video_file_fps(); },
                 [] { return 0.0; });
}

void ovrastream_connect_video_stream_url(ovrastream_stream* h, const char* url, const char* gstreamer_format) {
  guarded_void("ovrastream_connect_video_stream_url",
               [&] { stream_of(h).connect_video_stream_url(text_of(url), text_of(gstreamer_format)); });
}

void ovrastream_disconnect_video_stream(ovrastream_stream* h) {
  guarded_void("ovrastream_disconnect_video_stream", [&] { stream_of(h).disconnect_video_stream(); });
}

void ovrastream_connect_video_file(ovrastream_stream* h, const char* path, long long start_epoch_ms) {
  guarded_void("ovrastream_connect_video_file",
               [&] { stream_of(h).connect_video_file(text_of(path), start_epoch_ms); });
}

void ovrastream_disconnect_video_file(ovrastream_stream* h) {
  guarded_void("ovrastream_disconnect_video_file", [&] { stream_of(h).disconnect_video_file(); });
}

// A NULL handle or a failure also gives 0, so "inactive" and "failed" look the same to the caller.
int ovrastream_video_file_active(ovrastream_stream* h) {
  return guarded("ovrastream_video_file_active", [&] { return stream_of(h).video_file_active() ? 1 : 0; },
                 [] { return 0; });
}

// The bytes are copied into an owned vector before the push, so the caller may reuse its buffer
// once this returns. NULL or zero length produces an empty vector.
int ovrastream_push_frame_encoded(ovrastream_stream* h, const void* bytes, size_t length, long long epoch_ms) {
  return guarded("ovrastream_push_frame_encoded", [&] {
    OvraStream& stream = stream_of(h);
    std::vector<char> encoded;
    if (length > 0 && bytes != nullptr) {
      const char* begin = static_cast<const char*>(bytes);
      encoded.assign(begin, begin + length);
    }
    return stream.push_frame(std::move(encoded), epoch_ms);
  }, [] { return -1; });
}

// The pixel pointer is passed through without a copy in this layer.
int ovrastream_push_frame(ovrastream_stream* h, unsigned char* pixels, int bytes_per_pixel, int width,
                          int height, long long epoch_ms) {
  return guarded("ovrastream_push_frame",
                 [&] { return stream_of(h).push_frame(pixels, bytes_per_pixel, width, height, epoch_ms); },
                 [] { return -1; });
}

int ovrastream_push_frame_gpu(ovrastream_stream* h, void* gpu_image, int bytes_per_pixel, int width,
                              int height, long long epoch_ms) {
  return guarded("ovrastream_push_frame_gpu",
                 [&] { return stream_of(h).push_frame_gpu(gpu_image, bytes_per_pixel, width, height, epoch_ms); },
                 [] { return -1; });
}

// other is forwarded as given; only h goes through the null check here.
void ovrastream_combine_grouping(ovrastream_stream* h, ovrastream_stream* other) {
  guarded_void("ovrastream_combine_grouping", [&] { stream_of(h).combine_grouping(other); });
}

void ovrastream_set_uuid_format(ovrastream_stream* h, const char* format) {
  guarded_void("ovrastream_set_uuid_format", [&] { stream_of(h).set_uuid_format(text_of(format)); });
}

void ovrastream_set_env_parameters(ovrastream_stream* h, const char* company_id, const char* agent_uid,
                                   int camera_id) {
  guarded_void("ovrastream_set_env_parameters", [&] {
    stream_of(h).set_env_parameters(text_of(company_id), text_of(agent_uid), camera_id);
  });
}

// Same copying rule as ovrastream_push_frame_encoded: the caller's bytes are copied, and NULL or
// zero length produces an empty vector.
void ovrastream_set_detection_mask_encoded(ovrastream_stream* h, const void* bytes, size_t length) {
  guarded_void("ovrastream_set_detection_mask_encoded", [&] {
    OvraStream& stream = stream_of(h);
    std::vector<char> encoded;
    if (length > 0 && bytes != nullptr) {
      const char* begin = static_cast<const char*>(bytes);
      encoded.assign(begin, begin + length);
    }
    stream.set_detection_mask(std::move(encoded));
  });
}

void ovrastream_set_detection_mask(ovrastream_stream* h, unsigned char* pixels, int bytes_per_pixel,
                                   int width, int height) {
  guarded_void("ovrastream_set_detection_mask",
               [&] { stream_of(h).set_detection_mask(pixels, bytes_per_pixel, width, height); });
}

void ovrastream_set_jpeg_compression(ovrastream_stream* h, int quality) {
  guarded_void("ovrastream_set_jpeg_compression", [&] { stream_of(h).set_jpeg_compression(quality); });
}

void ovrastream_set_jpeg_crop_compression(ovrastream_stream* h, int plate_quality, int vehicle_quality) {
  guarded_void("ovrastream_set_jpeg_crop_compression",
               [&] { stream_of(h).set_jpeg_crop_compression(plate_quality, vehicle_quality); });
}

void ovrastream_enable_overview_jpeg(ovrastream_stream* h, int enabled, int width, int height, int quality) {
  guarded_void("ovrastream_enable_overview_jpeg",
               [&] { stream_of(h).enable_overview_jpeg(enabled != 0, width, height, quality); });
}

void ovrastream_set_parked_vehicle_detect_params(ovrastream_stream* h, int enabled, long long window_ms,
                                                 float distance_factor, int max_edit_distance) {
  guarded_void("ovrastream_set_parked_vehicle_detect_params", [&] {
    stream_of(h).set_parked_vehicle_detect_params(enabled != 0, window_ms, distance_factor, max_edit_distance);
  });
}

void ovrastream_set_group_parameters(ovrastream_stream* h, int min_group_events, int max_group_events,
                                     float min_confidence, int max_delta_time_ms) {
  guarded_void("ovrastream_set_group_parameters", [&] {
    stream_of(h).set_group_parameters(min_group_events, max_group_events, min_confidence, max_delta_time_ms);
  });
}

void ovrastream_set_plate_groups_consider_trajectory(ovrastream_stream* h, int enabled) {
  guarded_void("ovrastream_set_plate_groups_consider_trajectory",
               [&] { stream_of(h).set_plate_groups_consider_trajectory(enabled != 0); });
}

void ovrastream_set_group_preview(ovrastream_stream* h, int enabled, int min_plates) {
  guarded_void("ovrastream_set_group_preview",
               [&] { stream_of(h).set_group_preview(enabled != 0, min_plates); });
}

// The int is cast to EncodeJpeg with no range check in this layer.
void ovrastream_set_encode_jpeg(ovrastream_stream* h, int mode) {
  guarded_void("ovrastream_set_encode_jpeg",
               [&] { stream_of(h).set_encode_jpeg(static_cast<ovra::EncodeJpeg>(mode)); });
}

void ovrastream_set_record_video(ovrastream_stream* h, int enabled, int store_size, const char* path) {
  guarded_void("ovrastream_set_record_video",
               [&] { stream_of(h).set_record_video(enabled != 0, store_size, text_of(path)); });
}

void ovrastream_set_gpu_async(ovrastream_stream* h, int gpu_id) {
  guarded_void("ovrastream_set_gpu_async", [&] { stream_of(h).set_gpu_async(gpu_id); });
}

// On failure this returns the empty frame record rather than NULL, so NULL means only that memory
// or serialisation failed a second time.
ovrastream_frame_response* ovrastream_process_frame(ovrastream_stream* h, ovrastream_engine* engine) {
  return guarded("ovrastream_process_frame",
                 [&] { return frame_response(stream_of(h).process_frame(engine)); }, empty_frame_response);
}

ovrastream_frame_response* ovrastream_skip_frame(ovrastream_stream* h, int encode_jpeg) {
  return guarded("ovrastream_skip_frame",
                 [&] { return frame_response(stream_of(h).skip_frame(encode_jpeg != 0)); }, empty_frame_response);
}

// On failure this returns an empty batch record (count 0) rather than NULL.
ovrastream_batch_response* ovrastream_process_batch(ovrastream_stream* h, ovrastream_engine* engine) {
  return guarded("ovrastream_process_batch",
                 [&] { return batch_response(stream_of(h).process_batch(engine)); }, empty_batch_response);
}

// If serialisation fails after the pop, the popped groups are lost and "[]" is returned.
char* ovrastream_pop_completed_groups(ovrastream_stream* h, int include_images) {
  return guarded("ovrastream_pop_completed_groups", [&] {
    return _ovrastream_create_group_json_array(stream_of(h).pop_completed_groups(), include_images);
  }, empty_array);
}

char* ovrastream_pop_completed_groups_and_recognize_vehicle(ovrastream_stream* h,
                                                            ovrastream_classifier* classifier,
                                                            int include_images) {
  // Passing nullptr as the engine selects classifier-only recognition.
  return pop_and_recognize("ovrastream_pop_completed_groups_and_recognize_vehicle", h, nullptr, classifier,
                           include_images);
}

char* ovrastream_pop_completed_groups_and_recognize_vehicle_signature(ovrastream_stream* h,
                                                                      ovrastream_engine* engine,
                                                                      ovrastream_classifier* classifier,
                                                                      int include_images) {
  return pop_and_recognize("ovrastream_pop_completed_groups_and_recognize_vehicle_signature", h, engine,
                           classifier, include_images);
}

// Peeked groups never include images. A comma precedes every element except the first, so zero
// groups give "[]".
char* ovrastream_peek_active_groups(ovrastream_stream* h) {
  return guarded("ovrastream_peek_active_groups", [&] {
    const std::vector<OvraGroupResult> groups = stream_of(h).peek_active_groups();
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i > 0) out << ",";
      out << groups[i].toJson(false, false, false);
    }
    out << "]";
    return copy_text(out.str());
  }, empty_array);
}

// Releases every char* returned by this interface, including the failure value "[]".
void ovrastream_free_response_string(char* text) { std::free(text); }

// NULL is accepted. The owned buffers are freed before the struct that points to them.
void ovrastream_free_frame_response(ovrastream_frame_response* response) {
  if (response == nullptr) {
    return;
  }
  std::free(response->results_json);
  std::free(response->jpeg);
  std::free(response);
}

void ovrastream_free_batch_response(ovrastream_batch_response* response) {
  if (response == nullptr) {
    return;
  }
  if (response->frames != nullptr) {
    // Only the first count entries are freed, which matches the partial fill done by
    // batch_response.
    for (uint64_t i = 0; i < response->count; ++i) {
      ovrastream_free_frame_response(response->frames[i]);
    }
  }
  std::free(response->frames);
  std::free(response->results_json);
  std::free(response);
}

}  // extern "C"
