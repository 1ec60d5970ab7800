#include "sequence_check.h"

#include <algorithm>
#include <cstdint>

#include <ovrasupport/jpeg.h>

#include "coded_picture_size.h"
#include "h264/sequence_header.h"
#include "video_file_bounds.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace ovra {

namespace {

// Reference pictures assumed where a codec does not tell them before its decoder.
constexpr int kAssumedReferences = 4;

}  // namespace

long long picture_bytes(long long width, long long height, int chroma_format, int bit_depth) {
  const long long samples = width * height;
  const long long per_sample = bit_depth > 8 ? 2 : 1;
  static const long long kChromaEighths[] = {0, 4, 8, 16};   // 4:0:0, 4:2:0, 4:2:2, 4:4:4
  return samples * per_sample * (8 + kChromaEighths[std::clamp(chroma_format, 0, 3)]) / 8;
}

long long picture_bytes(long long width, long long height, AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (d == nullptr || d->nb_components == 0) return picture_bytes(width, height, 1, 8);
  const int depth = d->comp[0].depth;
  if (d->nb_components < 3) return picture_bytes(width, height, 0, depth);
  const int chroma = d->log2_chroma_w == 0 ? 3 : d->log2_chroma_h == 0 ? 2 : 1;
  return picture_bytes(width, height, chroma, depth);
}

bool SequenceCheck::start(const AVCodecParameters* p) {
  codec_ = p->codec_id;
  format_ = static_cast<AVPixelFormat>(p->format);
  parser_.reset(av_parser_init(p->codec_id));
  context_.reset(avcodec_alloc_context3(nullptr));
  if (!parser_ || !context_ || avcodec_parameters_to_context(context_.get(), p) < 0) {
    parser_.reset();
    return false;
  }
  // Demuxed packets are whole: the parser reads each as it is, without holding any back.
  parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  if (p->extradata != nullptr && p->extradata_size > 0) {
    note_codec_data(p->extradata, static_cast<size_t>(p->extradata_size));
  }
  return true;
}

Sequence SequenceCheck::read(const AVPacket& packet) {
#if LIBAVCODEC_VERSION_MAJOR >= 59
  size_t size = 0;
#else
  int size = 0;
#endif
  const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (parser_ && data != nullptr && size > 0) note_codec_data(data, static_cast<size_t>(size));
  return read(packet.data, packet.size);
}

Sequence SequenceCheck::read(const uint8_t* data, int size) {
  if (!parser_ || data == nullptr || size <= 0) return take_told();
  if (codec_ == AV_CODEC_ID_H264) {
    // A packet laid out as a configuration record is new codec data to the decoder.
    if (length_size_ > 0 && h264::is_inband_avcc(data, static_cast<size_t>(size))) {
      note_codec_data(data, static_cast<size_t>(size));
    }
    h264::for_each_unit(data, static_cast<size_t>(size), length_size_,
                        [&](const uint8_t* nal, size_t n) { note_sps(nal, n); });
  }
  const uint8_t* rest = data;
  int left = size;
  do {
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser_.get(), context_.get(), &out, &out_size, rest, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    note(std::max(parser_->coded_width, parser_->width), std::max(parser_->coded_height, parser_->height), -1,
         parser_->format >= 0 ? picture_bytes(std::max(parser_->coded_width, parser_->width),
                                              std::max(parser_->coded_height, parser_->height),
                                              static_cast<AVPixelFormat>(parser_->format))
                              : 0);
    if (used <= 0) break;
    rest += used;
    left -= used;
  } while (left > 0);
  return take_told();
}

Sequence SequenceCheck::take_told() {
  Sequence told = told_;
  told_ = {};
  return told;
}

void SequenceCheck::note_sps(const uint8_t* nal, size_t size) {
  h264::SequenceFacts facts;
  const h264::SequenceRead read = h264::read_sequence_header(nal, size, facts);
  if (read == h264::SequenceRead::unreadable) told_.unreadable = true;
  if (read != h264::SequenceRead::read) return;
  note(facts.width, facts.height, facts.reference_frames,
       picture_bytes(facts.width, facts.height, facts.chroma_format, facts.bit_depth));
}

// Codec data as the decoder takes it (the stream's own, or new codec data beside a
// packet): H.264's sequence parameter sets with the reference pictures they keep, H.265's
// and AV1's sizes; any other codec's through its parser.
void SequenceCheck::note_codec_data(const uint8_t* data, size_t size) {
  if (codec_ == AV_CODEC_ID_H264) {
    length_size_ = h264::avcc_length_size(data, size);
    if (!h264::read_codec_data_sps(data, size, [&](const uint8_t* nal, size_t n) { note_sps(nal, n); })) {
      told_.unreadable = true;
    }
    return;
  }
  CodedStream stream;
  if (codec_ == AV_CODEC_ID_HEVC) stream.format = CodedFormat::H265;
  if (codec_ == AV_CODEC_ID_AV1) stream.format = CodedFormat::Av1;
  if (stream.format != CodedFormat::Other) {
    codec_data_sizes(stream, data, size, [&](long long width, long long height) {
      if (width == kUnreadable) {
        told_.unreadable = true;
      } else {
        note(width, height, -1, 0);
      }
    });
    return;
  }
  if (!parser_ || size > static_cast<size_t>(INT32_MAX)) return;
  told_ = read(data, static_cast<int>(size));
}

void SequenceCheck::note(long long width, long long height, int references, long long bytes) {
  if (width <= 0 && height <= 0) return;
  if (bytes <= 0) bytes = format_ >= 0 ? picture_bytes(width, height, format_) : picture_bytes(width, height, 1, 8);
  const bool larger = width * height > largest_.width * largest_.height || width > largest_.width ||
                      height > largest_.height || references > largest_.reference_frames ||
                      bytes > largest_.picture_bytes;
  if (!larger) return;
  largest_.width = std::max(largest_.width, width);
  largest_.height = std::max(largest_.height, height);
  largest_.reference_frames = std::max(largest_.reference_frames, references);
  largest_.picture_bytes = std::max(largest_.picture_bytes, bytes);
  // A size beyond the limit is told as it was stated, not merged with earlier ones.
  const bool unreadable = told_.unreadable;
  told_ = ovrasupport::imageSizeWithinLimits(width, height) ? largest_ : Sequence{width, height, references, bytes};
  told_.unreadable = unreadable;
}

long long decoding_need(const Sequence& s, int threads) {
  const long long references = s.reference_frames >= 0 ? s.reference_frames : kAssumedReferences;
  return (references + 1 + threads) * s.picture_bytes * 7 / 5 + threads * s.picture_bytes / 2;
}

long long picture_limit(const Sequence& s, int threads, long long budget) {
  return (budget - threads * s.picture_bytes / 2) * 5 / 7;
}

int threads_within_budget(const Sequence& s, int wanted, long long budget) {
  for (int n = wanted; n >= 1; --n) {
    if (decoding_need(s, n) <= budget) return n;
  }
  return 0;
}

std::string memory_refusal(const Sequence& s) {
  std::string what = "Picture of " + std::to_string(s.width) + " x " + std::to_string(s.height) + " pixels";
  if (s.reference_frames >= 0) what += " with " + std::to_string(s.reference_frames) + " reference pictures";
  return what + " refused: decoding it needs more than the " + std::to_string(kFileBound / kMiB) +
         " MiB a video file may take";
}

}  // namespace ovra
