// Launch descriptions for live sources. A URL, a connection strategy (the camera's
// `gstreamer_format`) and the stream options become one GStreamer launch description
// whose frame appsink is named "sink"; with clip recording on, a tee branch ends in an
// appsink named "recorder_sink".
//
// Strategies: "rtsph264", "rtsph264alt", "rtsph264alttcp", "rtsph265", "rtspmjpeg",
// "httpmjpeg", "webcam", "webcamidx", "file", "filenvidia", "filenvidiah265", "auto",
// "generic", "genericalt"; "" detects the strategy from the URL; a text containing "!"
// is a custom description, used as it is. Names are compared case-sensitively.
//
// A URL never changes the structure of a template's description: one with blanks,
// quotes, "!" or backslashes is written as a quoted GStreamer string, one with control
// characters is refused (empty description). "genericalt" and custom descriptions are
// pipeline text by design. Numeric and boolean options must look like numbers or
// words; others are reported and replaced by their defaults.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovra {

using PipelineTemplate = std::string;
using StreamOptions = std::map<std::string, std::string>;

// One element of a description being built: a factory name, caps or a placeholder such
// as "{decodebin}", and the text after it (possibly empty).
struct PipelineElement {
  std::string name;
  std::string properties;
};

// The webcam source of this platform: the device index N reads /dev/videoN.
constexpr const char* kWebcamSourceElement = "v4l2src";
constexpr const char* kWebcamDevicePrefix = "device=/dev/video";

class GStreamerStringFormatter {
public:
  // recording: add the recorder branch; gpu: the stream decodes on the GPU; jetson: the
  // machine is a Jetson board; max_fps: frame-rate limit, 0 or less for none.
  GStreamerStringFormatter(bool recording, bool gpu, bool jetson, int max_fps);
  virtual ~GStreamerStringFormatter() = default;

  // The launch description with every placeholder filled; "" when the URL is refused or
  // the description cannot be filled in (both logged).
  std::string build_pipeline(std::string url, std::string gstreamer_format, StreamOptions options);
  // The strategy for a URL given without one; for "/dev/videoN" the URL becomes N.
  std::string detect_stream_type(std::string& url);

  bool has_appsink(const std::vector<PipelineElement>& elements);
  bool has_option(StreamOptions& options, const std::string& key);
  // std::stoi of the value; default_value when unset or unreadable (the latter logged).
  int get_option_int(StreamOptions& options, const std::string& key, int default_value);
  // Inserts `branch` after the first (before the last) element named `name` ("*": any)
  // whose properties contain `contains` ("" matches all). False when none matches.
  bool insert_after(std::vector<PipelineElement>& elements, const std::vector<PipelineElement>& branch,
                    const std::string& name, const std::string& contains);
  bool insert_before(std::vector<PipelineElement>& elements, const std::vector<PipelineElement>& branch,
                     const std::string& name, const std::string& contains);

private:
  bool recording_;
  bool gpu_;
  bool jetson_;
  int max_fps_;
};

}  // namespace ovra
