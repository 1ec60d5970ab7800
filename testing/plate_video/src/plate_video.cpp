#include "kestrova_testing/plate_video.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <string>

#include "kestrova_testing/plate_draw.h"
#include "kestrova_testing/temp_dir.h"
#include "ovrasupport/atomic_file.h"

namespace kestrova_testing {

cv::Point plateCorner(const MovingPlate& plate, int frame) {
  return plate.start + plate.step * (frame - plate.first_frame);
}

cv::Mat drawFrame(const PlateVideo& video, int frame) {
  cv::Mat image(video.size, CV_8UC3, video.background);
  for (const MovingPlate& p : video.plates) {
    if (frame < p.first_frame || frame > p.last_frame) continue;
    drawPlate(image, p.text, plateCorner(p, frame), p.text_height, p.thickness);
  }
  if (video.sensor_noise > 0) {
    cv::Mat noise(video.size, CV_16SC3);
    cv::RNG rng(static_cast<uint64_t>(frame) + 1);
    rng.fill(noise, cv::RNG::NORMAL, 0, video.sensor_noise);
    cv::add(image, noise, image, cv::noArray(), CV_8U);
  }
  return image;
}

namespace {

// Encodes the video to `file`, a name in a folder only this process may change.
bool encodeVideo(const std::string& file, const PlateVideo& video, std::string* error) {
  cv::VideoWriter writer;
  try {
    // The location is quoted so that blanks in the path stay part of it.
    const std::string bitrate = " bitrate=" + std::to_string(video.bitrate_kbps);
    const std::string encoder =
        video.h265 ? "x265enc speed-preset=superfast" + bitrate + " option-string=\"slices=" +
                         std::to_string(video.slices) + ":bframes=" + std::to_string(video.b_frames) +
                         "\" ! h265parse"
                   : "x264enc speed-preset=veryfast" + bitrate + " bframes=" + std::to_string(video.b_frames) +
                         (video.slices > 1 ? " option-string=slices=" + std::to_string(video.slices) : "") +
                         " ! h264parse";
    const std::string pipeline = "appsrc ! videoconvert ! video/x-raw,format=I420 ! " + encoder +
                                 " ! mp4mux ! filesink location=\"" + file + "\"";
    if (file.find('"') == std::string::npos)
      writer.open(pipeline, cv::CAP_GSTREAMER, 0, video.fps, video.size, true);
    // FFmpeg's writer through OpenCV makes plain H.264 only.
    if (!writer.isOpened() && !video.h265 && video.slices <= 1 && video.b_frames == 0)
      writer.open(file, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), video.fps, video.size, true);
    if (!writer.isOpened()) {
      if (error) *error = video.h265 ? "no H.265 video writer available" : "no H.264 video writer available";
      return false;
    }
    for (int f = 0; f < video.frames; ++f) writer.write(drawFrame(video, f));
    writer.release();
    // The writer says nothing of a write that failed (a full disk, a size limit): the file
    // is whole only when its container counts every frame.
    cv::VideoCapture written(file, cv::CAP_FFMPEG);
    const double counted = written.isOpened() ? written.get(cv::CAP_PROP_FRAME_COUNT) : 0;
    if (static_cast<int>(counted) != video.frames) {
      if (error) *error = "the video was not written whole (" + std::to_string(static_cast<int>(counted)) + " of " +
                          std::to_string(video.frames) + " frames counted)";
      return false;
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

// Copies the encoded file into the atomic write of the target.
bool copyInto(const std::string& file, ovrasupport::AtomicFileWrite& out, std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "the encoder wrote no file: " + std::string(std::strerror(errno));
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "cannot read the encoded file: " + std::string(std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!out.write(buffer.data(), static_cast<size_t>(n))) break;   // finish() says why
  }
  ::close(fd);
  return ok;
}

std::string failure(const std::string& path, const ovrasupport::AtomicWriteResult& result) {
  return "cannot write " + path + " (" + result.step + "): " + std::strerror(result.error);
}

}  // namespace

bool writeVideoFile(const std::string& path, const VideoEncoder& encode, std::string* error) {
  // The encoders write by name: they work in a folder of this process's own, made with an
  // unpredictable name; the result goes to `path` through the atomic writer, so a name
  // planted there is replaced, never written through, and a failure leaves nothing behind.
  ovrasupport::AtomicFileWrite out;
  ovrasupport::AtomicWriteResult result = out.open(path, 0644);
  if (!result.ok) {
    if (error) *error = failure(path, result);
    return false;
  }
  const std::string folder = make_temp_dir("kestrova-video");
  if (folder.empty()) {
    if (error) *error = "cannot make a temporary folder: " + std::string(std::strerror(errno));
    return false;
  }
  // The target's extension, from which an encoder may take the container.
  const std::string file = folder + "/video" + std::filesystem::path(path).extension().string();
  bool encoded = false;
  try {
    encoded = encode(file, error) && copyInto(file, out, error);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!encoded) return false;
  result = out.commit();
  if (!result.ok) {
    if (error) *error = failure(path, result);
    return false;
  }
  return true;
}

bool writePlateVideo(const std::string& path, const PlateVideo& video, std::string* error) {
  return writeVideoFile(
      path, [&video](const std::string& file, std::string* why) { return encodeVideo(file, video, why); }, error);
}

cv::Mat fineDetailScene(cv::Size size) {
  const int w = size.width;
  const int h = size.height;
  cv::Mat image(size, CV_8UC3, cv::Scalar(90, 110, 130));
  // The fence, over the top third.
  for (int x = 0; x < w; x += 9) cv::line(image, {x, 0}, {x, h / 3}, cv::Scalar(240, 240, 240), 1);
  cv::line(image, {0, h / 6}, {w, h / 6}, cv::Scalar(200, 200, 200), 1);
  // Chain-link across the middle third.
  for (int x = -h; x < w; x += 11) {
    cv::line(image, {x, h / 3}, {x + h / 3, 2 * h / 3}, cv::Scalar(20, 20, 20), 1);
    cv::line(image, {x + h / 3, h / 3}, {x, 2 * h / 3}, cv::Scalar(20, 20, 20), 1);
  }
  // Rails at the bottom left, small print at the bottom right.
  for (int y = 2 * h / 3; y < h; y += 8) cv::line(image, {0, y}, {w / 2, y}, cv::Scalar(230, 200, 30), 1);
  cv::RNG rng(3);
  for (int i = 0; i < 60; ++i) {
    const cv::Point at(w / 2 + rng.uniform(0, w / 2 - 200), 2 * h / 3 + rng.uniform(10, h / 3));
    const double scale = 0.8 + rng.uniform(0, 10) / 10.0;
    cv::putText(image, "hall B  3.5 t  exit 2", at, cv::FONT_HERSHEY_PLAIN, scale,
                cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), 1);
  }
  drawPlate(image, "KST4821", {w / 8, h / 2 - 30}, 32, 2);
  drawPlate(image, "7OVR450", {w / 2 + w / 8, h / 2 - 30}, 32, 2);
  return image;
}

PlateVideo threeCarsScene() {
  PlateVideo v;
  v.size = cv::Size(1280, 720);
  v.fps = 25;
  v.frames = 250;
  v.plates = {
      {"KST4821", 0, 100, cv::Point(60, 520), cv::Point(8, -2), 44, 2},
      {"7OVR450", 50, 175, cv::Point(900, 120), cv::Point(-6, 3), 44, 3},
      {"B8S5Z2", 125, 249, cv::Point(100, 600), cv::Point(6, -1), 44, 2},
  };
  return v;
}

}  // namespace kestrova_testing
