/*
 * Turns encoded image bytes from callers into an 8-bit BGR or BGRA cv::Mat. Size limits are
 * checked before OpenCV sees the bytes, and any rejection or decoding failure gives an empty Mat.
 */
#include "still_image.h"

#include <cstdint>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ovrasupport/still_image.h"

namespace ovra {

cv::Mat decodeStillImage(const void* bytes, size_t length, bool withAlpha) {
  // The signature also picks the decoder: each of these is tried before any other format's.
  if (!ovrasupport::stillImageWithinLimits(bytes, length)) return cv::Mat();
  // The bytes are wrapped without copying in a one-row Mat header whose width is an int, so longer
  // input is refused.
  if (length > static_cast<size_t>(INT32_MAX)) return cv::Mat();
  try {
    const cv::Mat encoded(1, static_cast<int>(length), CV_8U, const_cast<void*>(bytes));
    if (!withAlpha) return cv::imdecode(encoded, cv::IMREAD_COLOR);
    cv::Mat image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    if (image.depth() == CV_16U) {
      // 16-bit samples are scaled to 8 bits by 1/257, so 65535 becomes 255.
      image.convertTo(image, CV_8U, 1.0 / 257.0);
    } else if (image.depth() != CV_8U) {
      return cv::Mat();
    }
    switch (image.channels()) {
      case 1:
        cv::cvtColor(image, image, cv::COLOR_GRAY2BGRA);
        break;
      case 3:
        cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
        break;
      case 4:
        break;
      default:
        return cv::Mat();
    }
    return image;
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

}  // namespace ovra
