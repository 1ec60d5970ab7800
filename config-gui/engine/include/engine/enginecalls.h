// What only some windows need from the recognition engine, the stream library and
// OpenCV's image codecs: the camera test, the live view's plate results, the engine's
// version. Together they load about 250 shared libraries, so ovradconfig does not link
// them: this interface is implemented by the plugin libovradconfig_engine.so, loaded once
// a window first needs it (or in the background after the main window is shown).
#pragma once

#include <string>
#include <vector>

#include <kestrova/ovra.h>
#include <opencv2/core.hpp>

class OvraVideoCheck;

class EngineCalls {
public:
  virtual ~EngineCalls() = default;

  virtual std::string engineVersion() = 0;
  virtual ovra::OvraResults resultsFromJson(const std::string& json) = 0;
  virtual std::string resultsToJson(const ovra::OvraResults& results) = 0;
  // Runs the stream library's camera test with the check's address, time limit and
  // connection strategy, and fills in its outcome.
  virtual void checkVideo(OvraVideoCheck& check) = 0;
  virtual bool encodeImage(const std::string& extension, const cv::_InputArray& image,
                           std::vector<unsigned char>& out, const std::vector<int>& parameters) = 0;
  virtual void resizeImage(const cv::_InputArray& in, const cv::_OutputArray& out, cv::Size size,
                           double fx, double fy, int interpolation) = 0;
};

// The plugin's entry point: extern "C" EngineCalls* ovradconfig_engine_calls().
#define OVRADCONFIG_ENGINE_ENTRY "ovradconfig_engine_calls"
using EngineCallsEntry = EngineCalls* (*)();

// The plugin's calls, loaded on the first call (thread-safe): first from
// <executable folder>/../lib, then by name through the executable's library path. Null
// when it cannot be loaded; `error` then says which file and why.
EngineCalls* engineCalls(std::string* error = nullptr);
// Null while the plugin is still loading (the load starts if it has not), for the
// window's thread, which must not wait for it.
EngineCalls* engineCallsIfLoaded();
// Starts loading the plugin on a thread of its own.
void preloadEngine();
