// What FFmpeg, GStreamer and GLib say on their own goes into the process's log
// (ovra::OvraLog) instead of onto standard error, so a person sees the project's words on
// the terminal and in the journal, and the libraries' detail in the log:
//   FFmpeg (av_log): fatal -> warning; error, warning, info -> debug (a parser or decoder
//     reading damaged input says so at "error", and the reader reports what it means);
//     finer than av_log_get_level() -> dropped, as FFmpeg itself does.
//   GLib (g_log, g_warning, g_critical, structured logging): error -> error, critical and
//     warning -> warning, message -> info, info and debug -> debug where GLib would show
//     them (G_MESSAGES_DEBUG).
//   GStreamer's debug log (only what GST_DEBUG asks for): error -> warning, warning ->
//     info, finer -> debug. A GST_DEBUG_FILE set for the process keeps its file as well.
//     Once GStreamer's FFmpeg plugin is loaded it takes FFmpeg's messages over; they come
//     through its "libav" category, and are logged as FFmpeg's, all at debug.
// Each line names its source ("FFmpeg [h264 @ 0x...]: ...", "GLib-GObject: ...",
// "GStreamer <category>: ...") and is made plain text. The stream library routes them when
// it is loaded, before any of these libraries runs; routeLibraryMessages() does the same
// for a process that uses them without it, and does nothing after the first call.
#pragma once

namespace ovra {

void routeLibraryMessages();

}  // namespace ovra
