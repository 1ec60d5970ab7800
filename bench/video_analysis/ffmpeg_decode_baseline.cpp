// The baseline of the file analysis benchmark: decoding a video file alone, with FFmpeg's
// own threads (libavcodec chooses their number and kind, as its own programs do), and
// nothing else: no conversion, no checks. Prints the frames per second and the CPU time
// per frame (ms) as the benchmark's figures. With --bgr, each picture is also converted to
// BGR on the decoding thread with libswscale (the pixels the analysis's reader makes, with
// the options it gives libswscale where it converts with it): what the analysis's need for
// BGR pictures costs on top of the decoding. With --threads N, N decoding threads, as
// `ffmpeg -threads N` asks for them.
//   bench_ffmpeg_decode [--bgr] [--threads N] <file>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool bgr = false;
  int threads = 0;   // FFmpeg's own choice
  int arg = 1;
  for (; arg < argc - 1; ++arg) {
    if (std::strcmp(argv[arg], "--bgr") == 0) {
      bgr = true;
    } else if (std::strcmp(argv[arg], "--threads") == 0 && arg + 2 < argc) {
      threads = std::atoi(argv[++arg]);
    } else {
      break;
    }
  }
  if (arg != argc - 1 || threads < 0) {
    std::fprintf(stderr, "usage: %s [--bgr] [--threads N] <file>\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path, nullptr, nullptr) < 0 || avformat_find_stream_info(input, nullptr) < 0) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return 1;
  const AVCodec* codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, input->streams[index]->codecpar);
  decoder->thread_count = threads;
  if (avcodec_open2(decoder, codec, nullptr) < 0) return 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  long frames = 0;
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> picture;
  auto convert = [&] {
    if (!bgr) return;
    scaler = sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                  frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                  nullptr);
    const int stride = (frame->width + 31) / 32 * 32 * 3;
    picture.resize(static_cast<size_t>(stride) * frame->height);
    uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (scaler != nullptr) sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  };
  while (av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) {
      while (avcodec_receive_frame(decoder, frame) == 0) {
        convert();
        ++frames;
      }
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(decoder, nullptr);
  while (avcodec_receive_frame(decoder, frame) == 0) {
    convert();
    ++frames;
  }
  sws_freeContext(scaler);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&input);
  std::printf("FIGURE:cpu_ms %.4f\n", frames > 0 ? cpu * 1000.0 / frames : 0.0);
  std::printf("FIGURE %.4f\n", frames / seconds);
  return frames > 0 ? 0 : 1;
}
