// One processed or skipped frame as the stream's processing calls return it.
#pragma once

#include <cstdint>
#include <vector>

#include <kestrova/ovra.h>

namespace ovra {

struct StreamFrameResult {
  bool has_jpeg = false;                // `jpeg` holds a full-frame JPEG
  bool no_frame = true;                 // no frame was taken; the record carries nothing
  std::vector<unsigned char> jpeg;
  int64_t epoch_ms = -1;                // capture time, epoch milliseconds
  int64_t frame_number = -1;
  OvraResults results;
};

}  // namespace ovra
