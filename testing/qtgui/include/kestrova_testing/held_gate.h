// A stand-in for a folder on a mount that does not answer: a window's look calls pass(),
// which waits until the test calls release() (15 s at most: a window that looked on its
// own thread fails instead of hanging), noting how often it was asked and whether on the
// window's thread.
//
//   auto gate = std::make_shared<kestrova_testing::HeldGate>();
//   Window::setLookGateForTesting([gate] { gate->pass(); }, 300);
//   ...                                 // the window answers; its look waits
//   gate->release();
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrova_testing {

struct HeldGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int asked = 0;
  bool onWindowsThread = false;

  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++asked;
    onWindowsThread = onWindowsThread || QThread::currentThread() == QCoreApplication::instance()->thread();
    changed.wait_for(lock, std::chrono::seconds(15), [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  int timesAsked() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked;
  }
  bool askedOnWindowsThread() {
    std::lock_guard<std::mutex> lock(mutex);
    return onWindowsThread;
  }
};

}  // namespace kestrova_testing
