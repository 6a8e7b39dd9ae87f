// Decoders feeding the filter graphs: decoded audio and video frames are
// pushed into every buffer source of their input stream (rebuilding the
// graphs when the frame format changes); decoded subtitles go straight to
// the subtitle encoders.
//
// Decoding is send/receive: a call with a packet hands it to the decoder and
// takes the first frame it gives; a call without one only takes the next
// frame. An empty packet (no data) starts the decoder's drain.
#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

namespace {
bool IsFlushPacket(const AVPacket* pkt) { return !pkt->data && !pkt->size; }

// One decoding step: sends pkt (when given), then receives at most one frame.
// Returns 0 or a decoder error; got_output tells whether a frame came out.
int DecodeStep(AVCodecContext* dec, AVFrame* frame, const AVPacket* pkt, int& got_output) {
  got_output = 0;
  if (pkt) {
    int ret = av::avcodec_send_packet(dec, IsFlushPacket(pkt) ? nullptr : pkt);
    // A drain asked for twice is still a drain.
    if (ret == AVERROR_EOF && IsFlushPacket(pkt)) ret = 0;
    if (ret < 0 && ret != AVERROR(EAGAIN)) return ret;
  }
  int ret = av::avcodec_receive_frame(dec, frame);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) return ret;
  got_output = 1;
  return 0;
}

void AllocFrames(PInputStream ist) {
  if (!ist->decoded_frame) ist->decoded_frame = av::av_frame_alloc();
  if (!ist->filter_frame) ist->filter_frame = av::av_frame_alloc();
  if (!ist->decoded_frame || !ist->filter_frame) throw EAVError("cannot allocate memory for frame");
}

uint64_t LayoutMask(const AVChannelLayout& l) { return l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0; }

// Hands the decoded frame to every buffer source of the stream: a new
// reference to all but the last, the frame itself to the last. Returns the
// first failure, or 0. Both frames end unreferenced.
int PushToFilters(PInputStream ist) {
  int err = 0;
  const size_t n = ist->filters.size();
  for (size_t i = 0; i < n; ++i) {
    AVFrame* f = ist->decoded_frame;
    if (i + 1 < n) {
      err = av::av_frame_ref(ist->filter_frame, ist->decoded_frame);
      if (err < 0) break;
      f = ist->filter_frame;
    }
    err = av::av_buffersrc_add_frame_flags(ist->filters[i]->filter, f, AV_BUFFERSRC_FLAG_PUSH);
    if (err == AVERROR_EOF) err = 0;
    if (err < 0) break;
  }
  av::av_frame_unref(ist->filter_frame);
  av::av_frame_unref(ist->decoded_frame);
  return err;
}
}  // namespace

void TAVTranscoder::reconfigure_filters_of(PInputStream ist) {
  for (auto& fg : filtergraphs) {
    if (!fg->graph || !ist_in_filtergraph(fg.get(), ist)) continue;
    if (configure_filtergraph(fg.get()) < 0) throw graph_failure("Error reinitializing filters");
  }
}

int TAVTranscoder::decode_audio(PInputStream ist, AVPacket* pkt, int& got_output) {
  AllocFrames(ist);
  AVCodecContext* dec = ist->dec_ctx;
  AVFrame* frame = ist->decoded_frame;
  int ret = DecodeStep(dec, frame, pkt, got_output);
  // A frame without a sample rate cannot be timed.
  if (ret >= 0 && got_output && dec->sample_rate <= 0) ret = AVERROR_INVALIDDATA;
  if (!got_output || ret < 0) {
    if (got_output) av::av_frame_unref(frame);
    got_output = 0;
    return ret;
  }

  const int64_t duration = static_cast<int64_t>(AV_TIME_BASE) * frame->nb_samples / dec->sample_rate;
  ist->next_pts += duration;
  ist->next_dts += duration;

  // A frame that gives only its channel count has the layout guessed for the
  // decoder: compared as it is, every such frame would look like a change
  // and rebuild the graphs, losing the samples they still hold.
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && guess_input_channel_layout(ist) &&
      frame->ch_layout.nb_channels == dec->ch_layout.nb_channels)
    av::av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);

  if (frame->format != ist->resample_sample_fmt || dec->ch_layout.nb_channels != ist->resample_channels ||
      LayoutMask(frame->ch_layout) != ist->resample_channel_layout ||
      frame->sample_rate != ist->resample_sample_rate) {
    if (!guess_input_channel_layout(ist)) throw EAVError("Unable to find default channel layout for input stream");
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av::av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);
    ist->resample_sample_fmt = frame->format;
    ist->resample_sample_rate = frame->sample_rate;
    ist->resample_channel_layout = LayoutMask(frame->ch_layout);
    ist->resample_channels = dec->ch_layout.nb_channels;
    reconfigure_filters_of(ist);
  }

  // Audio frames carry their time in the stream's time base.
  AVRational tb = ist->st->time_base;
  if (frame->pts != AV_NOPTS_VALUE) {
    // The stream's times restart at this frame; the next frame, when the
    // packet gives it no time of its own, starts where this one ends.
    ist->dts = ist->pts = av::av_rescale_q(frame->pts, tb, AV_TIME_BASE_Q);
    ist->next_dts = ist->next_pts = ist->pts + duration;
  } else if (pkt && pkt->pts != AV_NOPTS_VALUE) {
    frame->pts = pkt->pts;
  } else {
    frame->pts = ist->dts;
    tb = AV_TIME_BASE_Q;
  }
  // Later frames of the same packet do not reuse its time.
  if (pkt) pkt->pts = AV_NOPTS_VALUE;
  if (frame->pts != AV_NOPTS_VALUE) {
    const AVRational sr_tb = {1, frame->sample_rate};
    frame->pts = av::av_rescale_delta(tb, frame->pts, sr_tb, frame->nb_samples, &ist->filter_in_rescale_delta_last,
                                      sr_tb);
  }
  if (PushToFilters(ist) < 0) throw EAVError("Error while decoding stream");
  return 0;
}

int TAVTranscoder::decode_video(PInputStream ist, AVPacket* pkt, int& got_output) {
  AllocFrames(ist);
  AVFrame* frame = ist->decoded_frame;
  if (pkt) {
    pkt->dts = ist->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av::av_rescale_q(ist->dts, AV_TIME_BASE_Q, ist->st->time_base);
    if (IsFlushPacket(pkt) && pkt->dts != AV_NOPTS_VALUE) ist->drain_dts.push_back(pkt->dts);
  }
  int ret = DecodeStep(ist->dec_ctx, frame, pkt, got_output);
  if (!got_output || ret < 0) {
    if (got_output) av::av_frame_unref(frame);
    got_output = 0;
    return ret;
  }

  int64_t best = frame->best_effort_timestamp;
  if (best == AV_NOPTS_VALUE && !ist->drain_dts.empty()) {
    best = ist->drain_dts.front();
    ist->drain_dts.pop_front();
  }
  if (best != AV_NOPTS_VALUE) {
    frame->pts = best;
    ist->pts = ist->next_pts = av::av_rescale_q(best, ist->st->time_base, AV_TIME_BASE_Q);
  }
  if (ist->st->sample_aspect_ratio.num) frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;

  const bool format_changed = frame->width != ist->resample_width || frame->height != ist->resample_height ||
                              frame->format != ist->resample_pix_fmt;
  if (format_changed || !ist->resample_sar_known) {
    ist->resample_sar = frame->sample_aspect_ratio;
    ist->resample_sar_known = true;
  }
  if (format_changed) {
    ist->resample_width = frame->width;
    ist->resample_height = frame->height;
    ist->resample_pix_fmt = frame->format;
    reconfigure_filters_of(ist);
  }

  if (!frame->sample_aspect_ratio.num) frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;
  if (PushToFilters(ist) < 0) throw EAVError("Failed to inject frame into filter network");
  return 0;
}

// A decoder of its own takes the stream's packets read ahead of the loop
// until it gives a frame; the stream's decoder later gets them all again.
// Nothing is learnt when that decoder cannot open or no frame comes in time.
void TAVTranscoder::learn_first_frame(PInputStream ist) {
  // The stream's codec may show only in its packets: its first one is read
  // before the decoder is chosen.
  size_t index = 0;
  const AVPacket* pkt = next_read_ahead_packet(ist, index);
  follow_stream_codec(ist);
  ist->first_frame_sought = true;
  AVCodecContext* dec = av::avcodec_alloc_context3(ist->dec);
  AVFrame* frame = av::av_frame_alloc();
  AVDictionary* opts = nullptr;
  struct Free {
    AVCodecContext*& dec;
    AVFrame*& frame;
    AVDictionary*& opts;
    ~Free() {
      av::av_dict_free(&opts);
      av::av_frame_free(&frame);
      av::avcodec_free_context(&dec);
    }
  } release{dec, frame, opts};
  if (!dec || !frame || !set_decoder_context(ist, dec)) return;
  av::av_dict_copy(&opts, ist->decoder_opts, 0);
  // One thread gives the first frame after the fewest packets.
  av::av_dict_set(&opts, "threads", "1", 0);
  if (av::avcodec_open2(dec, ist->dec, &opts) < 0) return;

  // Refused packets (damaged ones, pictures before the first key frame) are
  // passed over as the stream's decoder will; at the end, a decoder that
  // holds frames back gives them when drained.
  bool got = false;
  ist->seeking_first_frame = true;
  for (;;) {
    av::avcodec_send_packet(dec, pkt);
    if (av::avcodec_receive_frame(dec, frame) >= 0) {
      got = true;
      break;
    }
    if (!pkt) break;
    pkt = next_read_ahead_packet(ist, index);
  }
  ist->seeking_first_frame = false;
  if (!got) return;
  if (dec->codec_type == AVMEDIA_TYPE_VIDEO) {
    ist->resample_width = frame->width;
    ist->resample_height = frame->height;
    ist->resample_pix_fmt = frame->format;
    ist->resample_sar = frame->sample_aspect_ratio;
    ist->resample_sar_known = true;
    // The prober's rate of a stream it saw no packet of, and whose header
    // states none, is only its time base: the decoder's rate holds, else the
    // spacing of the first packets, else the 25 frames a second a stream of
    // unknown rate is given.
    if (!ist->probed && !ist->st->avg_frame_rate.num) {
      ist->learned_frame_rate =
          dec->framerate.num > 0 && dec->framerate.den > 0 ? dec->framerate : packet_frame_rate(ist);
      if (!ist->learned_frame_rate.num) ist->learned_frame_rate = AVRational{25, 1};
    }
    // What the prober would have told the stream's decoder context: a
    // copied stream's packets without times of their own are timed by it,
    // and its pictures' colours are the encoder's.
    AVCodecContext* sdec = ist->dec_ctx;
    if (!sdec->framerate.num) sdec->framerate = ist->learned_frame_rate;
    if (sdec->color_range == AVCOL_RANGE_UNSPECIFIED) sdec->color_range = frame->color_range;
    if (sdec->color_primaries == AVCOL_PRI_UNSPECIFIED) sdec->color_primaries = frame->color_primaries;
    if (sdec->color_trc == AVCOL_TRC_UNSPECIFIED) sdec->color_trc = frame->color_trc;
    if (sdec->colorspace == AVCOL_SPC_UNSPECIFIED) sdec->colorspace = frame->colorspace;
  } else {
    // The same for sound (frames split from one transport packet carry no
    // time of their own).
    if (ist->dec_ctx->sample_rate <= 0) ist->dec_ctx->sample_rate = frame->sample_rate;
    if (ist->dec_ctx->frame_size <= 0)
      ist->dec_ctx->frame_size = dec->frame_size > 0 ? dec->frame_size : frame->nb_samples;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av::av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);
    ist->resample_sample_fmt = frame->format;
    ist->resample_sample_rate = frame->sample_rate;
    ist->resample_channels = frame->ch_layout.nb_channels;
    ist->resample_channel_layout = LayoutMask(frame->ch_layout);
  }
}

AVRational TAVTranscoder::packet_frame_rate(PInputStream ist) {
  // The closest spacing of the decoding times of the stream's first packets.
  constexpr int kPackets = 16;
  int64_t last = AV_NOPTS_VALUE, step = 0;
  size_t index = 0;
  for (int seen = 0; seen < kPackets;) {
    const AVPacket* pkt = next_read_ahead_packet(ist, index);
    if (!pkt) break;
    if (pkt->dts == AV_NOPTS_VALUE) continue;
    ++seen;
    if (last != AV_NOPTS_VALUE && pkt->dts > last && (!step || pkt->dts - last < step)) step = pkt->dts - last;
    last = pkt->dts;
  }
  if (step <= 0) return AVRational{0, 0};
  AVRational rate;
  av::av_reduce(&rate.num, &rate.den, ist->st->time_base.den, step * ist->st->time_base.num, INT_MAX);
  return rate;
}

void TAVTranscoder::learn_input_format(PInputStream ist) {
  const bool sar_unknown = ist->dec_ctx->codec_type == AVMEDIA_TYPE_VIDEO && !ist->resample_sar_known &&
                           !ist->st->sample_aspect_ratio.num && !ist->dec_ctx->sample_aspect_ratio.num;
  // Once, before the loop: reading ahead later would race the input's
  // reader thread.
  if (ist->first_frame_sought || (input_format_known(ist) && !sar_unknown)) return;
  const int64_t lines = conv.ErrorLinesReceived();
  learn_first_frame(ist);
  // What the reading ahead logged (a damaged start) is no reason for a
  // failure of the graph being built.
  if (conv.ErrorLinesReceived() != lines) conv.MarkErrorCause();
}

AVRational TAVTranscoder::input_sample_aspect_ratio(PInputStream ist) {
  // What the stream's header states holds over what the decoder reports.
  if (ist->st->sample_aspect_ratio.num) return ist->st->sample_aspect_ratio;
  AVRational sar = ist->resample_sar_known ? ist->resample_sar : ist->dec_ctx->sample_aspect_ratio;
  if (!sar.den) sar = AVRational{0, 1};
  return sar;
}

int TAVTranscoder::transcode_subtitles(PInputStream ist, AVPacket* pkt, int& got_output) {
  AVSubtitle subtitle = {};
  int ret = av::avcodec_decode_subtitle2(ist->dec_ctx, &subtitle, &got_output, pkt);
  if (ret < 0 || !got_output) return ret;
  struct Free {
    AVSubtitle* s;
    ~Free() { av::avsubtitle_free(s); }
  } release{&subtitle};
  if (!subtitle.num_rects) return ret;
  for (auto& ost : output_streams) {
    if (!check_output_constraints(ist, ost.get()) || !ost->encoding_needed) continue;
    do_subtitle_out(output_files[static_cast<size_t>(ost->file_index)]->ctx, ost.get(), ist, &subtitle);
  }
  return ret;
}

int TAVTranscoder::send_filter_eof(PInputStream ist) {
  for (PInputFilter ifilter : ist->filters) {
    ifilter->eof = true;
    int ret = av::av_buffersrc_add_frame(ifilter->filter, nullptr);
    if (ret < 0) return ret;
  }
  return 0;
}

// A decoder that knows only its channel count gets the default layout of
// that count; 0 when there is none.
int TAVTranscoder::guess_input_channel_layout(PInputStream ist) {
  AVChannelLayout& layout = ist->dec_ctx->ch_layout;
  if (layout.order != AV_CHANNEL_ORDER_UNSPEC) return 1;
  const int channels = layout.nb_channels;
  if (channels <= 0) return 0;
  av::av_channel_layout_uninit(&layout);
  av::av_channel_layout_default(&layout, channels);
  return layout.order == AV_CHANNEL_ORDER_UNSPEC ? 0 : 1;
}
