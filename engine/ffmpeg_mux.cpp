// Packet muxing: the one road by which a packet reaches a muxer. Time stamps
// dropped when the sync method asks for it, the frame limit, the bitstream
// filter chain, repairs of invalid and backward decoding times, and the
// interleaved write. Filtering and writing hold ConvertMutex, one section each.
#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

namespace {
struct PacketFree {
  void operator()(AVPacket* p) const { av::av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

PacketPtr NewPacket() {
  PacketPtr p(av::av_packet_alloc());
  if (!p) throw EAVError("error create bitstreamfilter");
  return p;
}

// Runs pkt (null: end of stream) through the chain from filter idx on and
// collects every packet that leaves the last filter.
void FilterChain(const std::vector<AVBSFContext*>& chain, size_t idx, AVPacket* pkt, std::vector<PacketPtr>& out) {
  if (idx == chain.size()) {
    if (pkt) {
      PacketPtr p = NewPacket();
      av::av_packet_move_ref(p.get(), pkt);
      out.push_back(std::move(p));
    }
    return;
  }
  if (av::av_bsf_send_packet(chain[idx], pkt) < 0) throw EAVError("error create bitstreamfilter");
  PacketPtr p = NewPacket();
  for (;;) {
    int ret = av::av_bsf_receive_packet(chain[idx], p.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) throw EAVError("error create bitstreamfilter");
    FilterChain(chain, idx + 1, p.get(), out);
    av::av_packet_unref(p.get());
  }
  if (!pkt) FilterChain(chain, idx + 1, nullptr, out);
}

// The middle value of three, by comparisons (no overflow near the limits).
int64_t Median3(int64_t a, int64_t b, int64_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }
}  // namespace

void TAVTranscoder::init_output_bsfs(POutputStream ost) {
  if (ost->bsf_ctx.empty()) return;
  const AVCodecParameters* par = ost->st->codecpar;
  AVRational tb = ost->st->time_base;
  for (AVBSFContext* ctx : ost->bsf_ctx) {
    if (av::avcodec_parameters_copy(ctx->par_in, par) < 0) throw EAVError("error create bitstreamfilter");
    ctx->time_base_in = tb;
    if (av::av_bsf_init(ctx) < 0) throw EAVError("error create bitstreamfilter");
    par = ctx->par_out;
    tb = ctx->time_base_out;
  }
  if (av::avcodec_parameters_copy(ost->st->codecpar, par) < 0) throw EAVError("error create bitstreamfilter");
  ost->st->time_base = tb;
}

void TAVTranscoder::write_frame(AVFormatContext* s, AVPacket* pkt, POutputStream ost) {
  // Whatever happens the caller's packet ends released.
  struct Unref {
    AVPacket* p;
    ~Unref() { av::av_packet_unref(p); }
  } release{pkt};

  const AVMediaType type = ost->encoding_needed ? ost->enc_ctx->codec_type : ost->st->codecpar->codec_type;
  if ((type == AVMEDIA_TYPE_VIDEO && options().VideoOptions().VideoSyncMethod() == 255) ||
      (type == AVMEDIA_TYPE_AUDIO && options().AudioOptions().AudioSyncMethod() < 0))
    pkt->pts = pkt->dts = AV_NOPTS_VALUE;

  // Encoded video counts its frames where it encodes them.
  if (!(type == AVMEDIA_TYPE_VIDEO && ost->encoding_needed)) {
    if (ost->frame_number >= ost->max_frames) return;
    ost->frame_number++;
  }

  if (ost->bsf_ctx.empty()) {
    write_packet(s, pkt, ost);
    return;
  }
  std::vector<PacketPtr> out;
  {
    std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
    FilterChain(ost->bsf_ctx, 0, pkt, out);
  }
  for (PacketPtr& p : out) write_packet(s, p.get(), ost);
}

void TAVTranscoder::flush_output_bsfs() {
  for (auto& owned : output_streams) flush_output_bsf(owned.get());
}

void TAVTranscoder::flush_output_bsf(POutputStream ost) {
  if (ost->bsf_ctx.empty()) return;
  AVFormatContext* s = output_files[static_cast<size_t>(ost->file_index)]->ctx;
  std::vector<PacketPtr> out;
  {
    std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
    FilterChain(ost->bsf_ctx, 0, nullptr, out);
  }
  for (PacketPtr& p : out) write_packet(s, p.get(), ost);
}

void TAVTranscoder::fix_dts(AVFormatContext* s, AVPacket* pkt, POutputStream ost) {
  if (s->oformat->flags & AVFMT_NOTIMESTAMPS) return;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
    int64_t next = ost->last_mux_dts == AV_NOPTS_VALUE ? INT64_MIN : ost->last_mux_dts + 1;
    pkt->pts = pkt->dts = Median3(pkt->pts, pkt->dts, next);
  }
  const AVCodecParameters* par = ost->st->codecpar;
  const AVMediaType type = ost->encoding_needed ? ost->enc_ctx->codec_type : par->codec_type;
  if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) && pkt->dts != AV_NOPTS_VALUE &&
      !(par->codec_id == AV_CODEC_ID_VP9 && ost->stream_copy) && ost->last_mux_dts != AV_NOPTS_VALUE) {
    int64_t max = ost->last_mux_dts + ((s->oformat->flags & AVFMT_TS_NONSTRICT) ? 0 : 1);
    if (pkt->dts < max) {
      if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, max);
      pkt->dts = max;
    }
  }
}

int64_t TAVTranscoder::packet_end(const AVPacket* pkt, POutputStream ost) {
  const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  int64_t duration = pkt->duration;
  // Encoders that hold pictures back give their packets no duration: a
  // picture lasts a frame at the stream's rate.
  const AVRational rate = ost->st->avg_frame_rate;
  if (duration <= 0 && ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0)
    duration = av::av_rescale_q(1, av_inv_q(rate), ost->st->time_base);
  return ts + std::max<int64_t>(duration, 0);
}

bool TAVTranscoder::reaches_start_point(const AVPacket* pkt) {
  if (options().StartTime() == 0) return true;
  // Output times count from the start point.
  const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (ts == AV_NOPTS_VALUE || ts >= 0) return true;
  return pkt->duration > 0 && ts + pkt->duration > 0;
}

std::string TAVTranscoder::explain_write_failure(const TOutputFile& of, int ret, const std::string& failure) {
  if (of.untimed_pictures.empty() || (ret != AVERROR(EINVAL) && ret != AVERROR_INVALIDDATA)) return failure;
  std::string cause = failure;
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  return Format("The pictures of input stream %s carry no presentation times, which the %s container needs: copy "
                "them into MP4 or MOV, or convert them (%s)",
                of.untimed_pictures.c_str(), of.ctx->oformat->name, cause.c_str());
}

void TAVTranscoder::write_packet(AVFormatContext* s, AVPacket* pkt, POutputStream ost) {
  if (pkt->size == 0 && pkt->side_data_elems == 0) {
    av::av_packet_unref(pkt);
    return;
  }
  fix_dts(s, pkt, ost);
  std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
  ost->last_mux_dts = pkt->dts;
  pkt->stream_index = ost->index;
  // A packet of side data only (an encoder's closing parameters) is no media,
  // nor is one that ends before the start point (a copy begins at the key
  // frame before it; a start past the end leaves only such packets).
  const bool reaches = reaches_start_point(pkt);
  const bool media = pkt->size > 0 && reaches;
  TOutputFile& of = *output_files[static_cast<size_t>(ost->file_index)];
  const int64_t end = packet_end(pkt, ost);
  // A copied picture with no presentation time: its container stored none
  // (H.264 with B-frames in an AVI). The muxer may refuse it only when it
  // writes it out, with a later packet or the trailer.
  if (ost->stream_copy && pkt->pts == AV_NOPTS_VALUE && of.untimed_pictures.empty() && ost->source_index >= 0 &&
      s->streams[ost->index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    const InputStream& ist = *input_streams[static_cast<size_t>(ost->source_index)];
    of.untimed_pictures = Format("#%d:%d", ist.file_index, ist.st->index);
  }
  int ret = av::av_interleaved_write_frame(s, pkt);
  av::av_packet_unref(pkt);
  // Only a packet the muxer took counts as media in the file.
  if (media && ret >= 0) {
    of.packets_written++;
    if (end != AV_NOPTS_VALUE) ost->media_end = std::max(ost->media_end, end);
  }
  // A copy begins at the key frame before the start point: a damaged packet
  // before it, which the muxer's own filters refuse, is dropped.
  if (ret == AVERROR_INVALIDDATA && !reaches) ret = 0;
  // FFmpeg logs nothing on a failed write: the cause goes with the message.
  if (ret < 0) raise_muxer_failure(of, explain_write_failure(of, ret, "av_interleaved_write_frame() " + AVErrorText(ret)));
  check_muxer_refusal(of);
}
