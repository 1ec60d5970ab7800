// What one video file may make the programs hold while it is read, whatever container and
// codec its bytes choose. The bound covers the whole of one file's reading: the demuxer
// with its index and the codec data it keeps (in a process of its own, limited to its part
// by the kernel: demuxed_file.h), and the decoder with its pictures and its threads' tables
// (counted as the decoder takes them: video_file_reader.h).
#pragma once

namespace ovra {

constexpr long long kMiB = 1024LL * 1024LL;

// Everything one file's reading holds at once.
constexpr long long kFileBound = 512 * kMiB;
// What the demuxer may take beyond what it holds once the file is opened: an index that
// grows as fragments are read, packets on their way.
constexpr long long kDemuxerReadingRoom = 64 * kMiB;
// The largest packet the demuxer hands to the decoder: a picture of 8192 x 8192 pixels
// coded at the highest quality is a few tens of MiB.
constexpr long long kMaxPacketBytes = 64 * kMiB;

}  // namespace ovra
