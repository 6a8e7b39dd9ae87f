// Filtered output and encoding: the encoding rules of stream preparation
// (encoder parameters from the buffer sink, simple graph, frame rate, preview
// converter, two-pass files) and opening the encoders; reaping the buffer
// sinks with the frame hooks; video, audio and subtitle encoding; flushing the
// encoders at the end. Every packet goes to write_frame (ffmpeg_mux.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

namespace {
// Capacity in bytes of the subtitle output buffer, which do_subtitle_out allocates once and hands
// to avcodec_encode_subtitle as its size; a subtitle that encodes to more than this fails there.
constexpr int kSubtitleOutSize = 1024 * 1024;

// Deleter for PacketPtr: the packet and any data it still references are released with
// av_packet_free when the owner leaves scope, including when an exception is thrown.
struct PacketFree {
  void operator()(AVPacket* p) const { av::av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Never returns an empty pointer: a failed allocation throws with the caller's own failure text,
// so the error names the encoding step that needed the packet.
PacketPtr NewPacket(const char* failure) {
  PacketPtr p(av::av_packet_alloc());
  if (!p) throw EAVError(failure);
  return p;
}

// Appends the encoder's first-pass statistics to the stream's log file.
void WriteStats(POutputStream ost) {
  // Nothing is written unless the first-pass log was opened (the non-x264 path in
  // init_output_stream_encode) and the encoder has produced statistics text; encode_and_write
  // calls this after each video packet.
  if (ost->logfile && ost->enc_ctx->stats_out) std::fputs(ost->enc_ctx->stats_out, ost->logfile);
}

// The name comes from the stream's position in output_streams, e.g. position 2 gives
// "ffmpeg2pass-2.log"; pass one writes and pass two reads the same name, so the stream must sit at
// the same position in both runs.
std::string PassLogName(size_t ost_index) { return Format("ffmpeg2pass-%d.log", static_cast<int>(ost_index)); }

// Reads a whole statistics file, with a terminating zero, into FFmpeg memory.
char* ReadStats(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) throw EAVError(Format("Cannot read file %s: %s", name.c_str(), std::strerror(errno)));
  // The size is measured by seeking to the end; a failed ftell (negative) is treated as an empty
  // file.
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (size < 0) size = 0;
  // One byte more than the file so the text can be zero-terminated; av_malloc puts the buffer in
  // FFmpeg's allocator, since it becomes the encoder's stats_in.
  char* buf = static_cast<char*>(av::av_malloc(static_cast<size_t>(size) + 1));
  if (!buf) {
    std::fclose(f);
    throw EAVError("Could not allocate log buffer");
  }
  size_t got = std::fread(buf, 1, static_cast<size_t>(size), f);
  // Terminates after the bytes actually read, so a short read still leaves a proper string.
  buf[got] = 0;
  std::fclose(f);
  return buf;
}

// The size of what the first data plane of an audio frame holds: every
// channel for interleaved samples, one channel for planar ones.
int FirstPlaneSize(const AVFrame* frame) {
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
  const int channels = av::av_sample_fmt_is_planar(fmt) ? 1 : frame->ch_layout.nb_channels;
  // Alignment 1 means no row padding: 1024 interleaved stereo s16 samples give 1024*2*2 = 4096
  // bytes, and 1024 planar float samples give 1024*4 = 4096 bytes for the one channel.
  return av::av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, fmt, 1);
}

// Whether the option list asks the object for the given flag bit.
bool FlagAsked(void* obj, AVDictionary* opts, const char* name, int bit) {
  const AVDictionaryEntry* e = av::av_dict_get(opts, name, nullptr, 0);
  // The option is looked up only when the dictionary has an entry of that name, and only on the
  // given object, so an unknown name counts as not asked.
  const AVOption* opt = e ? av::av_opt_find(obj, name, nullptr, 0, 0) : nullptr;
  int flags = 0;
  // av_opt_eval_flags parses text such as "+bitexact" into bits; a parse failure or a missing
  // entry gives false. The entry stays in the dictionary for the later open.
  return opt && av::av_opt_eval_flags(obj, opt, e->value, &flags) >= 0 && (flags & bit);
}

// Names the stream's encoder in its "encoder" tag, unless the tags have one;
// bit-exact output leaves out the library's version.
void SetEncoderTag(const TOutputFile& of, POutputStream ost) {
  std::string lib = "Lavc";
  if (!FlagAsked(of.ctx, of.opts, "fflags", AVFMT_FLAG_BITEXACT) &&
      !FlagAsked(ost->enc_ctx, ost->encoder_opts, "flags", AV_CODEC_FLAG_BITEXACT)) {
    // The version packs major, minor and micro as v>>16, (v>>8)&0xff and v&0xff; 0x3C1F66 would
    // read 60.31.102, giving a tag such as "Lavc60.31.102 libx264".
    const unsigned v = av::avcodec_version();
    lib += Format("%d.%d.%d", static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xff),
                  static_cast<int>(v & 0xff));
  }
  // AV_DICT_DONT_OVERWRITE keeps an encoder tag the stream already has.
  av::av_dict_set(&ost->st->metadata, "encoder", (lib + " " + ost->enc->name).c_str(), AV_DICT_DONT_OVERWRITE);
}

// Float or double samples that are no numbers (NaN, infinities) or lie far
// beyond any level (damaged bytes read as numbers) make encoders fail or
// abort the process: they become silence. Full scale is 1; samples scaled
// as 16-bit integers (up to 32768) are still levels. Returns how many there
// were; integer formats have none.
constexpr double kBeyondAnyLevel = 65536.0;

// Counts values whose magnitude exceeds the limit; with write false it only counts, so the caller
// can find out whether a change is needed before touching shared data.
template <typename T>
int64_t SilenceDamagedSamples(T* samples, size_t count, bool write) {
  int64_t found = 0;
  for (size_t i = 0; i < count; ++i) {
    if (std::fabs(samples[i]) <= kBeyondAnyLevel) continue;  // false for NaN
    ++found;
    if (write) samples[i] = 0;
  }
  return found;
}

int64_t SilenceDamagedSamples(AVFrame* frame, bool write) {
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
  // Mapping to the packed format lets one test cover both variants: fltp and flt both become flt.
  const AVSampleFormat packed = av::av_get_packed_sample_fmt(fmt);
  if (packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL) return 0;
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av::av_sample_fmt_is_planar(fmt);
  const int planes = planar ? channels : 1;
  // Planar frames hold one plane per channel of nb_samples values; packed frames hold one plane of
  // nb_samples times channels. Stereo with 1024 samples: two planes of 1024, or one plane of 2048.
  const size_t count = static_cast<size_t>(frame->nb_samples) * static_cast<size_t>(planar ? 1 : channels);
  int64_t found = 0;
  for (int p = 0; p < planes; ++p) {
    uint8_t* data = frame->extended_data[p];
    found += packed == AV_SAMPLE_FMT_FLT ? SilenceDamagedSamples(reinterpret_cast<float*>(data), count, write)
                                         : SilenceDamagedSamples(reinterpret_cast<double*>(data), count, write);
  }
  return found;
}
}  // namespace

// ---- stream preparation: encoding rules ----

void TAVTranscoder::build_preview_converter(POutputStream ost) {
  const AVCodecContext* enc = ost->enc_ctx;
  const int w = enc->width, h = enc->height;
  // Two contexts of the same size that change only the format: the first turns the encoder's
  // pictures into RGBA for the preview handler, the second turns edited RGBA back into the
  // encoder's format.
  ost->sws_ctx = av::sws_getContext(w, h, enc->pix_fmt, w, h, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  ost->sws_ctx_chg =
      av::sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
  // Stores the chroma subsampling shifts of the encoder's format, e.g. 1 and 1 for yuv420p.
  av::av_pix_fmt_get_chroma_sub_sample(enc->pix_fmt, &ost->h_sub, &ost->v_sub);
  // A format the scaler cannot read gives no preview, one it cannot write
  // (palettes) a preview whose changes are not written back; the stream
  // itself converts all the same.
  if (!ost->sws_ctx) return;
  ost->frame_rgb = av::av_frame_alloc();
  const int size = av::av_image_get_buffer_size(AV_PIX_FMT_RGBA, w, h, 1);
  if (!ost->frame_rgb || size <= 0) throw EAVError("Cannot initialize the conversion context");
  // The handler sees packed rows, but the scaler reads and writes whole
  // blocks: past the last row of a small or odd picture, so leave it room.
  const size_t room = static_cast<size_t>(w) * 4 * 2 + 256;
  // The RGBA plane is zeroed and is followed by two rows plus 256 bytes of slack; at width 640
  // that is 640*8+256 = 5376 extra bytes.
  ost->rgb_buf = static_cast<uint8_t*>(av::av_mallocz(static_cast<size_t>(size) + room));
  if (!ost->rgb_buf) throw EAVError("Cannot initialize the conversion context");
  // Alignment 1 gives packed rows of exactly w*4 bytes, with frame_rgb pointing into rgb_buf.
  av::av_image_fill_arrays(ost->frame_rgb->data, ost->frame_rgb->linesize, ost->rgb_buf, AV_PIX_FMT_RGBA, w, h, 1);
  // The bitmap is laid over the RGBA plane, so the handler sees whatever sws_scale last wrote for
  // the current frame.
  ost->bitmap = std::make_unique<TAVBitmap>(ost->frame_rgb->data[0], w, h);
}

void TAVTranscoder::init_output_stream_encode(POutputStream ost, PInputStream ist) {
  AVCodecContext* enc = ost->enc_ctx;
  // With no encoder already chosen, the default encoder for the stream's codec id is used.
  if (!ost->enc) ost->enc = av::avcodec_find_encoder(ost->st->codecpar->codec_id);
  if (!ost->enc) throw EAVError("Encoder codec not found for output stream");
  if (ist) ist->decoding_needed |= 1;
  ost->encoding_needed = true;
  // Run before the encoder is opened, so the tag is already in the stream's metadata when it is
  // set up.
  SetEncoderTag(*output_files[static_cast<size_t>(ost->file_index)], ost);

  const AVMediaType type = enc->codec_type;
  if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && !ost->filter) {
    // Audio and video without a graph of their own get a one-input graph and have it configured
    // here, because every setting read from the buffer sink below needs a configured sink.
    PFilterGraph fg = init_simple_filtergraph(ist, ost);
    if (configure_filtergraph(fg) != 0) throw graph_failure("Error opening filters");
  }
  AVFilterContext* sink = ost->filter ? ost->filter->filter : nullptr;

  if (type == AVMEDIA_TYPE_VIDEO) {
    // Frame rate, first one found: the one already set, the sink's, the input's framerate, the
    // input stream's r_frame_rate, and 25/1 as a last resort; the last two need an input stream.
    if (!ost->frame_rate.num && sink) ost->frame_rate = av::av_buffersink_get_frame_rate(sink);
    if (!ost->frame_rate.num && ist) ost->frame_rate = ist->framerate;
    if (!ost->frame_rate.num && ist)
      ost->frame_rate = ist->st->r_frame_rate.num ? ist->st->r_frame_rate : AVRational{25, 1};
    // An encoder with a fixed list of rates gets the nearest one from the list, e.g. 24/1 for
    // 23.976 on an encoder that accepts only whole rates.
    if (ost->enc->supported_framerates && ost->frame_rate.num)
      ost->frame_rate =
          ost->enc->supported_framerates[av::av_find_nearest_q_idx(ost->frame_rate, ost->enc->supported_framerates)];
    // For MPEG-4 the rate is reduced until both terms fit in 65535; 30000/1001 stays as it is.
    if (ost->enc->id == AV_CODEC_ID_MPEG4)
      av::av_reduce(&ost->frame_rate.num, &ost->frame_rate.den, ost->frame_rate.num, ost->frame_rate.den, 65535);
  }

  switch (type) {
    case AVMEDIA_TYPE_AUDIO: {
      enc->sample_fmt = static_cast<AVSampleFormat>(av::av_buffersink_get_format(sink));
      enc->sample_rate = av::av_buffersink_get_sample_rate(sink);
      // The old layout is released first, so copying the sink's layout into it does not leak what
      // it held.
      av::av_channel_layout_uninit(&enc->ch_layout);
      if (av::av_buffersink_get_ch_layout(sink, &enc->ch_layout) < 0) throw EAVError("Error opening filters");
      // Audio time stamps count samples: at 48000 Hz the time base is 1/48000, and do_audio_out
      // advances by nb_samples.
      enc->time_base = AVRational{1, enc->sample_rate};
      break;
    }
    case AVMEDIA_TYPE_VIDEO: {
      // Asked while the encoder's settings are still those its graph was built with.
      take_filtered_colours(ost);
      // A rate unknown in either term leaves the time base to the graph.
      if (ost->frame_rate.num && ost->frame_rate.den)
        enc->time_base = av_inv_q(ost->frame_rate);
      else
        enc->time_base = av::av_buffersink_get_time_base(sink);
      enc->width = av::av_buffersink_get_w(sink);
      enc->height = av::av_buffersink_get_h(sink);
      AVRational sar;
      if (ost->frame_aspect_ratio.num && enc->width > 0)
        sar = av::av_mul_q(ost->frame_aspect_ratio, AVRational{enc->height, enc->width});
      else
        sar = av::av_buffersink_get_sample_aspect_ratio(sink);
      av::av_reduce(&sar.num, &sar.den, sar.num, sar.den, INT_MAX);
      ost->st->sample_aspect_ratio = enc->sample_aspect_ratio = sar;
      enc->pix_fmt = static_cast<AVPixelFormat>(av::av_buffersink_get_format(sink));
      ost->st->avg_frame_rate = ost->frame_rate;
      const AVCodecContext* dec = ist ? ist->dec_ctx : nullptr;
      // The raw sample depth is kept only while the encoder gets pictures of the decoder's exact
      // size and format; any change, or no decoder at all, clears it.
      if (!dec || dec->width != enc->width || dec->height != enc->height || dec->pix_fmt != enc->pix_fmt)
        enc->bits_per_raw_sample = 0;
      build_preview_converter(ost);
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
      // Subtitles are timed in milliseconds.
      enc->time_base = AVRational{1, 1000};
      break;
    case AVMEDIA_TYPE_DATA:
      break;
    default:
      throw EAVError("Invalid Media Type");
  }

  if (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) {
    size_t idx = 0;
    while (idx < output_streams.size() && output_streams[idx].get() != ost) ++idx;
    const std::string logname = PassLogName(idx);
    const bool x264 = std::strcmp(ost->enc->name, "libx264") == 0;
    // x264 keeps its statistics under its own "stats" option, which gets this file name unless the
    // user already set one.
    if (x264) av::av_dict_set(&ost->encoder_opts, "stats", logname.c_str(), AV_DICT_DONT_OVERWRITE);
    // The first pass writes the statistics: that file may not be an input either.
    if (enc->flags & AV_CODEC_FLAG_PASS1) {
      // The file pass one will write is the user's x264 stats path when given, otherwise the
      // default name; it goes to check_output_spares_inputs together with the output file's URL.
      const AVDictionaryEntry* stats = x264 ? av::av_dict_get(ost->encoder_opts, "stats", nullptr, 0) : nullptr;
      check_output_spares_inputs(output_files[static_cast<size_t>(ost->file_index)]->ctx->url,
                                 stats ? stats->value : logname);
    }
    if (!x264) {
      // The read comes before the open, so with both pass flags set the old statistics are loaded
      // before "wb" empties the file.
      if (enc->flags & AV_CODEC_FLAG_PASS2) enc->stats_in = ReadStats(logname);
      if (enc->flags & AV_CODEC_FLAG_PASS1) {
        ost->logfile = std::fopen(logname.c_str(), "wb");
        if (!ost->logfile) throw EAVError(Format("Cannot write log file %s: %s", logname.c_str(), std::strerror(errno)));
      }
    }
  }
}

void TAVTranscoder::open_output_stream_encoder(POutputStream ost) {
  AVCodecContext* enc = ost->enc_ctx;
  PInputStream ist = get_input_stream(ost);
  const AVCodecContext* dec = ist ? ist->dec_ctx : nullptr;
  if (dec && dec->subtitle_header) {
    // The copy gets one more zeroed byte than the decoder's header, so it ends in a zero byte.
    enc->subtitle_header = static_cast<uint8_t*>(av::av_mallocz(static_cast<size_t>(dec->subtitle_header_size) + 1));
    if (!enc->subtitle_header) throw EAVError("can not alloc subtitle header");
    std::memcpy(enc->subtitle_header, dec->subtitle_header, static_cast<size_t>(dec->subtitle_header_size));
    enc->subtitle_header_size = dec->subtitle_header_size;
  }
  // Without a thread count from the user, the encoder chooses its own.
  if (!av::av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
    av::av_dict_set(&ost->encoder_opts, "threads", "auto", 0);
  // The encoder's reason is its last error line, which the error report
  // carries beside this message.
  if (av::avcodec_open2(enc, ost->enc, &ost->encoder_opts) < 0)
    throw EAVError("Error while opening codec for output stream - maybe incorrect parameters such as bit_rate, "
                   "rate, width or height");
  // A fixed-frame-size audio encoder must receive exactly frame_size samples per frame (1024 for
  // AAC), so the sink is told to cut frames to that size.
  if (ost->enc->type == AVMEDIA_TYPE_AUDIO && !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
      ost->filter && enc->frame_size > 0)
    av::av_buffersink_set_frame_size(ost->filter->filter, static_cast<unsigned>(enc->frame_size));
  assert_avoptions(&ost->encoder_opts);
  // Copied after opening, so the stream's parameters include what the encoder set while opening.
  if (av::avcodec_parameters_from_context(ost->st->codecpar, enc) < 0)
    throw EAVError("Error initializing the output stream codec context.");
  AVRational tb = enc->time_base;
  // The stream starts with the encoder's time base in lowest terms; encode_and_write rescales
  // every packet from the first into the second.
  av::av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
  ost->st->time_base = tb;
}

// ---- reaping the buffer sinks ----

void TAVTranscoder::video_buffer_hook(POutputStream ost, AVFrame* frame, int height) {
  // Runs only when a preview converter exists and the converter wants the buffer; height is the
  // sink's picture height.
  if (!ost->sws_ctx || !conv.WantsVideoBuffer()) return;
  av::sws_scale(ost->sws_ctx, frame->data, frame->linesize, 0, height, ost->frame_rgb->data, ost->frame_rgb->linesize);
  // Tells the handler which stream the buffer in frame_rgb belongs to.
  conv.FCurrOst = ost;
  conv.DoVideoBuffer();
  // Only an edit reported by the handler is converted back, and only if the back conversion
  // context exists.
  if (!conv.FBufferModified || !ost->sws_ctx_chg) return;
  // The frame may share its pictures with the decoder (reference frames):
  // write into a private copy, or later frames would change too.
  if (av::av_frame_make_writable(frame) < 0) throw EAVError("cannot allocate frame for filtergraph");
  av::sws_scale(ost->sws_ctx_chg, ost->frame_rgb->data, ost->frame_rgb->linesize, 0, height, frame->data,
                frame->linesize);
}

int TAVTranscoder::reap_filters(bool flush) {
  for (auto& owned : output_streams) {
    POutputStream ost = owned.get();
    if (!ost->filter || !ost->filter->filter) continue;
    AVFormatContext* os = output_files[static_cast<size_t>(ost->file_index)]->ctx;
    AVFilterContext* sink = ost->filter->filter;
    AVCodecContext* enc = ost->enc_ctx;
    // One frame per stream is allocated once and reused; each loop pass unreferences it at the
    // end.
    if (!ost->filtered_frame) ost->filtered_frame = av::av_frame_alloc();
    if (!ost->filtered_frame) throw EAVError("cannot allocate frame for filtergraph");
    AVFrame* frame = ost->filtered_frame;
    const AVMediaType type = av::av_buffersink_get_type(sink);
    const AVRational sink_tb = av::av_buffersink_get_time_base(sink);

    for (;;) {
      // A filter may fill a gap with many frames (silence, copies): a Stop
      // leaves the rest in the graph.
      if (conv.StopRequested()) break;
      double float_pts = static_cast<double>(AV_NOPTS_VALUE);
      // NO_REQUEST takes only frames the graph has already produced, without asking it to produce
      // more; EAGAIN and EOF both end this stream's pass.
      int ret = av::av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
      if (ret < 0) {
        // At the end of a flush, a null picture makes do_video_out emit its pending copies of the
        // last picture and free it.
        if (flush && ret == AVERROR_EOF && type == AVMEDIA_TYPE_VIDEO) do_video_out(os, ost, nullptr, float_pts);
        break;
      }
      // Counted even for finished streams, whose frames are then dropped.
      ost->frames_filtered++;
      if (ost->finished) {
        av::av_frame_unref(frame);
        continue;
      }
      if (frame->pts != AV_NOPTS_VALUE) {
        AVRational tb = enc->time_base;
        // Extra precision bits, clamped to 0..16, keep den times 2^bits under about 2^29 so the
        // shift cannot overflow an int. A den of 25 gets 16 bits; 90000 gets 12.
        const int extra_bits = std::clamp(static_cast<int>(29 - std::log2(tb.den)), 0, 16);
        tb.den <<= extra_bits;
        float_pts = static_cast<double>(av::av_rescale_q(frame->pts, sink_tb, tb)) / static_cast<double>(1 << extra_bits);
        // A tiny nudge (2^-17) away from zero, e.g. pts 1020 in 1/1000 with encoder time base 1/25
        // gives 25.5 plus the nudge; frame->pts gets the integer value.
        float_pts += float_pts > 0 ? 1.0 / 131072 : -1.0 / 131072;
        frame->pts = av::av_rescale_q(frame->pts, sink_tb, enc->time_base);
      }
      // Throws when the graph hands over frames that differ from what the encoder was opened for.
      check_frame_fits_encoder(ost, frame);
      if (type == AVMEDIA_TYPE_VIDEO) {
        if (conv.OnVideoBuffer) video_buffer_hook(ost, frame, av::av_buffersink_get_h(sink));
        // Without a requested aspect ratio, the encoder follows each frame's own pixel ratio.
        if (!ost->frame_aspect_ratio.num) enc->sample_aspect_ratio = frame->sample_aspect_ratio;
        do_video_out(os, ost, frame, float_pts);
      } else if (type == AVMEDIA_TYPE_AUDIO) {
        silence_damaged_samples(ost, frame);
        // The handler sees only the first plane, with its size in bytes from FirstPlaneSize.
        if (conv.OnAudioBuffer) conv.OnAudioBuffer(&conv, frame->extended_data[0], FirstPlaneSize(frame));
        do_audio_out(os, ost, frame);
      }
      av::av_frame_unref(frame);
    }
  }
  return 0;
}

namespace {
std::string AudioShape(int channels, int rate, int format) {
  const char* name = av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  // E.g. "2 channels at 48000 Hz in fltp"; an unknown format name shows as "?".
  return Format("%d channel%s at %d Hz in %s", channels, channels == 1 ? "" : "s", rate, name ? name : "?");
}

std::string PictureShape(int width, int height, int format) {
  const char* name = av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  // E.g. "1280x720 pictures in yuv420p".
  return Format("%dx%d pictures in %s", width, height, name ? name : "?");
}
}  // namespace

void TAVTranscoder::check_frame_fits_encoder(POutputStream ost, const AVFrame* frame) {
  const AVCodecContext* enc = ost->enc_ctx;
  std::string got, takes;
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    // Such an encoder takes each frame's own layout and rate.
    if (ost->enc->capabilities & AV_CODEC_CAP_PARAM_CHANGE) return;
    // A frame whose channel count, rate and sample format all match passes; a layout with the same
    // count but a different order is not told apart.
    if (frame->ch_layout.nb_channels == enc->ch_layout.nb_channels && frame->sample_rate == enc->sample_rate &&
        frame->format == enc->sample_fmt)
      return;
    got = AudioShape(frame->ch_layout.nb_channels, frame->sample_rate, frame->format);
    takes = AudioShape(enc->ch_layout.nb_channels, enc->sample_rate, enc->sample_fmt);
  } else if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (frame->width == enc->width && frame->height == enc->height && frame->format == enc->pix_fmt) return;
    got = PictureShape(frame->width, frame->height, frame->format);
    takes = PictureShape(enc->width, enc->height, enc->pix_fmt);
  } else {
    return;
  }
  // Names both the frame's shape and the encoder's, so the report shows which of them changed.
  throw EAVError(Format("Output stream #%d:%d: the filters give %s, but its encoder %s was opened for %s",
                        ost->file_index, ost->index, got.c_str(), ost->enc->name, takes.c_str()));
}

void TAVTranscoder::silence_damaged_samples(POutputStream ost, AVFrame* frame) {
  // Looked for first: the frame may share its samples with the filters, and
  // is copied only when something must change.
  const int64_t found = SilenceDamagedSamples(frame, false);
  if (!found) return;
  // Only a frame that needs changing is made writable, which may copy it away from the filters'
  // buffers.
  if (av::av_frame_make_writable(frame) < 0) throw EAVError("cannot allocate frame for filtergraph");
  SilenceDamagedSamples(frame, true);
  // The warning is given once per stream and counts only the first frame's damaged samples.
  if (ost->damaged_samples_reported) return;
  ost->damaged_samples_reported = true;
  av::av_log(nullptr, AV_LOG_WARNING,
             "Output stream %d:%d: %lld audio samples that are no numbers or far beyond any level (NaN, infinite: "
             "damaged input) became silence; later ones are silenced without a message\n",
             ost->file_index, ost->index, static_cast<long long>(found));
}

// ---- encoding ----

int TAVTranscoder::encode_and_write(AVFormatContext* s, POutputStream ost, const AVFrame* frame, bool locked,
                                    const char* failure) {
  AVCodecContext* enc = ost->enc_ctx;
  const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  // Video encoder calls are serialised with the other conversions.
  auto call = [locked](auto&& fn) {
    if (!locked) return fn();
    std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
    return fn();
  };
  // An encoder that failed once is in no state to be drained after the failure.
  auto refused = [ost, failure] {
    ost->encoder_failed = true;
    return EAVError(failure);
  };
  int ret = call([&] { return av::avcodec_send_frame(enc, frame); });
  // Draining an encoder that has already been drained counts as success.
  if (ret == AVERROR_EOF && !frame) ret = 0;
  // Any other send failure marks the encoder failed, which makes flush_encoder skip it later.
  if (ret < 0) throw refused();

  PacketPtr pkt = NewPacket(failure);
  int frame_size = 0;
  for (;;) {
    ret = call([&] { return av::avcodec_receive_packet(enc, pkt.get()); });
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) throw refused();
    // Pass-one statistics are appended after every video packet.
    if (video) WriteStats(ost);
    // While draining, a stream with bit 2 set in finished has its remaining packets received and
    // thrown away.
    if (!frame && (ost->finished & 2)) {
      av::av_packet_unref(pkt.get());
      continue;
    }
    // An encoder without delay emits the packet for the frame just sent, whose pts still equals
    // sync_opts, because do_video_out advances sync_opts only after this call.
    if (video && pkt->pts == AV_NOPTS_VALUE && !(ost->enc->capabilities & AV_CODEC_CAP_DELAY))
      pkt->pts = ost->sync_opts;
    av::av_packet_rescale_ts(pkt.get(), enc->time_base, ost->st->time_base);
    frame_size = pkt->size;
    write_frame(s, pkt.get(), ost);
    if (video) {
      conv.FVideoSize += frame_size;
      // Draining reports every packet; encoding reports once per frame.
      if (!frame && conv.OnVideoStats) do_video_stats(ost, frame_size);
    }
  }
  // The size of the last packet written, or 0 when the encoder gave none yet.
  return frame_size;
}

void TAVTranscoder::do_video_out(AVFormatContext* s, POutputStream ost, AVFrame* next_picture, double sync_ipts) {
  AVCodecContext* enc = ost->enc_ctx;
  const TVideoOptions& vopts = options().VideoOptions();
  const AVRational enc_tb = enc->time_base;
  AVFilterContext* sink = ost->filter->filter;
  PInputStream ist = get_input_stream(ost);

  // Duration of this frame in encoder time-base units.
  double duration = 0;
  const AVRational fr = av::av_buffersink_get_frame_rate(sink);
  // Ticks per frame from the sink's rate, e.g. 25 fps at time base 1/25 gives 1.
  if (fr.num > 0 && fr.den > 0) duration = 1 / (av_q2d(fr) * av_q2d(enc_tb));
  // With an input start time and a known output rate, the shorter of the two frame lengths is
  // used.
  if (ist && ist->st->start_time != AV_NOPTS_VALUE && ost->frame_rate.num)
    duration = std::min(duration, 1 / (av_q2d(ost->frame_rate) * av_q2d(enc_tb)));
  if (options().FilterOptions().VideoFilters().empty() && options().FilterOptions().AudioFilters().empty() &&
      next_picture && ist) {
    // With no filters at all, the decoded packet duration is used: 3003 in 1/90000 at time base
    // 1001/30000 gives 1 tick.
    const double p = std::rint(static_cast<double>(next_picture->pkt_duration) * av_q2d(ist->st->time_base) /
                               av_q2d(enc_tb));
    if (p > 0) duration = p;
  }

  int64_t nb_frames, nb0_frames;
  if (!next_picture) {
    // For the final flush, the median of the last three copy counts decides how many copies of the
    // last picture are still written.
    nb0_frames = nb_frames = mid_pred(ost->last_nb0_frames[0], ost->last_nb0_frames[1], ost->last_nb0_frames[2]);
  } else {
    // delta0 is how far the picture lies past the next output slot; delta adds the picture's own
    // length.
    double delta0 = sync_ipts - static_cast<double>(ost->sync_opts);
    double delta = delta0 + duration;
    nb0_frames = 0;
    nb_frames = 1;
    int method = vopts.VideoSyncMethod();
    if (method == -1) {
      // Automatic method: 0 for formats with variable rate and no time stamps, 2 for other
      // variable-rate formats, 1 for constant rate.
      const int flags = s->oformat->flags;
      if ((flags & AVFMT_VARIABLE_FPS) && (flags & AVFMT_NOTIMESTAMPS))
        method = 0;
      else if (flags & AVFMT_VARIABLE_FPS)
        method = 2;
      else
        method = 1;
      // Pictures alone at a constant rate start with their first picture
      // where it lies (a start point inside the picture before it), not
      // with copies of it from 0, as the ffmpeg command does.
      const PInputFile f = ist ? input_files[static_cast<size_t>(ist->file_index)].get() : nullptr;
      if (method == 1 && f && f->nb_streams == 1 && options().InputTSOffset() == 0 && ost->frame_number == 0 &&
          delta0 >= 0.5) {
        delta = duration;
        delta0 = 0;
        ost->sync_opts = std::llrint(sync_ipts);
      }
    }
    // A picture that starts before the slot but ends after it is moved forward by up to one frame
    // length, except with methods 0 and 255.
    if (delta0 < 0 && delta > 0 && method != 0 && method != 255) {
      const double cor = std::min(-delta0, duration);
      sync_ipts += cor;
      delta0 += cor;
    }
    switch (method) {
      case 1:
        // Constant rate: more than 1.1 frames early drops the picture; more than 1.1 late repeats
        // it. sync_opts 10, sync_ipts 13 and duration 1 give delta 4, so 4 frames, and
        // llrint(3-0.6)=2 of them are copies of the previous picture.
        if (delta < -1.1) {
          nb_frames = 0;
        } else if (delta > 1.1) {
          nb_frames = std::llrint(delta);
          if (delta0 > 1.1) nb0_frames = std::llrint(delta0 - 0.6);
        }
        break;
      case 2:
        // Variable rate: a picture 0.6 frames early or more is dropped; more than 0.6 late moves
        // the output clock to it.
        if (delta <= -0.6)
          nb_frames = 0;
        else if (delta > 0.6)
          ost->sync_opts = std::llrint(sync_ipts);
        break;
      default:
        // Other methods take the picture's own time.
        ost->sync_opts = std::llrint(sync_ipts);
        break;
    }
  }

  // The copy counts of the last three calls feed the median used at the final flush.
  ost->last_nb0_frames[2] = ost->last_nb0_frames[1];
  ost->last_nb0_frames[1] = ost->last_nb0_frames[0];
  ost->last_nb0_frames[0] = static_cast<int>(nb0_frames);
  // The frame limit can make nb_frames zero or negative, so nothing is encoded; copies never
  // outnumber frames.
  nb_frames = std::min(nb_frames, get_max_frames(AVMEDIA_TYPE_VIDEO) - ost->frame_number);
  nb0_frames = std::min(nb0_frames, nb_frames);
  // More than 30*108000 = 3240000 frames for one picture returns without encoding or keeping
  // last_frame.
  if (nb_frames > 30 * 108000) return;
  // Set when the picture itself is not encoded, only copies or nothing.
  ost->last_dropped = nb_frames == nb0_frames && next_picture;

  for (int64_t i = 0; i < nb_frames; ++i) {
    // A gap in the time stamps can ask for thousands of copies: after a Stop
    // none is made any more, only the picture itself is still encoded.
    if (i + 1 < nb_frames && conv.StopRequested()) i = nb_frames - 1;
    // The first nb0_frames encodings repeat the previous picture, the rest use the new one;
    // without either, nothing more is encoded.
    AVFrame* in = i < nb0_frames && ost->last_frame ? ost->last_frame : next_picture;
    if (!in) return;
    in->pts = ost->sync_opts;
    // Past the recording time the stream is closed and the loop ends.
    if (!check_recording_time(ost)) return;

    if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) && vopts.TopFieldFirst() >= 0)
      in->top_field_first = vopts.TopFieldFirst();
    AVCodecParameters* par = ost->st->codecpar;
    if (in->interlaced_frame) {
      // MJPEG states field order as TT/BB, other encoders as TB/BT.
      if (enc->codec_id == AV_CODEC_ID_MJPEG)
        par->field_order = in->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
      else
        par->field_order = in->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
    } else {
      par->field_order = AV_FIELD_PROGRESSIVE;
    }
    in->quality = enc->global_quality;
    // The picture type is cleared so the encoder chooses it.
    in->pict_type = AV_PICTURE_TYPE_NONE;

    const int frame_size = encode_and_write(s, ost, in, true, "Video encoding failed");
    ost->sync_opts++;
    ost->frame_number++;
    if (conv.OnVideoStats && frame_size > 0) do_video_stats(ost, frame_size);
  }

  if (!ost->last_frame) ost->last_frame = av::av_frame_alloc();
  if (!ost->last_frame) throw EAVError("cannot allocate frame for filtergraph");
  av::av_frame_unref(ost->last_frame);
  // A reference to the picture is kept for later copies; the flush call frees it instead.
  if (next_picture)
    av::av_frame_ref(ost->last_frame, next_picture);
  else
    av::av_frame_free(&ost->last_frame);
}

void TAVTranscoder::do_audio_out(AVFormatContext* s, POutputStream ost, AVFrame* frame) {
  if (!check_recording_time(ost)) return;
  // Without a pts, or with a negative sync method, the frame continues where the previous one
  // ended.
  if (frame->pts == AV_NOPTS_VALUE || options().AudioOptions().AudioSyncMethod() < 0) frame->pts = ost->sync_opts;
  // The next expected pts is this one plus its samples: 96000 with 1024 samples gives 97024.
  ost->sync_opts = frame->pts + frame->nb_samples;
  encode_and_write(s, ost, frame, false, "Audio encoding failed");
}

void TAVTranscoder::do_subtitle_out(AVFormatContext* s, POutputStream ost, PInputStream, AVSubtitle* sub) {
  if (sub->pts == AV_NOPTS_VALUE) throw EAVError("Subtitle packets must have a pts");
  if (!subtitle_out) subtitle_out = static_cast<uint8_t*>(av::av_malloc(kSubtitleOutSize));
  if (!subtitle_out) throw EAVError("Failed to allocate subtitle_out");
  AVCodecContext* enc = ost->enc_ctx;
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  // DVB subtitles are encoded twice: the shown subtitle and an empty one that clears it.
  const int nb = dvb ? 2 : 1;
  const int64_t pts = sub->pts;
  const AVRational ms = {1, 1000};

  for (int i = 0; i < nb; ++i) {
    const unsigned save_num_rects = sub->num_rects;
    // sub->pts is in AV_TIME_BASE units (microseconds); the encoder time base is milliseconds.
    ost->sync_opts = av::av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
    if (!check_recording_time(ost)) return;
    // The start offset is moved into pts and the end becomes a duration, so the display times
    // start at 0.
    sub->pts = pts + av::av_rescale_q(sub->start_display_time, ms, AV_TIME_BASE_Q);
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    // The second DVB encoding has no rectangles; the count is restored just after.
    if (i == 1) sub->num_rects = 0;
    int size;
    {
      std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
      size = av::avcodec_encode_subtitle(enc, subtitle_out, kSubtitleOutSize, sub);
    }
    if (i == 1) sub->num_rects = save_num_rects;
    if (size < 0) throw EAVError("Subtitle encoding failed");

    PacketPtr pkt = NewPacket("Subtitle encoding failed");
    if (av::av_new_packet(pkt.get(), size) < 0) throw EAVError("Subtitle encoding failed");
    std::memcpy(pkt->data, subtitle_out, static_cast<size_t>(size));
    pkt->pts = av::av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost->st->time_base);
    pkt->duration = av::av_rescale_q(sub->end_display_time, ms, ost->st->time_base);
    // The second DVB packet is placed end_display_time milliseconds later, counted as 90 ticks per
    // millisecond.
    if (dvb) pkt->pts += 90 * static_cast<int64_t>(i == 0 ? sub->start_display_time : sub->end_display_time);
    pkt->dts = pkt->pts;
    write_frame(s, pkt.get(), ost);
  }
}

void TAVTranscoder::flush_encoders() {
  for (auto& owned : output_streams) flush_encoder(owned.get());
}

void TAVTranscoder::flush_encoder(POutputStream ost) {
  // Skipped: streams not encoded, encoders that already failed, and encoders never opened.
  if (!ost->encoding_needed || ost->encoder_failed || !ost->enc_ctx || av::avcodec_is_open(ost->enc_ctx) <= 0) return;
  AVCodecContext* enc = ost->enc_ctx;
  // Audio encoders with a frame size of 1 or less, PCM for instance, hold nothing to drain.
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) return;
  if (enc->codec_type != AVMEDIA_TYPE_AUDIO && enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  AVFormatContext* os = output_files[static_cast<size_t>(ost->file_index)]->ctx;
  // A null frame drains the encoder and writes its remaining packets.
  encode_and_write(os, ost, nullptr, false, "encoding failed");
}

bool TAVTranscoder::check_recording_time(POutputStream ost) {
  const TOutputFile& of = *output_files[static_cast<size_t>(ost->file_index)];
  // Elapsed time is sync_opts minus first_pts in encoder ticks, compared with the limit in
  // microseconds: at 1/25, tick 50 reaches a limit of 2000000, closing the stream.
  if (of.recording_time != INT64_MAX &&
      av::av_compare_ts(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, of.recording_time,
                        AV_TIME_BASE_Q) >= 0) {
    close_output_stream(ost);
    return false;
  }
  return true;
}

int64_t TAVTranscoder::get_max_frames(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return options().VideoOptions().MaxFrames();
    case AVMEDIA_TYPE_AUDIO:
      return options().AudioOptions().MaxFrames();
    case AVMEDIA_TYPE_DATA:
      return options().MaxDataFrames();
    default:
      // Types without a limit of their own get INT32_MAX.
      return INT32_MAX;
  }
}
