// A bounded, thread-safe buffer of frames in capture-time order. The configuration
// program holds frames in it until they are a set delay old; the daemon's gateway hands
// frames from the recognition threads to its writer thread through it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <kestrova/ovra.h>

#include "liveview/records.h"

struct LiveFrame {
  qint64 epochMs = 0;
  std::string cameraId;
  ovra::OvraResults results;
  VideoInfo videoInfo;
  std::vector<char> jpeg;
};

class OrderedFrameQueue {
public:
  OrderedFrameQueue(int delayMs, int maxCount);
  virtual ~OrderedFrameQueue() = default;

  // When more than maxCount frames are held afterwards, the earliest goes (possibly
  // the one just pushed).
  void push(const LiveFrame& frame);
  // Not empty and the earliest frame is at least the delay old (a frame stamped in the
  // future counts as ready).
  bool isReady();
  bool isEmpty();
  LiveFrame front();
  void pop();
  // Takes the earliest frame out in one step; false when empty. For consumers that
  // share the queue with concurrent producers.
  bool takeFront(LiveFrame& out);
  int size();
  qint64 oldestTime();
  int delay() const { return delayMs; }
  void setDelay(int ms) { delayMs = ms; }
  // Keeps exactly the frames of this camera, in time order.
  void reset(const std::string& cameraId);

private:
  void pushLocked(const LiveFrame& frame);
  void popLocked();

  int delayMs;
  int maxCount;
  std::mutex mutex;
  std::vector<LiveFrame> frames;   // min-heap on epochMs (unsigned)
};
