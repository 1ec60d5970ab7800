/*
 * Turns a source URL, a connection strategy and stream options into one GStreamer launch
 * description. build_pipeline chooses the strategy (detect_stream_type when none is given), lists
 * the source and decoder as PipelineElement entries that may hold placeholders, and appends a tail
 * of rate limit, scaling, conversion and frame appsink unless a frame appsink is already there. It
 * then splices in a recorder tee branch with insert_after, fills every option that is unset or
 * invalid with a default, joins the elements, checks and quotes the URL, and lets fmt substitute
 * the placeholders. The options map is a copy, so defaults never reach the caller; max_fps_ is the
 * only member a call changes.
 */
#include "pipeline_template.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/args.h>
#include <fmt/format.h>

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>

#include "ovrasupport/url_mask.h"

namespace ovra {

namespace {

// When text is shorter than prefix, compare sets the whole of text against prefix, so the result
// is false rather than an out-of-range read.
bool begins_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The cast to unsigned char keeps bytes of 0x80 and above away from the negative values that
// std::tolower does not accept.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes each element as "name properties" with a blank after the name even when properties is
// empty, so {{"queue",""},{"appsink","name=sink"}} becomes "queue  ! appsink name=sink".
std::string join(const std::vector<PipelineElement>& elements) {
  std::string text;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += " ! ";
    text += elements[i].name;
    text += ' ';
    text += elements[i].properties;
  }
  return text;
}

void warn_invalid(const std::string& key, const std::string& value) {
  OvraLogEntry().warn() << "Invalid value for stream parameter " << key << "(" << value << ")";
}

// Option values pasted into the description: numbers are an optional "-" and digits,
// switches letters and digits only, so that no value adds elements or properties.
bool is_number(const std::string& value) {
  // Reading value[0] of an empty string gives the terminating '\0', so "" gives i == 0 == size and
  // false. "-" fails the same way, "-12" passes, and "+5" fails on '+'.
  size_t i = value[0] == '-' ? 1 : 0;
  if (i == value.size()) return false;
  for (; i < value.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
}

// True for an empty string, but it is only called on values that has_option found non-empty.
// "true" passes and "no-thanks" fails on '-'.
bool is_word(const std::string& value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Only C0 controls and DEL count, so UTF-8 bytes of 0x80 and above pass.
bool has_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Characters that end or escape an unquoted value of the launch syntax.
bool needs_quoting(const std::string& text) {
  // isspace adds tabs and newlines to the blank; '=' and ',' do not need quoting.
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '"' || c == '\'' || c == '!' || c == '\\' ||
           std::isspace(static_cast<unsigned char>(c)) != 0;
  });
}

// The text of a GStreamer string between double quotes.
std::string escape_quoted(const std::string& text) {
  // A backslash goes before each '"' and '\', so a"b becomes a\"b.
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct OptionDefault {
  const char* key;
  // Number values must pass is_number and Word values is_word. A Fragment value, such as a
  // replacement for "{decodebin}", is pasted in unchecked.
  enum { Number, Word, Fragment } kind;
};

// In the order the defaults are filled in.
const OptionDefault kDefaults[] = {
    {"decodebin", OptionDefault::Fragment},      {"videoconvert", OptionDefault::Fragment},
    {"latency", OptionDefault::Number},          {"do_retransmission", OptionDefault::Word},
    {"udp_buffer_size", OptionDefault::Number},  {"drop_on_latency", OptionDefault::Word},
    {"max_size_time", OptionDefault::Number},    {"record_bitrate", OptionDefault::Number},
    {"max_size_bytes", OptionDefault::Number},   {"sync", OptionDefault::Word},
};

// {record_bitrate} is a placeholder that step 11 fills, so this text must hold no other braces.
const char* kEncoderJetson =
    "bitrate={record_bitrate} qp-range='0,255:0,255:0,255' control-rate=1 vbv-size=1 iframeinterval=60  "
    "EnableTwopassCBR=0 ";
const char* kEncoderCpu =
    "key-int-max=60 pass=quant quantizer=30 vbv-buf-capacity=1   byte-stream=true  speed-preset=fast     "
    "rc-lookahead=2 sliced-threads=false threads=1 ";

}  // namespace

GStreamerStringFormatter::GStreamerStringFormatter(bool recording, bool gpu, bool jetson, int max_fps)
    : recording_(recording), gpu_(gpu), jetson_(jetson), max_fps_(max_fps) {}

// An empty value counts as unset, so step 9 replaces it with the default.
bool GStreamerStringFormatter::has_option(StreamOptions& options, const std::string& key) {
  auto it = options.find(key);
  return it != options.end() && !it->second.empty();
}

int GStreamerStringFormatter::get_option_int(StreamOptions& options, const std::string& key,
                                             int default_value) {
  // The check comes before options[key], so the subscript never inserts an entry.
  if (!has_option(options, key)) return default_value;
  const std::string& value = options[key];
  try {
    // std::stoi skips leading blanks and stops at the first non-digit, so "30fps" gives 30 with no
    // warning. "abc" and values outside int throw and fall back to default_value.
    return std::stoi(value);
  } catch (const std::exception&) {
    warn_invalid(key, value);
    return default_value;
  }
}

bool GStreamerStringFormatter::has_appsink(const std::vector<PipelineElement>& elements) {
  return std::any_of(elements.begin(), elements.end(), [](const PipelineElement& e) {
    // "name=recorder_sink" does not contain "name=sink", so the recorder appsink never counts
    // here.
    return e.name == "appsink" && contains(e.properties, "name=sink");
  });
}

bool GStreamerStringFormatter::insert_after(std::vector<PipelineElement>& elements,
                                            const std::vector<PipelineElement>& branch,
                                            const std::string& name, const std::string& part) {
  for (auto it = elements.begin(); it != elements.end(); ++it) {
    // An empty part matches any element, because find("") returns 0.
    if ((name == "*" || it->name == name) && contains(it->properties, part)) {
      elements.insert(it + 1, branch.begin(), branch.end());
      return true;
    }
  }
  return false;
}

bool GStreamerStringFormatter::insert_before(std::vector<PipelineElement>& elements,
                                             const std::vector<PipelineElement>& branch,
                                             const std::string& name, const std::string& part) {
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if ((name == "*" || it->name == name) && contains(it->properties, part)) {
      // Converts the reverse position into a forward index. With 4 elements and a match at rbegin,
      // rend - it is 4, giving index 3, so branch goes before the last element.
      const auto at = elements.begin() + (elements.rend() - it - 1);
      elements.insert(at, branch.begin(), branch.end());
      return true;
    }
  }
  return false;
}

std::string GStreamerStringFormatter::detect_stream_type(std::string& url) {
  const std::string l = lower(url);
  if (l == "webcam") {
    OvraLogEntry().debug() << "Using webcam stream decoding";
    return "webcam";
  }
  if (begins_with(l, "/dev/")) {
    OvraLogEntry().debug() << "Using webcam index stream decoding";
    // The device index is the whole number at the end: /dev/video12 is device 12.
    size_t start = url.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(url[start - 1]))) --start;
    // Keeps the trailing digits: "/dev/video12" leaves url as "12".
    url = start < url.size() ? url.substr(start) : url.substr(url.size() - 1);
    return "webcamidx";
  }
  if (begins_with(l, "rtsp://")) return "rtsph264";
  // After the /dev/ case, any other absolute path, an existing file, or a drive path such as
  // "C:\clip.mp4" counts as a file; the size check keeps url[1] and url[2] in range.
  if (begins_with(l, "/") || ovrasupport::fileExists(url.c_str()) ||
      (url.size() > 3 && url[1] == ':' && url[2] == '\\')) {
    OvraLogEntry().debug() << "Using file stream decoding";
    return "file";
  }
  if (begins_with(l, "http://") || begins_with(l, "https://")) return "httpmjpeg";
  OvraLogEntry().debug() << "Using auto stream decoding";
  return "auto";
}

std::string GStreamerStringFormatter::build_pipeline(std::string url, std::string format,
                                                     StreamOptions options) {
  // 1. The raw format a Jetson converter hands on, unless the source is JPEG-like.
  std::string nv12 = " ! video/x-raw,format=NV12";
  // This is decided on the format as given, before step 2 fills in an empty one.
  if (format == "rtspmjpeg" || format == "generic" || format == "genericalt" || format == "httpmjpeg") {
    nv12.clear();
  }
  // 2. Detection.
  if (format.empty()) format = detect_stream_type(url);
  // 3. Queue properties.
  std::string q = "max_size_time={max_size_time} max-size-bytes={max_size_bytes} max-size-buffers=0 leaky=upstream";
  // File sources get a queue with no limits.
  if (begins_with(format, "file")) q.clear();
  const std::string r =
      "location={url} timeout=3000000 drop_on_latency={drop_on_latency} udp_buffer_size={udp_buffer_size} "
      "do_retransmission={do_retransmission} latency={latency}";

  // 4. Source and decoder.
  enum class UrlUse { Value, Quoted, Device, Fragment } url_use = UrlUse::Value;
  // e stays empty for names that are not listed, so such a format is used as a custom description.
  std::vector<PipelineElement> e;
  if (format == "auto" || format == "generic") {
    e = {{"uridecodebin", "uri={url} name=videodecode"}, {"queue", q}};
  } else if (format == "genericalt") {
    // The URL itself is the source element text, so it is treated as pipeline text and is neither
    // checked nor quoted.
    e = {{"{url}", ""}, {"{decodebin}", "name=videodecode"}};
    url_use = UrlUse::Fragment;
  } else if (format == "httpmjpeg") {
    e = {{"souphttpsrc", "location={url} is-live=1"}, {"{decodebin}", "name=videodecode"}};
  } else if (begins_with(format, "rtsp")) {
    std::string props = r;
    if (format == "rtsph264alttcp") props += " protocols=GST_RTSP_LOWER_TRANS_TCP";
    if (get_option_int(options, "short_header", 0) == 1) props += " short-header=1";
    e = {{"rtspsrc", props}, {"queue", q + " name=rtspqueue"}};
    if (format == "rtspmjpeg") {
      e.push_back({"rtpjpegdepay", ""});
      e.push_back({"jpegdec", ""});
      e.push_back({"{decodebin}", "name=videodecode"});
    } else if (format == "rtsph264" || format == "rtsph265") {
      e.push_back({"{decodebin}", "name=videodecode"});
    } else if (format == "rtsph264alt" || format == "rtsph264alttcp") {
      e.push_back({"rtph264depay", ""});
      e.push_back({"h264parse", ""});
      e.push_back({"avdec_h264", "name=videodecode"});
    }
  } else if (begins_with(format, "webcam")) {
    // "webcam" always reads device 0; "webcamidx" reads the index that detect_stream_type left in
    // url.
    e = {{kWebcamSourceElement, std::string(kWebcamDevicePrefix) + (format == "webcam" ? "0" : "{url}")},
         {"{decodebin}", "name=videodecode"}};
    if (format != "webcam") url_use = UrlUse::Device;
  } else if (begins_with(format, "file")) {
    e = {{"filesrc", "location=\"{url}\""}, {"queue", q}};
    const char* appsink = "name=sink sync=true max-buffers=60 drop=1 wait-on-eos=false";
    // The GPU file formats hand parsed byte-stream access units straight to a frame appsink, so
    // has_appsink is true and no tail is added.
    if (format == "filenvidia" && gpu_) {
      e.push_back({"qtdemux", ""});
      e.push_back({"h264parse", "config-interval=-1"});
      e.push_back({"video/x-h264,alignment=au,stream-format=byte-stream", ""});
      e.push_back({"appsink", appsink});
    } else if (format == "filenvidiah265" && gpu_) {
      e.push_back({"qtdemux", ""});
      e.push_back({"h265parse", "config-interval=-1"});
      e.push_back({"video/x-h265,alignment=au,stream-format=byte-stream", ""});
      e.push_back({"appsink", appsink});
    } else {
      e.push_back({"{decodebin}", "name=videodecode"});
    }
    // Backslashes become slashes before quoting, so "C:\a\b.mp4" is written as "C:/a/b.mp4".
    std::replace(url.begin(), url.end(), '\\', '/');
    url_use = UrlUse::Quoted;
  }

  // 5. Template or custom description.
  const bool is_template = !e.empty() && !contains(format, "!");

  // 6. Tail: rate limit, scaling, conversion and the frame appsink.
  if (!has_appsink(e)) {
    // The option overwrites max_fps_, and the new value stays for later calls on this formatter.
    // An unreadable value gives -1, so no videorate is added.
    if (has_option(options, "max_fps")) max_fps_ = get_option_int(options, "max_fps", -1);
    if (max_fps_ > 0) {
      OvraLogEntry().info() << "Applying maximum frames per second to stream: " << max_fps_;
      e.push_back({"videorate", ""});
      e.push_back({"video/x-raw,framerate=" + std::to_string(max_fps_) + "/1", ""});
    }
    const int w = get_option_int(options, "resize_width", -1);
    const int h = get_option_int(options, "resize_height", -1);
    // Scaling is added only when both sizes are positive.
    if (w > 0 && h > 0) {
      e.push_back({"videoscale", ""});
      e.push_back({"video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h), ""});
    }
    if (!jetson_) e.push_back({"{videoconvert}", ""});
    e.push_back({"appsink", "name=sink sync={sync} max-buffers=60 drop=1 wait-on-eos=false"});
  }
  // 7. On a Jetson board the converter sits just before the frame appsink.
  if (jetson_) insert_before(e, {{"{videoconvert}", ""}}, "appsink", "name=sink");

  // 8. Recording branch.
  if (recording_) {
    const int rw = get_option_int(options, "record_width", -1);
    const int rh = get_option_int(options, "record_height", -1);
    const int rf = get_option_int(options, "record_fps", -1);
    // Re-encoding needs a recording size or rate. Without either, only the rtsph264 strategies get
    // a branch, one that copies the stream.
    if ((rw > 0 && rh > 0) || rf > 0) {
      // "t." after the tee links the next element to a tee pad. The "t." that ends the recorder
      // appsink starts a second link from the tee into the following queue, and the main chain
      // continues from that queue.
      std::vector<PipelineElement> branch = {{"tee", "name=t t."}, {"queue", q}};
      if (jetson_) branch.push_back({"nvvidconv", ""});
      // A size outside 1..4999, or a rate outside 1..60, still opens the branch but leaves out
      // that step.
      if (rw >= 1 && rw <= 4999 && rh >= 1 && rh <= 4999) {
        branch.push_back({"videoscale", ""});
        branch.push_back({"video/x-raw,width=" + std::to_string(rw) + ",height=" + std::to_string(rh), ""});
      }
      if (rf >= 1 && rf <= 60) {
        // The number as read, so that the option's text cannot reach the description.
        branch.push_back({"videorate", ""});
        branch.push_back({"video/x-raw,framerate=" + std::to_string(rf) + "/1", ""});
      }
      if (jetson_) {
        branch.push_back({"omxh264enc", kEncoderJetson});
      } else {
        branch.push_back({"x264enc", kEncoderCpu});
      }
      // The encoder must output baseline byte-stream; h264parse then repackages it as avc3 access
      // units for the recorder.
      branch.push_back({"video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline", ""});
      branch.push_back({"h264parse", ""});
      branch.push_back({"video/x-h264,stream-format=avc3,alignment=au", ""});
      branch.push_back({"appsink", "name=recorder_sink sync={sync} async=false max-buffers=30 wait-on-eos=false t."});
      branch.push_back({"queue", q});
      if (jetson_) {
        // This matches only an element named literally "{decodebin}". With uridecodebin or
        // avdec_h264 nothing matches, false is returned and the branch is left out.
        insert_after(e, branch, "{decodebin}", "");
      } else {
        // Off Jetson, the branch goes after whichever element carries name=videodecode.
        insert_after(e, branch, "*", "name=videodecode");
      }
    } else if (begins_with(format, "rtsph264")) {
      // Copies depayloaded H.264 without decoding or encoding, behind a 100000000-byte leaky
      // queue.
      const std::vector<PipelineElement> branch = {
          {"tee", "name=t t."},
          {"queue", "max-size-bytes=100000000 leaky=upstream"},
          {"rtph264depay", ""},
          {"h264parse", ""},
          {"video/x-h264,stream-format=avc3,alignment=nal", ""},
          {"appsink", "name=recorder_sink sync=false async=false max-buffers=30 wait-on-eos=false t."},
          {"queue", q},
      };
      insert_after(e, branch, "queue", "name=rtspqueue");
    }
  }

  // 9. Option defaults; values that could change the description are replaced.
  for (const OptionDefault& d : kDefaults) {
    const std::string key = d.key;
    if (has_option(options, key)) {
      const std::string& value = options[key];
      // A stored value is kept only if it passes its kind's check. For example, latency "600ms"
      // fails is_number, is logged and becomes "600".
      const bool ok = d.kind == OptionDefault::Fragment ||
                      (d.kind == OptionDefault::Number ? is_number(value) : is_word(value));
      if (ok) continue;
      warn_invalid(key, value);
    }
    std::string value;
    // On Jetson the NV12 caps follow nvvidconv, so "{videoconvert}" expands to two elements, e.g.
    // "nvvidconv  ! video/x-raw,format=NV12".
    if (key == "decodebin") value = "decodebin";
    else if (key == "videoconvert") value = jetson_ ? "nvvidconv " + nv12 : "videoconvert";
    else if (key == "latency") value = "600";
    else if (key == "do_retransmission") value = "false";
    else if (key == "udp_buffer_size") value = "1572864";
    else if (key == "drop_on_latency") value = "true";
    else if (key == "max_size_time") value = "5000000000";
    else if (key == "record_bitrate") value = "1500000";
    else if (key == "max_size_bytes") value = "400000000";
    else if (key == "sync") value = begins_with(format, "file") ? "true" : "false";
    // After this loop every key in kDefaults has a value, so every options[...] in step 11 reads a
    // filled entry.
    options[key] = value;
  }

  // 10. The text.
  std::string text;
  // url_value is used as is when it needs no quoting, and for "genericalt".
  std::string url_value = url;
  if (is_template) {
    OvraLogEntry().info() << "Using Pipeline template: " << format;
    text = join(e);
    // Every template use of the URL except "genericalt" refuses control characters.
    if (url_use != UrlUse::Fragment && has_control(url)) {
      OvraLogEntry().error() << "Refusing stream URL with control characters: " << ovrasupport::mask_url_passwords(url);
      return std::string();
    }
    if (needs_quoting(url)) {
      switch (url_use) {
        case UrlUse::Value: url_value = "\"" + escape_quoted(url) + "\""; break;
        // The filesrc template already has quotes around {url}, so only the escaping is added.
        case UrlUse::Quoted: url_value = escape_quoted(url); break;
        case UrlUse::Device:
          OvraLogEntry().error() << "Refusing webcam device index: " << ovrasupport::mask_url_passwords(url);
          return std::string();
        case UrlUse::Fragment: break;
      }
    }
  } else {
    // A custom description still passes through step 11, so it may use {url}, {latency} and the
    // other placeholders; its URL is neither checked nor quoted.
    text = format;
    OvraLogEntry().debug() << "Using custom stream decoding " << ovrasupport::mask_url_passwords(text);
  }

  // 11. Placeholders.
  try {
    // Substitution is a single pass, so braces inside url_value or option values are not parsed
    // again. Named arguments the text does not use are ignored.
    return fmt::format(fmt::runtime(text), fmt::arg("url", url_value), fmt::arg("sync", options["sync"]),
                       fmt::arg("drop_on_latency", options["drop_on_latency"]),
                       fmt::arg("udp_buffer_size", options["udp_buffer_size"]),
                       fmt::arg("do_retransmission", options["do_retransmission"]),
                       fmt::arg("latency", options["latency"]),
                       fmt::arg("max_size_bytes", options["max_size_bytes"]),
                       fmt::arg("max_size_time", options["max_size_time"]),
                       fmt::arg("record_bitrate", options["record_bitrate"]),
                       fmt::arg("decodebin", options["decodebin"]),
                       fmt::arg("videoconvert", options["videoconvert"]));
  } catch (const std::exception& ex) {
    // An unknown placeholder or a stray brace in the text throws fmt::format_error; it is logged
    // with passwords masked, and the empty result marks the failure.
    OvraLogEntry().error() << "Unable to fill in the stream pipeline (" << ex.what()
                           << "): " << ovrasupport::mask_url_passwords(text);
    return std::string();
  }
}

}  // namespace ovra
