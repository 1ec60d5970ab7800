// Analysis of one whole video file, or of a list of still images, with several threads,
// each with its own recognition engine. The results go into an SQLite database and two
// CSV files (plates, and plate groups for videos) in the output folder, by default the
// folder of the input:
//   <folder>/<stem>.sqlite, <folder>/<stem>-plate.csv, <folder>/<stem>-group.csv
// where the stem is the video's file name without its extension, or "<N>-image-batch"
// for a list of N images. Group best-plate images, when asked for, go to
// <folder>/frames-<stem>/<frame_end>.jpg.
//
// Usage: construct; optionally set threads, top N, pattern, debug, output folder and
// save-frames; then start (blocks) or start_async; poll getPercentComplete; pause,
// resume or cancel from any thread. One object runs at most one analysis: a second start
// cancels the first. Destroying an object whose asynchronous analysis still runs cancels
// it and waits for it.
//
// An analysis that does not cover the whole input is not complete: a video whose pictures
// the reader refuses (beyond the picture size or memory bound) at its start or partway, a
// file that cannot be read or stops being readable, an engine that does not load, a
// thread that stops, a cancel. start() returns false for it and getError() says why; it
// writes no info row and no CSV file (the database keeps the rows of what was analysed,
// as for a cancel), and CSV files of an earlier run under the same names are removed when
// the run starts, so none is left as if it were this run's.
//
// Messages are plain lines on standard output and standard error. No exception leaves
// this class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ovra {

class OvraVideoImpl;

class OvraVideo {
public:
  // Video mode: opens the file, counts its frames and reads its frame rate. The analysis
  // reads on from this opening, kept until start() or the object's end, so that a file put
  // under the name meanwhile is not the one analysed (a stream whose container counts no
  // frames is read through for its count, and opened again; so is a file beyond the 8
  // openings a process keeps).
  OvraVideo(std::string video_file, std::string country, std::string config_file,
            std::string runtime_dir);
  // Image mode: one frame per image, 1 frame per second.
  OvraVideo(std::vector<std::string> image_files, std::string country, std::string config_file,
            std::string runtime_dir);
  virtual ~OvraVideo();
  OvraVideo(const OvraVideo&) = delete;
  OvraVideo& operator=(const OvraVideo&) = delete;

  // Analysis threads wanted; the run uses at most one per frame, one when the engine
  // configuration asks for hardware acceleration, and none for 0 or less.
  void setNumThreads(int threads);
  // Write each plate group's best-plate JPEG into the frames folder (created here).
  void setSaveFrames(bool save);
  // Default region given to every engine ("" for none).
  void setPatternMatch(std::string pattern);
  // Puts the outputs into `folder` (created when missing); false, with the old names
  // kept, when it cannot be created.
  bool setOutputDir(std::string folder);
  // Candidates per plate.
  void setTopN(int top_n);
  // Progress and SQL text on standard output.
  void setDebug(bool debug);

  // True when the whole video (every image) was analysed and the outputs written.
  bool start();
  void start_async();
  // Stops the analysis at the next check of every thread; waits for an asynchronous run.
  // A cancelled run writes no info row and no CSV file.
  void cancel();
  void pause();
  void resume();

  // 0 to 98 while running, 100 once finished, complete or not (see getError()).
  double getPercentComplete();
  // Why the analysis is not complete: "" while it runs without failure and after a
  // complete run; the reason once it has failed or been cancelled (it may still be
  // finishing then: getPercentComplete() tells when it has).
  std::string getError();
  std::string getVideoFilename();
  std::string getGroupCsvFilename();
  std::string getPlateCsvFilename();
  std::string getSqliteFilename();
  // Video: the highest frame number analysed so far; images: images done.
  int64_t getFramesCompleted();
  int64_t getFrameCount();

private:
  std::unique_ptr<OvraVideoImpl> impl;
  std::unique_ptr<std::thread> async_thread;
};

}  // namespace ovra
