#include "picture_size_guard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <ovrasupport/jpeg.h>

#include "coded_picture_size.h"

namespace ovra {

namespace {

const char* kWatched = "ovra-picture-size-watched";
const char* kRefused = "ovra-picture-size-refused";
const char* kStream = "ovra-picture-coded-stream";
const char* kPartHeld = "ovra-picture-part-held";

// The first width and height in `caps` beyond the limit; false when they are within it or
// the caps name no size.
bool size_beyond_limit(const GstCaps* caps, int& width, int& height) {
  for (guint i = 0; caps != nullptr && i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    int w = 0;
    int h = 0;
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) &&
        !ovrasupport::imageSizeWithinLimits(w, h)) {
      width = w;
      height = h;
      return true;
    }
  }
  return false;
}

// Marks the decoder refused (it is handed nothing more) and says why on the bus, once.
void refuse_with(GstPad* pad, const std::string& why, GstStructure* details) {
  GstElement* decoder = gst_pad_get_parent_element(pad);
  if (decoder != nullptr && g_object_get_data(G_OBJECT(decoder), kRefused) == nullptr) {
    g_object_set_data(G_OBJECT(decoder), kRefused, GINT_TO_POINTER(1));
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, why.c_str());
    gst_element_post_message(decoder,
                             gst_message_new_error_with_details(GST_OBJECT(decoder), error, nullptr, details));
    details = nullptr;
    g_error_free(error);
  }
  if (details != nullptr) gst_structure_free(details);
  if (decoder != nullptr) gst_object_unref(decoder);
}

void refuse(GstPad* pad, int width, int height) {
  if (width == kUnreadable) {
    refuse_with(pad, kUnreadableRefusal,
                gst_structure_new(kPictureRefusedDetails, "unreadable", G_TYPE_BOOLEAN, TRUE, nullptr));
    return;
  }
  refuse_with(pad, ovrasupport::pictureSizeRefusal(width, height),
              gst_structure_new(kPictureRefusedDetails, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                nullptr));
}

// A format whose picture size cannot be read before its decoder reads it is not decoded.
void refuse_format(GstPad* pad, const char* type) {
  refuse_with(pad, std::string("Video coded as ") + type + " refused: its picture size cannot be checked before decoding",
              gst_structure_new(kPictureRefusedDetails, "format", G_TYPE_STRING, type, nullptr));
}

bool refused(GstPad* pad) {
  GstElement* decoder = gst_pad_get_parent_element(pad);
  if (decoder == nullptr) return false;
  const bool is = g_object_get_data(G_OBJECT(decoder), kRefused) != nullptr;
  gst_object_unref(decoder);
  return is;
}

// How the coded pictures a caps describes declare their size; Other for a format whose
// size this guard cannot read.
CodedStream coded_stream(const GstStructure* s) {
  CodedStream stream;
  const std::string type = gst_structure_get_name(s);
  const char* form = gst_structure_get_string(s, "stream-format");
  const std::string format = form != nullptr ? form : "";
  int version = 0;
  if (type == "image/jpeg") {
    stream.format = CodedFormat::Jpeg;
  } else if (type == "video/x-h264") {
    stream.format = CodedFormat::H264;
    if (format == "avc" || format == "avc3") {
      stream.length_size = 4;
      stream.framing_unknown = true;   // until codec data says
    }
  } else if (type == "video/x-h265") {
    stream.format = CodedFormat::H265;
    if (format == "hvc1" || format == "hev1") {
      stream.length_size = 4;
      stream.framing_unknown = true;
    }
  } else if (type == "video/x-vp8") {
    stream.format = CodedFormat::Vp8;
  } else if (type == "video/x-vp9") {
    stream.format = CodedFormat::Vp9;
  } else if (type == "video/x-av1") {
    stream.format = CodedFormat::Av1;
    stream.length_delimited = format == "annexb";
  } else if (type == "video/mpeg" && gst_structure_get_int(s, "mpegversion", &version)) {
    if (version == 1 || version == 2) stream.format = CodedFormat::MpegVideo;
    if (version == 4) stream.format = CodedFormat::Mpeg4Part2;
  }
  return stream;
}

// Calls `seen` with each size the buffer's bytes declare.
void buffer_sizes(GstBuffer* buffer, CodedStream& stream, const SizeSeen& seen) {
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  coded_sizes(stream, map.data, map.size, seen);
  gst_buffer_unmap(buffer, &map);
}

// The first size a buffer declares beyond the limit.
bool buffer_beyond_limit(GstBuffer* buffer, CodedStream& stream, int& width, int& height) {
  bool beyond = false;
  buffer_sizes(buffer, stream, [&](long long w, long long h) {
    if (beyond || ovrasupport::imageSizeWithinLimits(w, h)) return;
    beyond = true;
    width = static_cast<int>(std::min<long long>(w, INT32_MAX));
    height = static_cast<int>(std::min<long long>(h, INT32_MAX));
  });
  return beyond;
}

// A caps event: its size, its format, and the sizes in its codec data. The coded stream is
// kept on the pad for the buffers after it.
bool caps_refused(GstPad* pad, GstCaps* caps) {
  int width = 0;
  int height = 0;
  if (size_beyond_limit(caps, width, height)) {
    refuse(pad, width, height);
    return true;
  }
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  auto stream = std::make_unique<CodedStream>(coded_stream(s));
  if (stream->format == CodedFormat::Other) {
    refuse_format(pad, gst_structure_get_name(s));
    return true;
  }
  const GValue* data = gst_structure_get_value(s, "codec_data");
  if (data != nullptr && G_VALUE_HOLDS(data, GST_TYPE_BUFFER)) {
    GstMapInfo map;
    GstBuffer* buffer = gst_value_get_buffer(data);
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      bool beyond = false;
      codec_data_sizes(*stream, map.data, map.size, [&](long long w, long long h) {
        if (beyond || ovrasupport::imageSizeWithinLimits(w, h)) return;
        beyond = true;
        width = static_cast<int>(std::min<long long>(w, INT32_MAX));
        height = static_cast<int>(std::min<long long>(h, INT32_MAX));
      });
      gst_buffer_unmap(buffer, &map);
      if (beyond) {
        refuse(pad, width, height);
        return true;
      }
    }
  }
  g_object_set_data_full(G_OBJECT(pad), kStream, stream.release(),
                         [](gpointer p) { delete static_cast<CodedStream*>(p); });
  return false;
}

// The decoder's input: the caps (the size a parser or demuxer read, the format and its
// codec data), then every buffer's own bytes, each picture size they declare checked
// before the decoder sees them; nothing at all once the decoder is refused.
GstPadProbeReturn on_input(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) != 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (refused(pad) || caps_refused(pad, caps)) return GST_PAD_PROBE_DROP;
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      // After a flush the bytes start afresh (a seek): so does the reading of pictures.
      if (auto* stream = static_cast<CodedStream*>(g_object_get_data(G_OBJECT(pad), kStream))) {
        stream->jpeg = JpegWalk();
      }
    }
    return GST_PAD_PROBE_OK;
  }
  if (refused(pad)) return GST_PAD_PROBE_DROP;
  auto* stream = static_cast<CodedStream*>(g_object_get_data(G_OBJECT(pad), kStream));
  if (stream == nullptr) return GST_PAD_PROBE_OK;
  int width = 0;
  int height = 0;
  bool beyond = false;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    beyond = buffer_beyond_limit(GST_PAD_PROBE_INFO_BUFFER(info), *stream, width, height);
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list != nullptr && i < gst_buffer_list_length(list) && !beyond; ++i) {
      beyond = buffer_beyond_limit(gst_buffer_list_get(list, i), *stream, width, height);
    }
  }
  if (!beyond) return GST_PAD_PROBE_OK;
  refuse(pad, width, height);
  return GST_PAD_PROBE_DROP;
}

// A pool that takes no configuration (an active pool refuses one): offered to a decoder
// whose output is beyond the limit, it fails the decoder's negotiation before the decoder
// makes a picture buffer.
GstBufferPool* refusing_pool() {
  GstBufferPool* pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, nullptr, 1, 0, 1);
  gst_buffer_pool_set_config(pool, config);
  gst_buffer_pool_set_active(pool, TRUE);
  return pool;
}

// The decoder's output: the size it read itself from the picture's header, announced with
// the allocation query it makes before allocating.
GstPadProbeReturn on_output(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  int width = 0;
  int height = 0;
  if (!size_beyond_limit(caps, width, height)) return GST_PAD_PROBE_OK;
  refuse(pad, width, height);
  GstBufferPool* pool = refusing_pool();
  gst_query_add_allocation_pool(query, pool, 1, 0, 1);
  gst_object_unref(pool);
  return GST_PAD_PROBE_HANDLED;
}

gboolean watch_pad(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_IS_SINK(pad)) {
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH |
                                                   GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_input, nullptr, nullptr);
  } else {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, on_output, nullptr, nullptr);
  }
  return TRUE;
}

bool is_picture_decoder(GstElement* element) {
  if (GST_IS_BIN(element)) return false;   // decodebin: the decoders inside are watched
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass != nullptr && std::strstr(klass, "Decoder") != nullptr &&
         (std::strstr(klass, "Video") != nullptr || std::strstr(klass, "Image") != nullptr);
}

// ---- units gathered before a decoder (a sample, chunk, packet, part or unit) ----

// A demuxer, parser or depayloader fed by pushes keeps the unit it is gathering until the
// unit is whole, whatever the container says its size is: the bytes it took since a unit
// last came out are what it holds. Counted for the element as a whole (nothing comes out:
// a sample or chunk claiming a huge size), and for each of its picture outputs apart (a
// video packet that never ends while sound packets still come out beside it).
struct Gathered {
  std::mutex lock;
  uint64_t since_any = 0;
  std::map<GstPad*, uint64_t> since_picture;   // the outputs whose caps are video or pictures
};

// The bytes the element holds at most after `size` more came in.
uint64_t gather(Gathered& held, uint64_t size) {
  std::lock_guard<std::mutex> lock(held.lock);
  uint64_t most = held.since_any += size;
  for (auto& pad : held.since_picture) most = std::max(most, pad.second += size);
  return most;
}

GstPadProbeReturn on_gatherer_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (refused(pad)) return GST_PAD_PROBE_DROP;
  uint64_t size = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    size = gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  }
  const uint64_t held = gather(*static_cast<Gathered*>(data), size);
  if (held <= kMaxPartBytes) return GST_PAD_PROBE_OK;
  refuse_with(pad,
              "More than " + std::to_string(kMaxPartBytes >> 20) +
                  " MiB of one picture refused: the camera sends no picture within the size limit",
              gst_structure_new(kPictureRefusedDetails, "part-bytes", G_TYPE_UINT64, held, nullptr));
  return GST_PAD_PROBE_DROP;
}

bool carries_pictures(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const char* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  return g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/");
}

GstPadProbeReturn on_gatherer_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* held = static_cast<Gathered*>(data);
  std::lock_guard<std::mutex> lock(held->lock);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (carries_pictures(caps)) {
        held->since_picture.emplace(pad, 0);
      } else {
        held->since_picture.erase(pad);
      }
    }
    return GST_PAD_PROBE_OK;
  }
  held->since_any = 0;
  auto it = held->since_picture.find(pad);
  if (it != held->since_picture.end()) it->second = 0;
  return GST_PAD_PROBE_OK;
}

void on_gatherer_pad(GstElement* element, GstPad* pad, gpointer) {
  if (!GST_PAD_IS_SRC(pad)) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_gatherer_output, g_object_get_data(G_OBJECT(element), kPartHeld), nullptr);
}

void on_gatherer_pad_removed(GstElement* element, GstPad* pad, gpointer) {
  auto* held = static_cast<Gathered*>(g_object_get_data(G_OBJECT(element), kPartHeld));
  std::lock_guard<std::mutex> lock(held->lock);
  held->since_picture.erase(pad);
}

// Elements that gather units before a decoder: demuxers, parsers and depayloaders (and the
// decoders themselves, watched with the decoders). Only pushed bytes are counted: an
// element reading a file by offsets (pulling) takes a unit in one read of its own size,
// bounded by the file.
bool gathers_units(GstElement* element) {
  if (GST_IS_BIN(element)) return false;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  return klass != nullptr && (std::strstr(klass, "Demuxer") != nullptr || std::strstr(klass, "Parser") != nullptr ||
                              std::strstr(klass, "Depayloader") != nullptr);
}

void watch_gatherer(GstElement* element) {
  auto* held = new Gathered;
  g_object_set_data_full(G_OBJECT(element), kPartHeld, held, [](gpointer p) { delete static_cast<Gathered*>(p); });
  GstIterator* it = gst_element_iterate_pads(element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    if (GST_PAD_IS_SINK(pad)) {
      gst_pad_add_probe(pad,
                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_PUSH | GST_PAD_PROBE_TYPE_BUFFER |
                                                     GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_gatherer_input, held, nullptr);
    } else {
      on_gatherer_pad(element, pad, nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  g_signal_connect(element, "pad-added", G_CALLBACK(on_gatherer_pad), nullptr);
  g_signal_connect(element, "pad-removed", G_CALLBACK(on_gatherer_pad_removed), nullptr);
}

void watch(GstElement* element) {
  if (g_object_get_data(G_OBJECT(element), kWatched) != nullptr) return;
  if (is_picture_decoder(element)) {
    g_object_set_data(G_OBJECT(element), kWatched, GINT_TO_POINTER(1));
    gst_element_foreach_pad(element, watch_pad, nullptr);
    // A decoder keeps the units it has not decoded yet (all of them, when none decodes).
    watch_gatherer(element);
  } else if (gathers_units(element)) {
    g_object_set_data(G_OBJECT(element), kWatched, GINT_TO_POINTER(1));
    watch_gatherer(element);
  }
}

void on_added(GstBin*, GstElement* element, gpointer) { watch(element); }
void on_deep_added(GstBin*, GstBin*, GstElement* element, gpointer) { watch(element); }

}  // namespace

void guard_picture_sizes(GstElement* pipeline) {
  if (pipeline == nullptr) return;
  if (!GST_IS_BIN(pipeline)) {
    watch(pipeline);
    return;
  }
  g_signal_connect(pipeline, "element-added", G_CALLBACK(on_added), nullptr);
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_deep_added), nullptr);
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        watch(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace ovra
