/*
 * Turns libjpeg's fatal errors into a longjmp to the guard's jump buffer and drops its messages. A
 * progress callback aborts the same way when the thread is asked to stop or the scan count passes
 * kMaxJpegScans. attach() must come before create(), so that err is already set when the decoder
 * is created.
 */
#include "libjpeg_guard.h"

#include <cstddef>

#include "ovrasupport/work_stop.h"

namespace ovrasupport::detail {

namespace {

LibjpegGuard& guardOf(j_common_ptr info) {
  // attach() points info->err at this guard's own errors field, so stepping back by that field's
  // offset recovers the guard.
  return *reinterpret_cast<LibjpegGuard*>(reinterpret_cast<char*>(info->err) - offsetof(LibjpegGuard, errors));
}

[[noreturn]] void onError(j_common_ptr info) { std::longjmp(guardOf(info).jump, 1); }

void onMessage(j_common_ptr, int) {}

void onProgress(j_common_ptr info) {
  LibjpegGuard& guard = guardOf(info);
  if (stopRequested()) {
    guard.stopped = true;
    onError(info);
  }
  if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    onError(info);
  }
}

}  // namespace

void LibjpegGuard::attach(jpeg_decompress_struct& info) {
  info.err = jpeg_std_error(&errors);
  errors.error_exit = onError;
  errors.emit_message = onMessage;
}

void LibjpegGuard::create(jpeg_decompress_struct& info) {
  jpeg_create_decompress(&info);
  // Set after the creation, which clears everything but the error handling.
  progress.progress_monitor = onProgress;
  info.progress = &progress;
}

}  // namespace ovrasupport::detail
