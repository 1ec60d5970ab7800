/*
 * Keeps the frames in a std heap ordered by capture time compared as unsigned, so the front is
 * always the earliest frame and a negative time sorts as the latest. Every public method takes the
 * one mutex and works through pushLocked and popLocked, so the overflow drop in push and the
 * rebuild in reset happen under the same lock as the reads. A consumer either checks isReady and
 * then calls front and pop, or takes one frame in a single locked step with takeFront.
 */
#include "liveview/orderedframequeue.h"

#include <algorithm>

#include <ovrasupport/ovrasupport.h>

namespace {
// std heap functions build a max-heap; "greater" puts the earliest frame in front.
bool later(const LiveFrame& a, const LiveFrame& b) {
  return static_cast<quint64>(a.epochMs) > static_cast<quint64>(b.epochMs);
}
}  // namespace

OrderedFrameQueue::OrderedFrameQueue(int delayMs_, int maxCount_) : delayMs(delayMs_), maxCount(maxCount_) {}

void OrderedFrameQueue::pushLocked(const LiveFrame& frame) {
  frames.push_back(frame);
  std::push_heap(frames.begin(), frames.end(), later);
  // Frames never exceed maxCount after a push, so one pop is enough; with maxCount 10 and an
  // eleventh frame, the earliest of the eleven goes.
  if (maxCount < static_cast<int>(frames.size())) popLocked();
}

void OrderedFrameQueue::popLocked() {
  std::pop_heap(frames.begin(), frames.end(), later);
  frames.pop_back();
}

void OrderedFrameQueue::push(const LiveFrame& frame) {
  std::lock_guard<std::mutex> guard(mutex);
  pushLocked(frame);
}

bool OrderedFrameQueue::isReady() {
  std::lock_guard<std::mutex> guard(mutex);
  if (frames.empty()) return false;
  // Unsigned subtraction makes a future frame's age wrap to a huge value: now 1000 and frame 1500
  // give 2^64 - 500, which passes any delay.
  const quint64 age = static_cast<quint64>(ovrasupport::getEpochTimeMs()) - static_cast<quint64>(frames.front().epochMs);
  return age >= static_cast<quint64>(static_cast<qint64>(delayMs));
}

bool OrderedFrameQueue::isEmpty() {
  std::lock_guard<std::mutex> guard(mutex);
  return frames.empty();
}

LiveFrame OrderedFrameQueue::front() {
  std::lock_guard<std::mutex> guard(mutex);
  // An empty queue gives a default frame (epochMs 0, no jpeg).
  return frames.empty() ? LiveFrame() : frames.front();
}

void OrderedFrameQueue::pop() {
  std::lock_guard<std::mutex> guard(mutex);
  if (!frames.empty()) popLocked();
}

bool OrderedFrameQueue::takeFront(LiveFrame& out) {
  std::lock_guard<std::mutex> guard(mutex);
  if (frames.empty()) return false;
  // Moving out of the back after pop_heap hands over the jpeg bytes without the copy that front()
  // makes.
  std::pop_heap(frames.begin(), frames.end(), later);
  out = std::move(frames.back());
  frames.pop_back();
  return true;
}

int OrderedFrameQueue::size() {
  std::lock_guard<std::mutex> guard(mutex);
  return static_cast<int>(frames.size());
}

qint64 OrderedFrameQueue::oldestTime() {
  std::lock_guard<std::mutex> guard(mutex);
  // -1 marks an empty queue.
  return frames.empty() ? -1 : frames.front().epochMs;
}

void OrderedFrameQueue::reset(const std::string& cameraId) {
  std::lock_guard<std::mutex> guard(mutex);
  std::vector<LiveFrame> kept;
  // Popping the heap yields frames earliest first, so kept is in time order; it is never larger
  // than the heap was, so pushing it back drops nothing.
  while (!frames.empty()) {
    std::pop_heap(frames.begin(), frames.end(), later);
    if (frames.back().cameraId == cameraId) kept.push_back(std::move(frames.back()));
    frames.pop_back();
  }
  for (const LiveFrame& f : kept) pushLocked(f);
}
