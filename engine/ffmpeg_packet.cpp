// One input packet: the decoding road (decoders in ffmpeg_decode.cpp) with
// the stream's running decoding and presentation times, and the copy road
// that rewrites the packet for every output stream copying this input.
#include <algorithm>
#include <cmath>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

namespace {
// How far apart two times written in a container's own ticks (Matroska's
// milliseconds, a transport stream's 90 kHz) may lie and still be one.
constexpr int64_t kTickRounding = 1000;

// Ticks of one frame: the parser's repeat count when the stream has a parser.
int FrameTicks(AVStream* st, int fallback) {
  if (const AVCodecParserContext* parser = av::av_stream_get_parser(st)) return parser->repeat_pict + 1;
  return fallback;
}

// Duration of one frame at the decoder's frame rate, in microseconds; 0 when
// unknown. Formed in 64 bits: rate terms times a million exceed 32 bits.
int64_t FrameDuration(const AVCodecContext* dec, int ticks) {
  if (!dec->framerate.num || !dec->framerate.den || dec->ticks_per_frame <= 0) return 0;
  return static_cast<int64_t>(AV_TIME_BASE) * dec->framerate.den * ticks / dec->framerate.num / dec->ticks_per_frame;
}

// Whether the frame just decoded reaches the start point, which the time
// stamps put at 0: a picture from its time on, sound up to its end.
bool ReachesStart(const InputStream& ist) {
  return ist.dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO ? ist.next_pts > 0 : ist.pts >= 0;
}
}  // namespace

int TAVTranscoder::process_input_packet(PInputStream ist, const AVPacket* pkt, bool no_eof) {
  AVStream* st = ist->st;
  AVCodecContext* dec = ist->dec_ctx;
  const InputFile& f = *input_files[static_cast<size_t>(ist->file_index)];
  int got_output = 0;

  if (!ist->saw_first_ts) {
    AVRational afr = st->avg_frame_rate;
    ist->dts = afr.num ? std::llrint(-static_cast<double>(dec->has_b_frames) * AV_TIME_BASE / av_q2d(afr)) : 0;
    ist->pts = 0;
    // A first packet without a decoding time (a key frame whose encoder
    // wrote its presentation time alone) starts the stream at its own time,
    // as a copy does: counted from 0, the decoding time of the packet after
    // it, which may lie well before the start point (decoding from the key
    // frame before it), would pass for a jump of the time line.
    const bool untimed = pkt && pkt->dts == AV_NOPTS_VALUE;
    if (pkt && pkt->pts != AV_NOPTS_VALUE && (!ist->decoding_needed || untimed)) {
      ist->dts += av::av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q);
      ist->pts = ist->dts;
    }
    // A stream without any times (raw pictures) counts them from the file's
    // start, where an input with a start point is read from: the start point
    // is 0, so the file's start lies before it.
    if (pkt && untimed && pkt->pts == AV_NOPTS_VALUE && f.lead_in && f.ctx->start_time == AV_NOPTS_VALUE) {
      ist->dts += f.ts_offset;
      ist->pts += f.ts_offset;
    }
    ist->saw_first_ts = 1;
  }
  if (ist->next_dts == AV_NOPTS_VALUE) ist->next_dts = ist->dts;
  if (ist->next_pts == AV_NOPTS_VALUE) ist->next_pts = ist->pts;

  // The working packet shares the demuxed packet's data; it is never unreferenced.
  AVPacket avpkt = {};
  avpkt.pts = avpkt.dts = AV_NOPTS_VALUE;
  if (pkt) {
    avpkt = *pkt;
    if (pkt->dts != AV_NOPTS_VALUE) {
      ist->next_dts = ist->dts = av::av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q);
      if (dec->codec_type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed) ist->next_pts = ist->pts = ist->dts;
    }
  }

  // A packet that ends before the start point is read only to decode from
  // the key frame before it; one the landing cut in two fails to decode,
  // and what it holds is cut away anyway: that is no damage of the file.
  const int64_t pkt_duration =
      pkt && pkt->duration > 0 ? av::av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q) : 0;
  const bool lead_in = pkt && f.lead_in && ist->dts != AV_NOPTS_VALUE && ist->dts + pkt_duration <= 0;

  // Send/receive decoding: the first iteration hands the packet (or, at the
  // end, the drain request) to the decoder; later ones take the further
  // frames it holds, until it has none left for now.
  bool repeating = false;
  while (ist->decoding_needed) {
    int ret = 0;
    ist->pts = ist->next_pts;
    ist->dts = ist->next_dts;
    AVPacket* send = repeating ? nullptr : &avpkt;
    switch (dec->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        ret = decode_audio(ist, send, got_output);
        break;
      case AVMEDIA_TYPE_VIDEO: {
        ret = decode_video(ist, send, got_output);
        int64_t duration = 0;
        if (avpkt.duration)
          duration = av::av_rescale_q(avpkt.duration, st->time_base, AV_TIME_BASE_Q);
        else
          duration = FrameDuration(dec, FrameTicks(st, dec->ticks_per_frame));
        // A packet advances the decoding time once; a drained frame once each.
        if (!repeating || !pkt) {
          if (ist->dts != AV_NOPTS_VALUE && duration)
            ist->next_dts += duration;
          else
            ist->next_dts = AV_NOPTS_VALUE;
        }
        if (got_output) ist->next_pts += duration;
        break;
      }
      case AVMEDIA_TYPE_SUBTITLE:
        if (repeating) break;
        ret = transcode_subtitles(ist, send, got_output);
        if (pkt) {
          if (got_output) ist->frames_decoded++;
          got_output = 0;  // one packet, one subtitle
        }
        break;
      default:
        return -1;
    }
    if (ret < 0) {
      if (lead_in)
        ist->decode_errors++;
      else
        report_decode_error(ist, ret);
      // A drained decoder may hold good frames after a bad one: the drain
      // goes on (the decoder itself ends a drain that only fails).
      if (!pkt && dec->codec_type != AVMEDIA_TYPE_SUBTITLE) return 1;
      got_output = 0;
      break;
    }
    if (got_output) ist->frames_decoded++;
    if (got_output && ReachesStart(*ist)) ist->frames_from_start++;
    avpkt.dts = avpkt.pts = AV_NOPTS_VALUE;
    // At the end of a stream each call drains one frame, so that the loop
    // reaps it before the next.
    if (!got_output || !pkt || dec->codec_type == AVMEDIA_TYPE_SUBTITLE) break;
    repeating = true;
  }

  if (!pkt && ist->decoding_needed && !got_output && !no_eof) {
    if (send_filter_eof(ist) < 0) throw EAVError("Error marking filters as finished");
  }

  if (!ist->decoding_needed) {
    ist->dts = ist->next_dts;
    switch (dec->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        // A stream without a sample rate advances by its packet durations.
        if (dec->sample_rate > 0)
          ist->next_dts += static_cast<int64_t>(AV_TIME_BASE) * dec->frame_size / dec->sample_rate;
        else if (pkt && pkt->duration)
          ist->next_dts += av::av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q);
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (pkt && pkt->duration)
          ist->next_dts += av::av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q);
        else if (dec->framerate.num)
          ist->next_dts += FrameDuration(dec, FrameTicks(st, dec->ticks_per_frame));
        break;
      default:
        break;
    }
    ist->pts = ist->dts;
    ist->next_pts = ist->next_dts;
  }

  if (pkt) {
    for (auto& ost : output_streams) {
      if (!check_output_constraints(ist, ost.get()) || ost->encoding_needed) continue;
      do_streamcopy(ist, ost.get(), pkt);
    }
  }
  return got_output;
}

namespace {
std::string DecodeErrorText(const InputStream* ist, int err) {
  return Format("Error while decoding stream #%d:%d: %s", ist->file_index, ist->st->index, AVErrorText(err).c_str());
}
}  // namespace

std::string StreamCarrying(const InputStream& ist) {
  const char* what = "data";
  switch (ist.st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      what = "pictures";
      break;
    case AVMEDIA_TYPE_AUDIO:
      what = "sound";
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      what = "subtitles";
      break;
    default:
      break;
  }
  return Format("#%d:%d is the %s", ist.file_index, ist.st->index, what);
}

void TAVTranscoder::report_decode_error(PInputStream ist, int err) {
  ist->decode_errors++;
  ist->decode_error = err;
  const std::string text = DecodeErrorText(ist, err);
  av::av_log(nullptr, AV_LOG_ERROR, "%s\n", text.c_str());
  conv.NoteSkippedPacket(text, StreamCarrying(*ist));
}

void TAVTranscoder::check_anything_decoded() {
  PInputStream failed = nullptr;
  for (auto& ist : input_streams) {
    if (ist->frames_decoded) return;
    if (ist->decode_errors) failed = ist.get();
  }
  if (failed) throw EAVError(DecodeErrorText(failed, failed->decode_error));
}

int TAVTranscoder::check_output_constraints(PInputStream ist, POutputStream ost) {
  const InputFile& f = *input_files[static_cast<size_t>(ist->file_index)];
  if (ost->source_index != f.ist_index + ist->st->index) return 0;
  return ost->finished ? 0 : 1;
}

void TAVTranscoder::do_streamcopy(PInputStream ist, POutputStream ost, const AVPacket* pkt) {
  TOutputFile& of = *output_files[static_cast<size_t>(ost->file_index)];
  const InputFile& f = *input_files[static_cast<size_t>(ist->file_index)];
  const AVRational ist_tb = ist->st->time_base;
  const AVRational ost_tb = ost->st->time_base;

  // A copy starts at a key frame, and the other streams no earlier than the
  // first picture's. A packet that ends where that picture begins, to the
  // rounding of the container's ticks, is kept: a copy without a start
  // keeps it too.
  if (ost->frame_number == 0 && !(pkt->flags & AV_PKT_FLAG_KEY)) return;
  if (ost->frame_number == 0 && f.copy_from != AV_NOPTS_VALUE) {
    const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const int64_t duration = pkt->duration > 0 ? pkt->duration : 0;
    const int64_t rounding = std::max<int64_t>(av::av_rescale_q(1, ist_tb, AV_TIME_BASE_Q), kTickRounding);
    if (t != AV_NOPTS_VALUE &&
        av::av_rescale_q(t + duration, ist_tb, AV_TIME_BASE_Q) - f.ts_offset + rounding < f.copy_from)
      return;
  }

  if (of.recording_time != INT64_MAX && ist->pts >= of.recording_time) {
    close_output_stream(ost);
    return;
  }
  if (f.recording_time != INT64_MAX) {
    // A file whose start FFmpeg does not know (raw streams) starts at 0.
    const int64_t start = f.ctx->start_time == AV_NOPTS_VALUE ? 0 : f.ctx->start_time;
    if (ist->pts >= f.recording_time + start) {
      close_output_stream(ost);
      return;
    }
  }

  if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
    conv.FVideoSize += pkt->size;
    ost->sync_opts++;
    if (conv.OnVideoStats) do_video_stats(ost, pkt->size);
  }

  AVPacket* opkt = av::av_packet_alloc();
  if (!opkt) throw EAVError("Can not alloc buffer");
  struct Free {
    AVPacket* p;
    ~Free() { av::av_packet_free(&p); }
  } release{opkt};
  if (av::av_packet_ref(opkt, pkt) < 0) throw EAVError("Can not alloc buffer");

  opkt->pts = pkt->pts != AV_NOPTS_VALUE ? av::av_rescale_q(pkt->pts, ist_tb, ost_tb) : AV_NOPTS_VALUE;
  opkt->dts = pkt->dts == AV_NOPTS_VALUE ? av::av_rescale_q(ist->dts, AV_TIME_BASE_Q, ost_tb)
                                         : av::av_rescale_q(pkt->dts, ist_tb, ost_tb);
  const AVCodecContext* dec = ist->dec_ctx;
  if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE && dec->sample_rate > 0) {
    int duration = av::av_get_audio_frame_duration(ist->dec_ctx, pkt->size);
    if (!duration) duration = dec->frame_size;
    opkt->dts = opkt->pts = av::av_rescale_delta(ist_tb, pkt->dts, AVRational{1, dec->sample_rate}, duration,
                                                 &ist->filter_in_rescale_delta_last, ost_tb);
  }
  opkt->duration = av::av_rescale_q(pkt->duration, ist_tb, ost_tb);
  opkt->flags = pkt->flags;

  write_frame(of.ctx, opkt, ost);
}
