/*
 * Runs a GStreamer RTSP server on a private GLib main loop owned by a dedicated thread. Every
 * server call from the test thread is handed to that thread through run and waited for. The media
 * factory is built from a launch string derived from the config. When a media is configured, the
 * server keeps a reference to its pipeline and, for test-supplied frames, connects a per-media
 * Feed to the appsrc. The config is shared with streaming threads under media_mutex. set_size and
 * restart rewrite it, and the feed or the named capsfilter picks up the change.
 */
#include "kestrova_testing/rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova_testing {

namespace {

std::string encoder_and_payloader(const RtspStreamConfig& c) {
  // One keyframe per second of video, for example key-int-max=25 at 25 fps. A rate of zero or less
  // still gives 1.
  const std::string keys = std::to_string(std::max(1, c.fps));
  if (c.encoding == "h265") {
    // config-interval=1 repeats the parameter sets every second so a client joining mid-stream can
    // start decoding.
    return "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=" + keys +
           " ! rtph265pay name=pay0 pt=96 config-interval=1";
  }
  if (c.encoding == "jpeg") {
    // JPEG uses RTP's static payload type 26; the H.26x payloaders use dynamic type 96.
    return "jpegenc quality=90 ! rtpjpegpay name=pay0 pt=26";
  }
  return "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=" + keys +
         " ! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1";
}

std::string raw_caps(const RtspStreamConfig& c, bool bgr) {
  // For example, 640x480 at 25 fps with bgr gives
  // "video/x-raw,format=BGR,width=640,height=480,framerate=25/1".
  return std::string("video/x-raw") + (bgr ? ",format=BGR" : "") + ",width=" + std::to_string(c.width) +
         ",height=" + std::to_string(c.height) + ",framerate=" + std::to_string(c.fps) + "/1";
}

}  // namespace

struct RtspServer::Impl {
  RtspStreamConfig config;
  std::string mount;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loop_thread;

  // Touched on the loop thread only (start and stop run there).
  GstRTSPServer* server = nullptr;
  GstRTSPMediaFactory* factory = nullptr;   // owned by the server's mount points
  guint source_id = 0;
  // Zero until the first successful start. After that it keeps the port so later starts bind the
  // same one.
  int bound_port = 0;
  // Atomic so running() can read it from the test thread while the loop thread sets it.
  std::atomic<bool> is_running{false};

  mutable std::mutex media_mutex;
  // Replaced by each new media and read by set_size; guarded by media_mutex like config.
  GstElement* media_element = nullptr;   // the playing media's bin (a reference)
  std::atomic<int> served{0};

  // One media's frame feed: owned by the appsrc signal connection.
  struct Feed {
    // The server state that supplies the config and the served-frame count.
    Impl* owner;
    // Number of the next frame, which also sets its timestamp.
    int index = 0;
    cv::Size size;   // the size of the caps the appsrc announces now
  };

  Impl(RtspStreamConfig c, std::string m) : config(std::move(c)), mount(std::move(m)) {
    gst_init(nullptr, nullptr);
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_thread = std::thread([this, &ready] {
      // Making the context the thread default lets sources the server creates on this thread
      // attach to this loop.
      g_main_context_push_thread_default(context);
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle, [](gpointer p) -> gboolean {
            // The idle source runs only once the loop is running, so the constructor returns only
            // when run() can be served.
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
          },
          &ready, nullptr);
      g_source_attach(idle, context);
      g_source_unref(idle);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    // Waiting also keeps the stack-held promise alive for as long as the thread uses it.
    started.wait();
  }

  ~Impl() {
    // The server is torn down on its own thread before the loop is stopped.
    run([this] { stop_here(); });
    g_main_loop_quit(loop);
    loop_thread.join();
    // Let pending teardown callbacks of the server run out.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    // Releases the last media reference only after the loop thread can no longer replace it.
    clear_media();
  }

  // Runs `fn` on the loop thread and waits for it.
  void run(const std::function<void()>& fn) {
    // Lives on the caller's stack, which stays valid because the caller waits on done.
    struct Call {
      const std::function<void()>* fn;
      std::promise<void> done;
    } call{&fn, {}};
    auto done = call.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          // Exceptions are swallowed so the promise is always fulfilled; otherwise the caller
          // would wait forever.
          try {
            (*c->fn)();
          } catch (...) {
          }
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    done.wait();
  }

  std::string launch() const {
    // A full launch description overrides every other setting, so size, encoding and the frame
    // source are ignored.
    if (!config.launch.empty()) return config.launch;
    std::string source;
    if (config.frames) {
      // The appsrc is named "src" and the capsfilter "size": on_media_configure and set_size find
      // the elements by these names. Both paths convert to I420 for the encoders.
      source = "appsrc name=src is-live=true format=time caps=" + raw_caps(config, true) +
               " ! videoconvert ! video/x-raw,format=I420";
    } else {
      source = "videotestsrc is-live=true pattern=" + config.pattern + " ! capsfilter name=size caps=" +
               raw_caps(config, false) + " ! videoconvert ! video/x-raw,format=I420";
    }
    return "( " + source + " ! " + encoder_and_payloader(config) + " )";
  }

  void clear_media() {
    std::lock_guard<std::mutex> lock(media_mutex);
    if (media_element) gst_object_unref(media_element);
    media_element = nullptr;
  }

  static void on_need_data(GstElement* appsrc, guint /*length*/, gpointer data) {
    auto* feed = static_cast<Feed*>(data);
    Impl* self = feed->owner;
    try {
      RtspStreamConfig c;
      {
        std::lock_guard<std::mutex> lock(self->media_mutex);
        // A copy made under the lock gives one consistent size and frame function even if set_size
        // or restart changes the config at the same time.
        c = self->config;
      }
      // A size change takes effect between two frames: new caps, then frames of that size.
      const cv::Size size(c.width, c.height);
      if (size != feed->size) {
        GstCaps* caps = gst_caps_from_string(raw_caps(c, true).c_str());
        gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
        gst_caps_unref(caps);
        feed->size = size;
      }
      cv::Mat frame = c.frames(feed->index, size);
      if (frame.empty() || frame.type() != CV_8UC3 || frame.cols != c.width || frame.rows != c.height) {
        // A frame that is empty, not 8-bit BGR, or the wrong size is replaced by a mid-grey frame,
        // so the announced caps always match the data.
        frame = cv::Mat(c.height, c.width, CV_8UC3, cv::Scalar(128, 128, 128));
      }
      if (!frame.isContinuous()) frame = frame.clone();
      const size_t bytes = frame.total() * frame.elemSize();
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
      gst_buffer_fill(buffer, 0, frame.data, bytes);
      const GstClockTime duration = gst_util_uint64_scale_int(GST_SECOND, 1, std::max(1, c.fps));
      // Timestamps follow the frame count, for example 40 ms per frame at 25 fps, so frame 10 has
      // PTS 400 ms.
      GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(feed->index) * duration;
      GST_BUFFER_DURATION(buffer) = duration;
      ++feed->index;
      ++self->served;
      gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    } catch (...) {
      // An exception from the test's frame function ends the stream instead of escaping into
      // GStreamer.
      gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
    }
  }

  static void on_media_configure(GstRTSPMediaFactory* /*factory*/, GstRTSPMedia* media, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    {
      std::lock_guard<std::mutex> lock(self->media_mutex);
      if (self->media_element) gst_object_unref(self->media_element);
      // The factory is shared, so this usually holds the one live media; a newer media replaces
      // and releases the older reference.
      self->media_element = GST_ELEMENT(gst_object_ref(element));
    }
    if (GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src")) {
      cv::Size size;
      {
        std::lock_guard<std::mutex> lock(self->media_mutex);
        size = cv::Size(self->config.width, self->config.height);
      }
      auto* feed = new Feed{self, 0, size};
      // The Feed belongs to the signal connection and is deleted when that connection's closure is
      // destroyed.
      g_signal_connect_data(appsrc, "need-data", G_CALLBACK(on_need_data), feed,
                            [](gpointer p, GClosure*) { delete static_cast<Feed*>(p); },
                            GConnectFlags(0));
      gst_object_unref(appsrc);
    }
    gst_object_unref(element);
  }

  static GstRTSPFilterResult close_client(GstRTSPServer*, GstRTSPClient*, gpointer) {
    // Used to drop every connected client on stop.
    return GST_RTSP_FILTER_REMOVE;
  }

  bool start_here() {
    // A non-null server means it is already running, so a second start does nothing.
    if (server) return true;
    server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    // Service "0" lets the system pick a free port on the first start.
    gst_rtsp_server_set_service(server, bound_port > 0 ? std::to_string(bound_port).c_str() : "0");
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch().c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), this);
    if (!config.user.empty()) {
      GstRTSPAuth* auth = gst_rtsp_auth_new();
      // Basic credentials map to a token carrying the "viewer" role; the factory grants that role
      // access and construction below, and other requests are refused.
      GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
      gchar* basic = gst_rtsp_auth_make_basic(config.user.c_str(), config.password.c_str());
      gst_rtsp_auth_add_basic(auth, basic, token);
      g_free(basic);
      gst_rtsp_token_unref(token);
      gst_rtsp_server_set_auth(server, auth);
      // The server and token now hold their own references, so the local ones are released.
      g_object_unref(auth);
      gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                      GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    gst_rtsp_mount_points_add_factory(mounts, mount.c_str(), factory);
    g_object_unref(mounts);

    GError* error = nullptr;
    // Binding happens here; on failure the server is discarded and bound_port stays as it was for
    // the next attempt.
    GSource* source = gst_rtsp_server_create_source(server, nullptr, &error);
    if (source == nullptr) {
      if (error) g_error_free(error);
      g_object_unref(server);
      server = nullptr;
      return false;
    }
    source_id = g_source_attach(source, context);
    g_source_unref(source);
    bound_port = gst_rtsp_server_get_bound_port(server);
    is_running = true;
    return true;
  }

  void stop_here() {
    if (!server) return;
    // Clients are removed before the listening source and the sessions so nothing new arrives
    // during teardown.
    gst_rtsp_server_client_filter(server, close_client, nullptr);
    if (GSource* source = g_main_context_find_source_by_id(context, source_id)) g_source_destroy(source);
    source_id = 0;
    if (GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server)) {
      gst_rtsp_session_pool_filter(pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) {
        return GST_RTSP_FILTER_REMOVE;
      }, nullptr);
      g_object_unref(pool);
    }
    g_object_unref(server);
    server = nullptr;
    // The factory belonged to the mount points of the server just released.
    factory = nullptr;
    is_running = false;
    clear_media();
  }
};

RtspServer::RtspServer(RtspStreamConfig config, std::string mount)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(mount))) {}

RtspServer::~RtspServer() = default;

bool RtspServer::start() {
  bool ok = false;
  // ok is written on the loop thread, but run waits, so it is set when read here.
  impl_->run([&] { ok = impl_->start_here(); });
  return ok;
}

void RtspServer::stop() {
  impl_->run([&] { impl_->stop_here(); });
  // Pipelines of closed sessions shut down on the loop thread; give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool RtspServer::restart() {
  stop();
  return start();
}

bool RtspServer::restart(const RtspStreamConfig& config) {
  stop();
  {
    std::lock_guard<std::mutex> lock(impl_->media_mutex);
    // Streaming threads read the config under this lock. The new launch string is built by the
    // start below.
    impl_->config = config;
  }
  return start();
}

bool RtspServer::running() const { return impl_->is_running.load(); }

int RtspServer::port() const { return impl_->bound_port; }

std::string RtspServer::url() const {
  return "rtsp://127.0.0.1:" + std::to_string(impl_->bound_port) + impl_->mount;
}

std::string RtspServer::media_launch() const {
  std::lock_guard<std::mutex> lock(impl_->media_mutex);
  return impl_->launch();
}

bool RtspServer::set_size(int width, int height) {
  GstElement* element = nullptr;
  RtspStreamConfig c;
  {
    std::lock_guard<std::mutex> lock(impl_->media_mutex);
    // The size is stored first so new media and the running feed both use it.
    impl_->config.width = width;
    impl_->config.height = height;
    c = impl_->config;
    if (impl_->media_element) element = GST_ELEMENT(gst_object_ref(impl_->media_element));
  }
  // Media built later (a client that reconnects) starts at the new size too.
  impl_->run([&] {
    // The factory is touched only on the loop thread, so its launch string is replaced there.
    if (impl_->factory) gst_rtsp_media_factory_set_launch(impl_->factory, impl_->launch().c_str());
  });
  if (element == nullptr) return false;
  bool changed = false;
  if (GstElement* filter = gst_bin_get_by_name_recurse_up(GST_BIN(element), "size")) {
    GstCaps* caps = gst_caps_from_string(raw_caps(c, false).c_str());
    // Setting new caps on the capsfilter makes videotestsrc renegotiate mid-stream.
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(filter);
    changed = true;
  } else if (GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src")) {
    // The frame feed switches caps itself before its next frame.
    gst_object_unref(appsrc);
    changed = true;
  }
  gst_object_unref(element);
  // A custom launch with neither named element returns false, though the config still holds the
  // new size.
  return changed;
}

int RtspServer::frames_served() const { return impl_->served.load(); }

RtspStreamConfig loopingPlateCamera(const PlateVideo& video) {
  RtspStreamConfig config;
  config.width = video.size.width;
  config.height = video.size.height;
  config.fps = video.fps;
  // The index wraps around the clip's length; for example, with 50 frames, index 53 draws frame 3.
  // The video is captured by copy.
  config.frames = [video](int index, cv::Size) { return drawFrame(video, index % video.frames); };
  return config;
}

}  // namespace kestrova_testing
