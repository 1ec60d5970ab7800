#include "picture_size_guard.h"

#include <cstring>

#include <ovrasupport/jpeg.h>

namespace ovra {

namespace {

const char* kWatched = "ovra-picture-size-watched";
const char* kRefused = "ovra-picture-size-refused";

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
void refuse(GstPad* pad, int width, int height) {
  GstElement* decoder = gst_pad_get_parent_element(pad);
  if (decoder == nullptr) return;
  if (g_object_get_data(G_OBJECT(decoder), kRefused) == nullptr) {
    g_object_set_data(G_OBJECT(decoder), kRefused, GINT_TO_POINTER(1));
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE,
                                        ovrasupport::pictureSizeRefusal(width, height).c_str());
    GstStructure* details = gst_structure_new(kPictureRefusedDetails, "width", G_TYPE_INT, width, "height",
                                              G_TYPE_INT, height, nullptr);
    gst_element_post_message(decoder,
                             gst_message_new_error_with_details(GST_OBJECT(decoder), error, nullptr, details));
    g_error_free(error);
  }
  gst_object_unref(decoder);
}

bool refused(GstPad* pad) {
  GstElement* decoder = gst_pad_get_parent_element(pad);
  if (decoder == nullptr) return false;
  const bool is = g_object_get_data(G_OBJECT(decoder), kRefused) != nullptr;
  gst_object_unref(decoder);
  return is;
}

bool carries_jpeg(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const bool jpeg = caps != nullptr && gst_caps_get_size(caps) > 0 &&
                    gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg");
  if (caps != nullptr) gst_caps_unref(caps);
  return jpeg;
}

// The decoder's input: caps a parser or demuxer read (the size is refused before the
// decoder sees a byte), then nothing at all once the decoder is refused.
GstPadProbeReturn on_input(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      int width = 0;
      int height = 0;
      if (size_beyond_limit(caps, width, height)) {
        refuse(pad, width, height);
        return GST_PAD_PROBE_DROP;
      }
    }
    return GST_PAD_PROBE_OK;
  }
  if (refused(pad)) return GST_PAD_PROBE_DROP;
  // JPEG pictures come without a size in their caps where no parser reads them (an MJPEG
  // camera's parts): each one's header is read by the decoder library the JPEG decoder
  // uses, before the decoder gets it.
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0 || buffer == nullptr || !carries_jpeg(pad)) {
    return GST_PAD_PROBE_OK;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  int width = 0;
  int height = 0;
  const bool beyond = ovrasupport::jpegDeclaredSize(map.data, map.size, width, height) &&
                      !ovrasupport::imageSizeWithinLimits(width, height);
  gst_buffer_unmap(buffer, &map);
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
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER |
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

void watch(GstElement* element) {
  if (!is_picture_decoder(element) || g_object_get_data(G_OBJECT(element), kWatched) != nullptr) return;
  g_object_set_data(G_OBJECT(element), kWatched, GINT_TO_POINTER(1));
  gst_element_foreach_pad(element, watch_pad, nullptr);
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
