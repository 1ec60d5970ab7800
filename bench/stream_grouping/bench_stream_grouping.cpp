// Recognition road of the stream library on one core (the process is pinned to one CPU):
//   1. frame intake, as the stream core benchmark measures it (push_frame of 1280x720 BGR
//      frames, motion detection off and on), for comparison in the same run;
//   2. process_batch with the recognition engine in its find-nothing mode on 1280x720
//      frames, JPEG policy 0, motion off: frames per second of process_batch alone
//      (pushes are not timed);
//   3. the result filter alone: plate reads per second with 50 open groups (each read
//      carries three candidate texts; groups of other texts are compared first; groups
//      close at 500 reads; the frames' JPEG products are preset, so no encoding counts).
//   bench_stream_grouping [frames=3000] [reads=100000]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <ovralog/ovralog.h>
#include <ovrastream/ovra_stream.h>
#include <ovrastream/result_filter.h>

#include "best_image.h"
#include "kestrova_testing/engine_files.h"
#include "stream_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_batch_fps(std::vector<cv::Mat>& frames, int count) {
  const kestrova_testing::EngineFiles files("mode = nothing\n");
  ovra::Ovra engine("us", files.config, files.runtime);
  if (!engine.isLoaded()) {
    std::fprintf(stderr, "engine not loaded: %s\n", engine.getLoadError().c_str());
    std::exit(1);
  }
  ovra::OvraStream stream(100, false);
  stream.set_encode_jpeg(ovra::ENCODE_JPEG_NEVER);
  int64_t epoch = 1700000000000LL;
  // The stream's first recognised frame is always encoded; keep it out of the figure.
  stream.push_frame(frames[0].data, 3, frames[0].cols, frames[0].rows, epoch);
  stream.process_batch(&engine);
  double busy = 0.0;
  int done = 0;
  while (done < count) {
    const int chunk = std::min(100, count - done);
    for (int i = 0; i < chunk; ++i) {
      cv::Mat& f = frames[static_cast<size_t>(done + i) % frames.size()];
      epoch += 40;
      stream.push_frame(f.data, 3, f.cols, f.rows, epoch);
    }
    const auto start = Clock::now();
    for (int i = 0; i < chunk; ++i) {
      if (stream.process_batch(&engine).size() != 1) {
        std::fprintf(stderr, "process_batch took no frame\n");
        std::exit(1);
      }
    }
    busy += seconds_since(start);
    done += chunk;
  }
  return count / busy;
}

ovra::OvraPlateResult make_read(const std::vector<std::string>& texts, int x) {
  ovra::OvraPlateResult p;
  p.country = "us";
  float confidence = 90.0f;
  for (const std::string& t : texts) {
    p.topNPlates.push_back(ovra::OvraPlate{t, confidence, false});
    confidence -= 8.0f;
  }
  p.bestPlate = p.topNPlates.front();
  p.plate_points[0] = {x, 400};
  p.plate_points[1] = {x + 150, 400};
  p.plate_points[2] = {x + 150, 440};
  p.plate_points[3] = {x, 440};
  p.has_vehicle_box = true;
  p.vehicle_box = {x - 150, 150, 450, 310};
  return p;
}

double filter_reads_per_second(int reads) {
  std::mt19937 rng(77);
  const std::string alphabet = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
  std::uniform_int_distribution<int> pick(0, static_cast<int>(alphabet.size()) - 1);
  auto random_text = [&] {
    std::string t(7, ' ');
    for (char& c : t) c = alphabet[static_cast<size_t>(pick(rng))];
    return t;
  };
  // 50 plates far apart in text, each with two misreads one character off.
  std::vector<std::vector<std::string>> plates;
  while (plates.size() < 50) {
    const std::string t = random_text();
    bool far = true;
    for (const auto& p : plates) {
      int same = 0;
      for (size_t i = 0; i < 7; ++i) same += p[0][i] == t[i];
      far = far && same < 4;
    }
    if (!far) continue;
    std::string a = t, b = t;
    a[3] = a[3] == '8' ? 'B' : '8';
    b[6] = b[6] == '0' ? 'D' : '0';
    plates.push_back({t, a, b});
  }

  ovra::StreamConfig config;
  config.company_id.set("company");
  config.agent_uid.set("agent");
  config.camera_id = 1;
  ovra::ResultFilterRealtime filter(&config, false);
  filter.set_min_confidence(80);
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
  const std::vector<unsigned char> jpeg(64, 0x55);
  std::vector<ovra::OvraResults> templates;
  for (size_t p = 0; p < plates.size(); ++p) {
    ovra::OvraResults results;
    results.img_width = 1280;
    results.img_height = 720;
    results.plates.push_back(make_read(plates[p], 100 + static_cast<int>(p) * 20));
    templates.push_back(results);
  }
  int64_t epoch = 1700000000000LL;
  int64_t frame_number = 0;
  auto feed = [&](size_t plate) {
    ovra::OvraResults& results = templates[plate];
    results.epoch_time = ++epoch;
    results.frame_number = ++frame_number;
    // The JPEG products come preset: encoding is the stream core benchmark's subject, and
    // here it would only measure how often groups start.
    ovra::BestImage image(1280, 720, &config);
    image.set_cpu_frame(frame);
    image.set_full_image_jpeg(jpeg);
    image.set_vehicle_crop_jpeg(jpeg);
    image.set_plate_crop_jpeg(jpeg);
    filter.newResult(results, &config, nullptr, &image, std::to_string(frame_number));
  };
  for (size_t p = 0; p < plates.size(); ++p) feed(p);
  if (filter.groups.begin()->second.size() != plates.size()) {
    std::fprintf(stderr, "setup made %zu groups\n", filter.groups.begin()->second.size());
    std::exit(1);
  }
  // Groups close at their maximum size (500 reads) like on a busy road; the pops that
  // hand them out are not timed, so the next reads start new groups.
  double busy = 0.0;
  int done = 0;
  const int cycle = 500 * static_cast<int>(plates.size());
  while (done < reads) {
    const int chunk = std::min(cycle - (done % cycle), reads - done);
    const auto start = Clock::now();
    for (int i = 0; i < chunk; ++i) feed(static_cast<size_t>(done + i) % plates.size());
    busy += seconds_since(start);
    done += chunk;
    const size_t open = filter.groups.empty() ? 0 : filter.groups.begin()->second.size();
    if (open != plates.size()) {
      std::fprintf(stderr, "reads went astray: %zu groups\n", open);
      std::exit(1);
    }
    if (done % cycle == 0) {
      epoch += 100000;   // the next groups start well after these
      filter.popCompletePlates();
    }
  }
  return reads / busy;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames_count = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 100000;

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof(one), &one) != 0) {
    std::fprintf(stderr, "warning: could not pin to one CPU\n");
  }
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_ERROR);   // parked reads have no direction

  std::vector<cv::Mat> frames = stream_bench::street_frames(60, false);
  const double off = stream_bench::push_fps(false, frames, frames_count);
  const double on = stream_bench::push_fps(true, frames, frames_count);
  std::printf("stream core, push_frame 1280x720 BGR, motion off: %8.0f frames/s\n", off);
  std::printf("stream core, push_frame 1280x720 BGR, motion on:  %8.0f frames/s\n", on);

  const double batch = process_batch_fps(frames, frames_count);
  std::printf("process_batch 1280x720, engine finds nothing, JPEG policy 0: %8.0f frames/s (target >= 1000)\n",
              batch);
  std::printf("  push (motion off) + process_batch: %8.0f frames/s\n", 1.0 / (1.0 / off + 1.0 / batch));

  const double filter = filter_reads_per_second(reads);
  std::printf("result filter, 50 open groups, 3 candidates per read: %8.0f reads/s (target >= 200000)\n", filter);
  return 0;
}
