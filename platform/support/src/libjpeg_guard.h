// What every decoding on libjpeg's own interface sets up: its errors turned into a jump back
// to the caller (libjpeg would end the process), its warnings kept quiet, and a progress
// check that gives up once the calling thread's work is to stop (ovrasupport::stopRequested)
// or a picture comes in more scans than any camera or encoder writes (each scan of a
// progressive picture passes over all of its coefficients: thousands of empty ones cost
// seconds from a few kilobytes).
#pragma once

#include <csetjmp>
#include <cstdio>   // jpeglib.h needs FILE

#include <jpeglib.h>

namespace ovrasupport::detail {

// The most scans a picture may come in (a progressive encoder writes about ten).
constexpr int kMaxJpegScans = 100;

struct LibjpegGuard {
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  bool stopped = false;   // given up on the thread's stop flag

  // Its error handling for `info`: first this, then setjmp(jump), then create().
  void attach(jpeg_decompress_struct& info);
  // jpeg_create_decompress with the progress check.
  void create(jpeg_decompress_struct& info);
};

}  // namespace ovrasupport::detail
