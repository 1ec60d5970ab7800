#include <ovrastream/library_messages.h>

#include <glib.h>
#include <gst/gst.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <ovralog/limited_log.h>
#include <ovralog/ovralog.h>
#include <ovrasupport/terminal_text.h>

namespace ovra {

namespace {

// A line a library writes in pieces is kept until its end, at most this long.
constexpr size_t kMaxLine = 2048;

// Whether a line at `level` would be kept: a library's detail is not even formatted when
// the log drops it (a damaged file makes a decoder talk for every picture).
bool kept(int level) {
  const OvraLog& log = OvraLog::instance();
  return level >= log.logLevel() || log.capture();
}

// A library caught in a loop repeats its complaint as fast as it can (a streaming server's
// assertion on a closed connection, 50,000 lines a second): at most this many lines of a
// level are written every 10 s, the rest counted in one line.
constexpr int kLinesPerInterval = 200;

void write_line(int level, const std::string& source, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  // Never destroyed: libraries' threads may still talk while the process exits.
  static LimitedLog* const limits[] = {
      new LimitedLog(OVRA_LOG_DEBUG, "the codec libraries' debug messages", kLinesPerInterval),
      new LimitedLog(OVRA_LOG_INFO, "the codec libraries' messages", kLinesPerInterval),
      new LimitedLog(OVRA_LOG_WARN, "the codec libraries' warnings", kLinesPerInterval),
      new LimitedLog(OVRA_LOG_ERROR, "the codec libraries' errors", kLinesPerInterval),
  };
  const std::string line = source + ": " + ovrasupport::terminal_text(text);
  if (level < OVRA_LOG_DEBUG || level > OVRA_LOG_ERROR) {
    OvraLog::instance().write(level, line);
    return;
  }
  limits[level - OVRA_LOG_DEBUG]->note(line);
}

// ---- FFmpeg

int ffmpeg_level(int level) { return level <= AV_LOG_FATAL ? OVRA_LOG_WARN : OVRA_LOG_DEBUG; }

void on_ffmpeg(void* context, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  // A line may come in several calls; the first carries the context's prefix.
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  const int mapped = ffmpeg_level(level);
  if (!kept(mapped)) {
    pending.clear();
    const size_t length = format ? std::strlen(format) : 0;
    print_prefix = length > 0 && format[length - 1] == '\n';
    return;
  }
  char piece[1024];
  av_log_format_line2(context, level, format, args, piece, sizeof piece, &print_prefix);
  pending += piece;
  if (print_prefix || pending.size() >= kMaxLine) {
    if (pending.size() > kMaxLine) pending.resize(kMaxLine);
    write_line(mapped, "FFmpeg", pending);
    pending.clear();
  }
}

// ---- GLib (g_log and structured logging alike reach the writer)

GLogWriterOutput on_glib(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string message;
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value) {
      const char* value = static_cast<const char*>(fields[i].value);
      message = fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(fields[i].length));
    } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  int level = OVRA_LOG_DEBUG;
  if (flags & G_LOG_LEVEL_ERROR) {
    level = OVRA_LOG_ERROR;
  } else if (flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    level = OVRA_LOG_WARN;
  } else if (flags & G_LOG_LEVEL_MESSAGE) {
    level = OVRA_LOG_INFO;
  } else if (g_log_writer_default_would_drop(flags, domain)) {
    return G_LOG_WRITER_HANDLED;
  }
  if (message.size() > kMaxLine) message.resize(kMaxLine);
  if (kept(level)) write_line(level, domain ? std::string(domain) : std::string("GLib"), message);
  // A fatal message ends the process next: it goes where GLib puts it as well.
  if (flags & G_LOG_FLAG_FATAL) return g_log_writer_default(flags, fields, count, nullptr);
  return G_LOG_WRITER_HANDLED;
}

// ---- GStreamer's debug log

int gstreamer_level(GstDebugLevel level) {
  if (level == GST_LEVEL_ERROR) return OVRA_LOG_WARN;
  if (level == GST_LEVEL_WARNING) return OVRA_LOG_INFO;
  return OVRA_LOG_DEBUG;
}

// GStreamer's FFmpeg plugin, once loaded, takes FFmpeg's messages over (it sets its own
// callback) and passes them on under this category, at levels that no longer tell a
// fatal message from a note: they are FFmpeg's, and logged as FFmpeg's, at debug.
constexpr const char* kFfmpegCategory = "libav";

void on_gstreamer(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                  GstDebugMessage* message, gpointer) {
  const char* name = category ? gst_debug_category_get_name(category) : "default";
  const bool ffmpeg = std::strcmp(name, kFfmpegCategory) == 0;
  const int mapped = ffmpeg ? OVRA_LOG_DEBUG : gstreamer_level(level);
  if (!kept(mapped)) return;
  const gchar* text = gst_debug_message_get(message);
  if (ffmpeg) {
    std::string line = text ? text : "";
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    write_line(mapped, "FFmpeg", line);
    return;
  }
  std::string source = "GStreamer ";
  source += name;
  if (const gchar* object = gst_debug_message_get_id(message)) {
    source += " <";
    source += object;
    source += ">";
  }
  std::string line = text ? text : "";
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  write_line(mapped, ovrasupport::terminal_text(source), line);
}

// Installed when the library is loaded: FFmpeg and GStreamer may be used by any of its
// callers, from any thread, before any of them could install it.
struct RouteWhenLoaded {
  RouteWhenLoaded() { routeLibraryMessages(); }
} route_when_loaded;

}  // namespace

void routeLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback(on_ffmpeg);
    // Once per process (GLib refuses a second writer): nothing else here sets one.
    g_log_set_writer_func(on_glib, nullptr, nullptr);
    // Before gst_init this also keeps GStreamer from adding its own printer later.
    if (std::getenv("GST_DEBUG_FILE") == nullptr) gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(on_gstreamer, nullptr, nullptr);
    // What FFmpeg says through GStreamer's plugin reaches that log as well (its debug
    // and trace lines excepted, as FFmpeg's own level leaves them out).
    gst_debug_set_threshold_for_name(kFfmpegCategory, GST_LEVEL_INFO);
  });
}

}  // namespace ovra
