// The baseline of the served crops: the same work done plainly with TurboJPEG in a process
// of its own, with the C library's allocator as it comes. The picture is read once into
// memory; then each thread decodes it whole into a buffer of its own, and encodes the
// region (BGR, 4:2:0, quality 90, the output buffer reused) for `seconds`. Prints the
// crops per second of all threads as "FIGURE <rate>", the CPU time per crop in milliseconds
// as "FIGURE:cpu_ms <time>" and the page faults per crop as "FIGURE:faults <count>".
//
//   bench_turbojpeg_crop <jpeg file> <x1> <y1> <x2> <y2> <threads> <seconds>
#include <sys/resource.h>
#include <time.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s <jpeg file> <x1> <y1> <x2> <y2> <threads> <seconds>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int x1 = std::atoi(argv[2]), y1 = std::atoi(argv[3]), x2 = std::atoi(argv[4]), y2 = std::atoi(argv[5]);
  const int threads = std::max(1, std::atoi(argv[6]));
  const double seconds = std::atof(argv[7]);
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  timespec cpuStart{}, cpuEnd{};
  rusage usageStart{}, usageEnd{};
  getrusage(RUSAGE_SELF, &usageStart);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      tjhandle decoder = tjInitDecompress();
      tjhandle encoder = tjInitCompress();
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0 ||
          x2 > width || y2 > height) {
        failed = true;
        return;
      }
      const int pitch = width * 3;
      std::vector<unsigned char> pixels(static_cast<size_t>(pitch) * height);
      unsigned char* out = nullptr;
      unsigned long outSize = 0;
      while (!stop) {
        if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, pitch, height, TJPF_BGR, 0) != 0 ||
            tjCompress2(encoder, pixels.data() + static_cast<size_t>(y1) * pitch + x1 * 3, x2 - x1, pitch, y2 - y1,
                        TJPF_BGR, &out, &outSize, TJSAMP_420, 90, 0) != 0) {
          failed = true;
          break;
        }
        ++done;
      }
      tjFree(out);
      tjDestroy(encoder);
      tjDestroy(decoder);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  if (failed) {
    std::fprintf(stderr, "the picture did not decode or encode\n");
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
  getrusage(RUSAGE_SELF, &usageEnd);
  const double cpuMs = (cpuEnd.tv_sec - cpuStart.tv_sec) * 1e3 + (cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e6;
  std::printf("FIGURE %.3f\n", done / elapsed);
  if (done > 0) {
    std::printf("FIGURE:cpu_ms %.3f\n", cpuMs / static_cast<double>(done));
    std::printf("FIGURE:faults %.1f\n", static_cast<double>(usageEnd.ru_minflt - usageStart.ru_minflt) /
                                            static_cast<double>(done));
  }
  return 0;
}
