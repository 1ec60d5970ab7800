// JPEG coding on libjpeg-turbo.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace ovrasupport {

class FastJpegEncoder {
public:
  // Encodes an 8-bit image (1 channel grey, 3 channels BGR, 4 channels BGRA) at quality
  // 1..99 (clamped). On return `out` holds exactly the new JPEG; false (and `out` empty)
  // for an empty or unsupported image.
  bool encode(cv::Mat& image, int quality, std::vector<unsigned char>& out);
  // The same, handing the JPEG to `use` where the coder wrote it instead of copying it out:
  // the bytes are valid during the call only, and `use` must not encode on this thread.
  // `use` is not called when encoding fails.
  bool encode(cv::Mat& image, int quality, const std::function<void(const unsigned char* data, size_t size)>& use);

  // Test hook: process-wide count of encode calls that produced a JPEG.
  static uint64_t encode_count();

  // A thread encodes into memory it keeps mapped for its next encode (so an encode like the
  // one before touches no fresh memory), for images whose worst-case JPEG is at most
  // kScratchMappingLimit (a 3840x2160 picture); larger ones get memory of their own, given
  // back after the encode. Of the kept memory at most kKeptScratchLimit stays resident
  // between encodes.
  static constexpr size_t kScratchMappingLimit = 32u << 20;
  static constexpr size_t kKeptScratchLimit = 1u << 20;
  // Test hook: encoding memory the calling thread keeps resident between encodes.
  static size_t kept_scratch_bytes();
};

// Whether a picture of width x height is at most 8192 x 8192 pixels (twice an 8K camera
// picture) with no side above 16384: the most a picture may declare before it is decoded,
// so one hostile header cannot take gigabytes. Every decoder here checks the size it reads
// itself against it before it makes any pixel buffer.
bool imageSizeWithinLimits(long long width, long long height);
// The limit itself: the most pixels, and the longest side, a picture may have.
constexpr long long kMaxPicturePixels = 8192LL * 8192LL;
constexpr long long kMaxPictureSide = 16384;
// The error that refuses a picture of width x height beyond the limit, the same wherever
// a decoder refuses one: "Picture of W x H pixels refused: beyond the limit of ...", or
// "Picture refused: ..." for a size 0 x 0 (one the decoder refused without telling it).
std::string pictureSizeRefusal(long long width, long long height);

// Whether the bytes are a JPEG whose header, as the decoder reads it, declares a size
// within imageSizeWithinLimits.
bool jpegWithinLimits(const unsigned char* data, size_t length);
// The size a JPEG's header declares as the decoder reads it, whatever it is; false when the
// header does not read.
bool jpegDeclaredSize(const unsigned char* data, size_t length, int& width, int& height);

// A picture's luminance and chroma planes at the size it is shown
// (FastJpegDecoder::decodePlanesForDisplay), or its luminance alone for a grey picture.
struct DisplayPlanes {
  cv::Size size;          // the size shown
  int planes = 0;         // 3, 1 for grey, 0 for none
  // Chroma across and down: at the size shown (1), or at half of it rounded up (2).
  int chromaScaleX = 1;
  int chromaScaleY = 1;
  int stride[3] = {};
  size_t offset[3] = {};
  std::vector<unsigned char> bytes;
  bool empty() const { return planes == 0; }
};

// What FastJpegDecoder::decodePlanesForDisplay made of a picture.
enum class DisplayDecode {
  Planes,   // its planes at the size shown
  Whole,    // nothing: it is not smaller than shown, or not in YCbCr or grey; decode it whole
  Failed,   // it does not decode
};

// Every decoding here keeps the picture size limit on the header it reads, at most 64
// scans and 128 MiB of the decoder's working memory, and fails as a whole when it does not
// reach the picture's last row (a warning alone, such as data cut short, still gives the
// picture, its missing rows grey): a failed decoding hands nothing on.
class FastJpegDecoder {
public:
  // Decodes to a 3-channel image; `bgr` true gives B,G,R byte order, false R,G,B.
  // An empty image when the bytes do not decode.
  cv::Mat decode(std::vector<unsigned char>& jpeg, bool bgr);
  static cv::Mat decode(const unsigned char* data, unsigned long long length, bool bgr);
  // The same into `image`, whose buffer is reused when it already has the picture's size
  // and type: a caller decoding many pictures of one size into one Mat touches no fresh
  // memory. False (and `image` left empty) when the bytes do not decode.
  static bool decodeInto(const unsigned char* data, unsigned long long length, bool bgr, cv::Mat& image);
  // decodeInto, whose size check is named at the call for JPEGs from outside.
  static bool decodeWithinLimitsInto(const unsigned char* data, unsigned long long length, bool bgr, cv::Mat& image);
  // The same into 4 channels with an opaque alpha (B,G,R,255 or R,G,B,255): the layout
  // that 32-bit painting works on directly.
  static cv::Mat decodeWithAlpha(const unsigned char* data, unsigned long long length, bool bgr);
  // decodeWithAlpha into `image`, reusing its buffer as decodeInto does.
  static bool decodeWithAlphaInto(const unsigned char* data, unsigned long long length, bool bgr, cv::Mat& image);
  // decodeWithAlphaInto for a picture shown at the size `shownFor` gives for its own size:
  // when that is smaller than the picture in both sides, the result is exactly that size,
  // each pixel the average of the picture under it (decodePlanesForDisplay, then
  // planesToPixels; a picture coded in RGB is decoded whole and then averaged), else the
  // picture's own size. `full` (when given) gets the picture's own size.
  static bool decodeForDisplayInto(const unsigned char* data, unsigned long long length, bool bgr,
                                   const std::function<cv::Size(cv::Size)>& shownFor, cv::Mat& image,
                                   cv::Size* full = nullptr);
  // The luminance and chroma planes of a picture at the size `shownFor` gives for its own
  // size, when that is smaller in both sides and the picture is in YCbCr or grey. The
  // coder reduces the picture to the smallest of its cheap sizes (1/2, 1/4, 1/8; the others
  // cost more than decoding it whole) still at least the size shown, and every sample shown
  // is the average of the area of the picture under it, as a smoothing scaler makes it:
  // whatever the picture's size, chroma layout or scan order. The planes are scaled strip
  // by strip as they decode, so the coder's planes are never stored whole. `out` keeps its
  // buffer for the next picture. `full` (when given) gets the picture's own size whenever
  // its header reads.
  static DisplayDecode decodePlanesForDisplay(const unsigned char* data, unsigned long long length,
                                              const std::function<cv::Size(cv::Size)>& shownFor, DisplayPlanes& out,
                                              cv::Size* full = nullptr);
  // The pixels of such planes, 4 channels with an opaque alpha (B,G,R,255 or R,G,B,255),
  // written to `dst` (rows `pitch` bytes apart): only pixels that are shown are ever made.
  static bool planesToPixels(const DisplayPlanes& planes, bool bgr, unsigned char* dst, int pitch);
};

}  // namespace ovrasupport
