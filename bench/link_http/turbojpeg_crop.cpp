// The baseline of the served crops: the same work done plainly with TurboJPEG in a process
// of its own, with the C library's allocator as it comes. The picture is read once into
// memory; then each thread decodes it whole into a buffer of its own, and encodes the
// region (BGR, 4:2:0, quality 90, the output buffer reused) for `seconds`. Prints the
// crops per second of all threads as "FIGURE <rate>", the CPU time per crop in milliseconds
// as "FIGURE:cpu_ms <time>" and the page faults per crop as "FIGURE:faults <count>".
//
// With --serve, the same crop is made for each request an HTTP/1.1 client sends on
// 127.0.0.1:<port>, a thread a connection, its connection kept: what answering a request
// costs a server made of nothing but the codec and the sockets, whose requests, unlike the
// loop's, come one at a time with waits between them.
//
// A last argument has each thread wait that many microseconds after each crop, as a server
// waits for its next request (the CPU time per crop then counts what waking costs).
//
//   bench_turbojpeg_crop <jpeg file> <x1> <y1> <x2> <y2> <threads> <seconds> [wait in us]
//   bench_turbojpeg_crop --serve <jpeg file> <x1> <y1> <x2> <y2> <port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers the requests of one connection until the client closes it.
void answer(int fd, const std::vector<unsigned char>& jpeg, int x1, int y1, int x2, int y2) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tjhandle decoder = tjInitDecompress();
  tjhandle encoder = tjInitCompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0 &&
      x2 <= width && y2 <= height) {
    const int pitch = width * 3;
    std::vector<unsigned char> pixels(static_cast<size_t>(pitch) * height);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    std::string in;
    char buffer[4096];
    for (bool open = true; open;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = in.size() > 16384 ? 0 : recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          open = false;
          break;
        }
        in.append(buffer, static_cast<size_t>(got));
      }
      if (!open) break;
      in.erase(0, end + 4);
      if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, pitch, height, TJPF_BGR, 0) != 0 ||
          tjCompress2(encoder, pixels.data() + static_cast<size_t>(y1) * pitch + x1 * 3, x2 - x1, pitch, y2 - y1,
                      TJPF_BGR, &out, &outSize, TJSAMP_420, 90, 0) != 0) {
        break;
      }
      char head[128];
      const int headSize = std::snprintf(head, sizeof head,
                                         "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %lu\r\n\r\n",
                                         outSize);
      iovec parts[2] = {{head, static_cast<size_t>(headSize)}, {out, outSize}};
      size_t left = static_cast<size_t>(headSize) + outSize;
      int first = 0;
      while (left > 0) {
        const ssize_t sent = writev(fd, parts + first, 2 - first);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
          open = false;
          break;
        }
        left -= static_cast<size_t>(sent);
        for (size_t done = static_cast<size_t>(sent); done > 0 && first < 2;) {
          const size_t part = std::min(done, parts[first].iov_len);
          parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + part;
          parts[first].iov_len -= part;
          done -= part;
          if (parts[first].iov_len == 0) ++first;
        }
      }
    }
    tjFree(out);
  }
  tjDestroy(encoder);
  tjDestroy(decoder);
  close(fd);
}

int serve(const std::vector<unsigned char>& jpeg, int x1, int y1, int x2, int y2, int port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 256) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    std::thread(answer, fd, std::cref(jpeg), x1, y1, x2, y2).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--serve") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return serve(jpeg, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                 std::atoi(argv[7]));
  }
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s <jpeg file> <x1> <y1> <x2> <y2> <threads> <seconds> [wait in us]\n"
                 "       %s --serve <jpeg file> <x1> <y1> <x2> <y2> <port>\n", argv[0], argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int x1 = std::atoi(argv[2]), y1 = std::atoi(argv[3]), x2 = std::atoi(argv[4]), y2 = std::atoi(argv[5]);
  const int threads = std::max(1, std::atoi(argv[6]));
  const double seconds = std::atof(argv[7]);
  const long waitUs = argc == 9 ? std::max(0L, std::atol(argv[8])) : 0;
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
        if (waitUs > 0) {
          const timespec wait{waitUs / 1000000, (waitUs % 1000000) * 1000};
          nanosleep(&wait, nullptr);
        }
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
