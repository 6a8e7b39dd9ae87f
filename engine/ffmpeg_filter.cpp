// Filter graphs: simple graphs of encoded output streams and complex graphs
// from the complex filter list, their buffer sources (fed by input streams)
// and buffer sinks (feeding output streams), and format negotiation with the
// encoders.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "media/orientation.h"

namespace {
bool IsBlank(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}

bool IsSimple(const TAVFilterGraph& fg) { return IsBlank(fg.graph_desc); }

// "filter" or "filter:pad" when the filter has more than one pad that way.
std::string PadName(const AVFilterContext* ctx, const AVFilterPad* pads, unsigned nb_pads, int pad_idx) {
  std::string name = ctx->filter->name;
  if (nb_pads > 1) {
    name += ':';
    name += av::avfilter_pad_get_name(pads, pad_idx);
  }
  return name;
}

AVMediaType InputPadType(const AVFilterInOut* in) {
  return av::avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
}

AVMediaType OutputPadType(const AVFilterInOut* out) {
  return av::avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx);
}

// "a|b|c" from a list ended by its marker; empty when the list is empty.
template <typename T, typename Name>
std::string JoinList(const T* list, T end, Name name) {
  std::string text;
  for (; list && *list != end; ++list) {
    if (!text.empty()) text += '|';
    text += name(*list);
  }
  return text;
}

std::string LayoutText(const AVChannelLayout& layout) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE)
    return Format("0x%llX", static_cast<unsigned long long>(layout.u.mask));
  char buf[128] = {};
  av::av_channel_layout_describe(&layout, buf, sizeof buf);
  return buf;
}

// The JPEG encoder takes limited-range pictures only at a relaxed compliance;
// at the normal one it is held to the full-range formats.
const AVPixelFormat full_range_jpeg_formats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                                 AV_PIX_FMT_NONE};

// The pixel formats an encoder takes at the context's compliance.
const AVPixelFormat* EncoderPixFmts(const AVCodecContext* enc, const AVCodec* codec) {
  if (!codec) return nullptr;
  if (enc->strict_std_compliance > FF_COMPLIANCE_UNOFFICIAL && std::strcmp(codec->name, "mjpeg") == 0)
    return full_range_jpeg_formats;
  return codec->pix_fmts;
}

AVPixelFormat choose_pixel_fmt(const AVCodecContext* enc, AVPixelFormat target, const AVCodec* codec) {
  if (!codec || !codec->pix_fmts) return target;
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(target);
  const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  for (const AVPixelFormat* p = EncoderPixFmts(enc, codec); *p != AV_PIX_FMT_NONE; ++p) {
    best = av::av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
    if (*p == target) return target;
  }
  if (target != AV_PIX_FMT_NONE && best != AV_PIX_FMT_NONE)
    av::av_log(nullptr, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
               av::av_get_pix_fmt_name(target), codec->name, av::av_get_pix_fmt_name(best));
  return best;
}

std::string choose_pix_fmts(POutputStream ost) {
  AVCodecContext* enc = ost->enc_ctx;
  if (const AVDictionaryEntry* strict = av::av_dict_get(ost->encoder_opts, "strict", nullptr, 0))
    av::av_opt_set(enc, "strict", strict->value, 0);
  if (enc->pix_fmt != AV_PIX_FMT_NONE) {
    const char* name = av::av_get_pix_fmt_name(choose_pixel_fmt(enc, enc->pix_fmt, ost->enc));
    return name ? name : "";
  }
  return JoinList(EncoderPixFmts(enc, ost->enc), AV_PIX_FMT_NONE,
                  [](AVPixelFormat f) { return std::string(av::av_get_pix_fmt_name(f)); });
}

std::string choose_sample_fmts(POutputStream ost) {
  const AVCodecContext* enc = ost->enc_ctx;
  auto name = [](AVSampleFormat f) { return std::string(av::av_get_sample_fmt_name(f)); };
  if (enc->sample_fmt != AV_SAMPLE_FMT_NONE) return name(enc->sample_fmt);
  return ost->enc ? JoinList(ost->enc->sample_fmts, AV_SAMPLE_FMT_NONE, name) : std::string();
}

std::string choose_sample_rates(POutputStream ost) {
  const AVCodecContext* enc = ost->enc_ctx;
  auto name = [](int rate) { return std::to_string(rate); };
  if (enc->sample_rate != 0) return name(enc->sample_rate);
  return ost->enc ? JoinList(ost->enc->supported_samplerates, 0, name) : std::string();
}

std::string choose_channel_layouts(POutputStream ost) {
  const AVCodecContext* enc = ost->enc_ctx;
  // A channel count without a standard layout is asked for as that many
  // channels in no particular order: the graph gives it or fails.
  if (enc->ch_layout.nb_channels > 0) return LayoutText(enc->ch_layout);
  std::string text;
  if (!ost->enc) return text;
  for (const AVChannelLayout* l = ost->enc->ch_layouts; l && l->nb_channels; ++l) {
    if (!text.empty()) text += '|';
    text += LayoutText(*l);
  }
  return text;
}

// The filters (name, arguments) that show a picture as the stream's display
// matrix says, in order; none when there is no matrix or it keeps the picture
// as it is. Quarter turns and mirrors are exact; other angles turn the
// picture inside its frame.
std::vector<std::pair<std::string, std::string>> OrientationFilters(const AVStream* st) {
  const TPictureTurn turn = StreamPictureTurn(st);
  if (turn.degrees) return {{"rotate", Format("%d*PI/180", turn.degrees)}};  // whole degrees: no decimal point
  using T = TPictureTurn::Transpose;
  switch (turn.transpose) {
    case T::CClockFlip: return {{"transpose", "cclock_flip"}};
    case T::Clock: return {{"transpose", "clock"}};
    case T::CClock: return {{"transpose", "cclock"}};
    case T::ClockFlip: return {{"transpose", "clock_flip"}};
    case T::None: break;
  }
  std::vector<std::pair<std::string, std::string>> filters;
  if (turn.hflip) filters.emplace_back("hflip", "");
  if (turn.vflip) filters.emplace_back("vflip", "");
  return filters;
}

// Creates a filter, raising nothing: a negative result is returned.
int CreateFilter(AVFilterContext** ctx, const char* filter, const std::string& name, const char* args,
                 AVFilterGraph* graph) {
  return av::avfilter_graph_create_filter(ctx, av::avfilter_get_by_name(filter), name.c_str(), args, nullptr, graph);
}

// Adds filter after last:pad; on success last:pad become the new filter's output 0.
int Append(AVFilterContext*& last, int& pad, const char* filter, const std::string& name, const std::string& args,
           AVFilterGraph* graph) {
  AVFilterContext* f = nullptr;
  int ret = CreateFilter(&f, filter, name, args.c_str(), graph);
  if (ret < 0) return ret;
  ret = av::avfilter_link(last, static_cast<unsigned>(pad), f, 0);
  if (ret < 0) return ret;
  last = f;
  pad = 0;
  return 0;
}

// Seconds with every microsecond of a time that is not negative, as the trim
// filters read their times.
std::string SecondsText(int64_t us) {
  us = std::max<int64_t>(us, 0);  // a negative span is an empty one
  return Format("%lld.%06lld", static_cast<long long>(us / AV_TIME_BASE), static_cast<long long>(us % AV_TIME_BASE));
}

// Cuts the chain after last:pad to the span from start (AV_NOPTS_VALUE: from
// the first frame) lasting duration (INT64_MAX: to the end), video to the
// frame and audio to the sample. Nothing is added when both ends are open.
int AppendTrim(AVFilterContext*& last, int& pad, AVMediaType type, int64_t start, int64_t duration,
               const std::string& name, AVFilterGraph* graph) {
  if (start == AV_NOPTS_VALUE && duration == INT64_MAX) return 0;
  std::string args;
  if (start != AV_NOPTS_VALUE) args = "start=" + SecondsText(start);
  if (duration != INT64_MAX) args += (args.empty() ? "duration=" : ":duration=") + SecondsText(duration);
  return Append(last, pad, type == AVMEDIA_TYPE_AUDIO ? "atrim" : "trim", name, args, graph);
}

// Turns the pictures of an input stream upright, as its display matrix shows
// them; the encoded stream then carries no matrix.
int AppendOrientation(AVFilterContext*& last, const InputStream* ist, AVFilterGraph* graph) {
  int pad = 0;
  for (const auto& [filter, args] : OrientationFilters(ist->st)) {
    const std::string name = Format("%s input from stream %d:%d", filter.c_str(), ist->file_index, ist->st->index);
    int ret = Append(last, pad, filter.c_str(), name, args, graph);
    if (ret < 0) return ret;
  }
  return 0;
}
}  // namespace

PFilterGraph TAVTranscoder::init_simple_filtergraph(PInputStream ist, POutputStream ost) {
  auto owned = std::make_unique<TAVFilterGraph>();
  PFilterGraph fg = owned.get();
  fg->index = static_cast<int>(filtergraphs.size());
  filtergraphs.push_back(std::move(owned));

  auto ofilter = std::make_unique<TOutputFilter>();
  ofilter->ost = ost;
  ofilter->graph = fg;
  ost->filter = ofilter.get();
  fg->outputs.push_back(std::move(ofilter));

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = fg;
  if (ist) ist->filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));
  return fg;
}

// Asking a graph for its oldest frame takes that frame out of the graph and
// leaves it with the buffer sink until the next read; freeing the graph does
// not free it. A conversion that stops or fails between the two, or a graph
// rebuilt then, would lose it: the sinks give up what they hold first. Only a
// graph that was configured whole has run: the sinks of one whose building
// failed may not even be linked, and hold nothing.
void TAVTranscoder::free_filtergraph(PFilterGraph fg) {
  if (!fg->graph) return;
  if (fg->configured) {
    AVFrame* held = av::av_frame_alloc();
    for (auto& ofilter : fg->outputs)
      if (held && ofilter->filter &&
          av::av_buffersink_get_frame_flags(ofilter->filter, held, AV_BUFFERSINK_FLAG_NO_REQUEST) >= 0)
        av::av_frame_unref(held);
    av::av_frame_free(&held);
  }
  fg->configured = false;
  av::avfilter_graph_free(&fg->graph);
  // Their sources and sinks went with it.
  for (auto& ofilter : fg->outputs) ofilter->filter = nullptr;
  for (auto& ifilter : fg->inputs) ifilter->filter = nullptr;
}

EAVError TAVTranscoder::graph_failure(const std::string& message) {
  const std::string cause = conv.ErrorCause();
  if (!cause.empty()) conv.SetLastErrorMessage(cause);
  return EAVError(message);
}

int TAVTranscoder::configure_filtergraph(PFilterGraph fg) {
  conv.MarkErrorCause();
  const bool first = fg->graph == nullptr;
  const bool simple = IsSimple(*fg);
  POutputStream sost = simple && !fg->outputs.empty() ? fg->outputs[0]->ost : nullptr;
  if (simple && !sost) throw EAVError("simple filtergraph does not have exactly one input and output");
  const std::string desc = simple ? sost->avfilter : fg->graph_desc;

  free_filtergraph(fg);
  fg->graph = av::avfilter_graph_alloc();
  if (!fg->graph) throw EAVError("Can not allocate memory for filter graph");

  if (simple) {
    fg->graph->scale_sws_opts = av::av_strdup(Format("flags=0x%X", static_cast<unsigned>(sost->sws_flags)).c_str());
    // The encoder's thread count, when the graph can take it: a value it
    // cannot read leaves the graph its own, and the encoder, which is given
    // the same value, refuses it with its reason.
    if (const AVDictionaryEntry* e = av::av_dict_get(sost->encoder_opts, "threads", nullptr, AV_DICT_MATCH_CASE))
      av::av_opt_set(fg->graph, "threads", e->value, 0);
  }

  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = av::avfilter_graph_parse2(fg->graph, desc.c_str(), &inputs, &outputs);
  if (ret < 0) return ret;
  struct Lists {
    AVFilterInOut*& in;
    AVFilterInOut*& out;
    ~Lists() {
      av::avfilter_inout_free(&in);
      av::avfilter_inout_free(&out);
    }
  } release{inputs, outputs};

  if (simple && (!inputs || inputs->next || !outputs || outputs->next))
    throw EAVError("simple filtergraph does not have exactly one input and output");

  if (!simple && first)
    for (AVFilterInOut* cur = inputs; cur; cur = cur->next) init_input_filter(fg, cur);

  size_t i = 0;
  for (AVFilterInOut* cur = inputs; cur; cur = cur->next, ++i) {
    if (i >= fg->inputs.size()) return AVERROR(EINVAL);
    ret = configure_input_filter(fg, fg->inputs[i].get(), cur);
    if (ret < 0) return ret;
  }
  av::avfilter_inout_free(&inputs);

  if (simple || !first) {
    i = 0;
    for (AVFilterInOut* cur = outputs; cur; cur = cur->next, ++i) {
      if (i >= fg->outputs.size()) return AVERROR(EINVAL);
      // A filter that refuses its arguments said why; the graph is not configured.
      ret = configure_output_filter(fg, fg->outputs[i].get(), cur);
      if (ret < 0) return ret;
    }
    av::avfilter_inout_free(&outputs);
    ret = configure_graph(fg);
    if (ret < 0) return ret;
  } else {
    // The outputs wait until an output file gives them their streams.
    while (AVFilterInOut* cur = outputs) {
      if (cur->name)
        throw EAVError(Format("Output pad [%s] of a complex filter graph is labelled; only unlabelled outputs "
                              "become output streams",
                              cur->name));
      outputs = cur->next;
      cur->next = nullptr;
      auto ofilter = std::make_unique<TOutputFilter>();
      ofilter->graph = fg;
      ofilter->out_tmp = cur;
      fg->outputs.push_back(std::move(ofilter));
    }
  }

  for (auto& ofilter : fg->outputs) {
    POutputStream ost = ofilter->ost;
    if (ost && ofilter->filter && ost->enc && ost->enc->type == AVMEDIA_TYPE_AUDIO &&
        !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->enc_ctx->frame_size > 0)
      av::av_buffersink_set_frame_size(ofilter->filter, static_cast<unsigned>(ost->enc_ctx->frame_size));
  }
  return 0;
}

namespace {
// The audio an encoder is set to take: "5.1 at 48000 Hz", "99 channels at 44100 Hz".
std::string EncoderAudioText(const AVCodecContext* enc) {
  std::string text;
  if (enc->ch_layout.nb_channels > 0) {
    char layout[128] = {};
    av::av_channel_layout_describe(&enc->ch_layout, layout, sizeof layout);
    text = layout;
  }
  if (enc->sample_rate > 0) text += (text.empty() ? "" : " at ") + std::to_string(enc->sample_rate) + " Hz";
  return text;
}

// Option lines that set an output's rate or channels are first met by the
// graph's resampler, which refuses a value it cannot make in its own words,
// naming only itself. The refusal names the lines and what they ask instead;
// empty when no output of the graph has such lines.
std::string FormatOptionRefusal(const TAVFilterGraph& fg) {
  for (const auto& ofilter : fg.outputs) {
    const OutputStream* ost = ofilter->ost;
    if (!ost || ost->format_option_lines.empty()) continue;
    std::string lines;
    for (const std::string& line : ost->format_option_lines) lines += (lines.empty() ? "" : ", ") + line;
    return Format("Option line%s %s: the filters cannot make %s for output stream #%d:%d",
                  ost->format_option_lines.size() > 1 ? "s" : "", lines.c_str(),
                  EncoderAudioText(ost->enc_ctx).c_str(), ost->file_index, ost->index);
  }
  return {};
}
}  // namespace

int TAVTranscoder::configure_graph(PFilterGraph fg) {
  int ret = av::avfilter_graph_config(fg->graph, nullptr);
  fg->configured = ret >= 0;
  if (ret < 0) {
    // FFmpeg's own lines stay the last error.
    const std::string refusal = FormatOptionRefusal(*fg);
    if (!refusal.empty()) throw graph_failure(refusal);
    return ret;
  }
  // A graph rebuilt for one input's new format starts with fresh buffer
  // sources: those of inputs that have already ended are ended again.
  for (auto& ifilter : fg->inputs) {
    if (!ifilter->eof) continue;
    ret = av::av_buffersrc_add_frame(ifilter->filter, nullptr);
    if (ret < 0) return ret;
  }
  return 0;
}

int TAVTranscoder::configure_complex_filters() {
  for (auto& fg : filtergraphs) {
    // A blank line of the complex filter list describes no graph.
    if (fg->graph || IsSimple(*fg)) continue;
    int ret = configure_filtergraph(fg.get());
    if (ret < 0) return ret;
  }
  return 0;
}

bool TAVTranscoder::ist_in_filtergraph(PFilterGraph fg, PInputStream ist) {
  for (const auto& in : fg->inputs)
    if (in->ist == ist) return true;
  return false;
}

void TAVTranscoder::init_input_filter(PFilterGraph fg, AVFilterInOut* in) {
  const AVMediaType type = InputPadType(in);
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
    throw EAVError("Only video and audio filters supported currently.");

  PInputStream ist = nullptr;
  if (in->name) {
    char* p = nullptr;
    const long file_idx = std::strtol(in->name, &p, 0);
    if (file_idx < 0 || file_idx >= static_cast<long>(input_files.size()))
      throw EAVError("Invalid file index in filtergraph description");
    const InputFile& f = *input_files[static_cast<size_t>(file_idx)];
    AVFormatContext* s = f.ctx;
    for (unsigned j = 0; j < s->nb_streams; ++j) {
      AVStream* st = s->streams[j];
      if (st->codecpar->codec_type != type) continue;
      if (*p == ':') ++p;
      if (av::avformat_match_stream_specifier(s, st, p) == 1) {
        ist = input_streams[static_cast<size_t>(f.ist_index) + j].get();
        break;
      }
    }
    if (!ist) throw EAVError("Steram specifier in filtergraph description");
  } else {
    for (auto& candidate : input_streams) {
      if (candidate->dec_ctx->codec_type == type && candidate->discard) {
        ist = candidate.get();
        break;
      }
    }
    if (!ist) throw EAVError("cannot find a matching stream for unlabeled input pad on filter");
  }

  ist->discard = 0;
  ist->decoding_needed |= 2;
  ist->st->discard = AVDISCARD_NONE;

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = fg;
  ist->filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));
}

void TAVTranscoder::init_output_filter(POutputFilter ofilter, AVFormatContext* oc) {
  conv.MarkErrorCause();
  POutputStream ost = nullptr;
  switch (OutputPadType(ofilter->out_tmp)) {
    case AVMEDIA_TYPE_VIDEO:
      ost = new_video_stream(oc, -1);
      break;
    case AVMEDIA_TYPE_AUDIO:
      ost = new_audio_stream(oc, -1);
      break;
    default:
      throw EAVError("Only video and audio filters are supported");
  }
  ost->source_index = -1;
  ost->filter = ofilter;
  ofilter->ost = ost;
  if (ost->stream_copy) throw EAVError("Stream copy requested for output stream");
  if (configure_output_filter(ofilter->graph, ofilter, ofilter->out_tmp) < 0)
    throw graph_failure("Error configuring filter.");
  av::avfilter_inout_free(&ofilter->out_tmp);
}

namespace {
// The rate and sample format of the frames a stream's buffer source will be
// given: those of the last decoded frame (a decoder may report a change in
// its context a frame earlier or later than in the frame), the decoder's
// before the first.
int InputSampleRate(const InputStream& ist) {
  return ist.resample_sample_rate > 0 ? ist.resample_sample_rate : ist.dec_ctx->sample_rate;
}
int InputSampleFormat(const InputStream& ist) {
  return ist.resample_sample_fmt >= 0 ? ist.resample_sample_fmt : ist.dec_ctx->sample_fmt;
}
}  // namespace

bool TAVTranscoder::input_format_known(PInputStream ist) {
  if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_VIDEO)
    return ist->resample_width > 0 && ist->resample_height > 0 && ist->resample_pix_fmt >= 0;
  return InputSampleRate(*ist) > 0 && InputSampleFormat(*ist) >= 0 &&
         (ist->resample_channels > 0 || ist->dec_ctx->ch_layout.nb_channels > 0);
}

std::string TAVTranscoder::unknown_format_reason(PInputStream ist) {
  const int file = ist->file_index, stream = ist->st->index;
  // A stream whose first frame lies past what may be read ahead could be
  // converted on its own: say which bound it met.
  switch (ist->read_ahead_end) {
    case ReadAheadEnd::Span:
      return Format("No frame of input stream #%d:%d came within the %d s that may be read ahead of the other "
                    "streams, so its format is unknown",
                    file, stream, static_cast<int>(kLateStreamSpan / AV_TIME_BASE));
    case ReadAheadEnd::Memory:
      return Format("No frame of input stream #%d:%d came within the %d MB that may be read ahead, so its format "
                    "is unknown",
                    file, stream, static_cast<int>(kReadAheadBytes >> 20));
    default:
      return Format("No frame could be decoded from input stream #%d:%d, so its format is unknown", file, stream);
  }
}

int TAVTranscoder::configure_input_filter(PFilterGraph fg, PInputFilter ifilter, AVFilterInOut* in) {
  const AVFilterContext* ctx = in->filter_ctx;
  ifilter->aname = PadName(ctx, ctx->input_pads, ctx->nb_inputs, in->pad_idx);
  PInputStream ist = ifilter->ist;
  if (!ist || !ist->dec)
    throw EAVError(Format("No decoder for stream #%d:%d, filtering impossible", ist ? ist->file_index : -1,
                          ist ? ist->st->index : -1));
  // A stream's own filter text may begin with a filter of the other kind
  // (an audio filter among the video filters).
  const AVMediaType type = InputPadType(in);
  if (type != ist->dec_ctx->codec_type)
    throw EAVError(type == AVMEDIA_TYPE_AUDIO ? "Cannot connect audio filter to non audio input"
                                              : "Cannot connect video filter to audio input");

  // What the header lacks is learnt from the stream's first frame: without
  // one (a file of headers only, or no frame within what may be read ahead)
  // the buffer source cannot be told what it will get.
  learn_input_format(ist);
  if (!input_format_known(ist)) throw EAVError(unknown_format_reason(ist));

  const std::string name = Format("graph %d input from stream %d:%d", fg->index, ist->file_index, ist->st->index);
  AVFilterContext* last = nullptr;
  int ret;
  if (type == AVMEDIA_TYPE_VIDEO) {
    const AVRational sar = input_sample_aspect_ratio(ist);
    const AVRational tb = ist->st->time_base;
    const AVRational fr = ist->learned_frame_rate.num
                              ? ist->learned_frame_rate
                              : av::av_guess_frame_rate(input_files[static_cast<size_t>(ist->file_index)]->ctx,
                                                        ist->st, nullptr);
    std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", ist->resample_width,
                              ist->resample_height, ist->resample_pix_fmt, tb.num, tb.den, sar.num, sar.den);
    if (fr.num && fr.den) args += Format(":frame_rate=%d/%d", fr.num, fr.den);
    ret = CreateFilter(&ifilter->filter, "buffer", name, args.c_str(), fg->graph);
    if (ret < 0) return ret;
    last = ifilter->filter;
    if (options().VideoOptions().Deinterlace()) {
      int pad = 0;
      ret = Append(last, pad, "yadif", Format("deinterlace input from stream %d:%d", ist->file_index, ist->st->index),
                   "", fg->graph);
      if (ret < 0) return ret;
    }
    // Fields are rows of the recorded picture: deinterlace before turning it.
    ret = AppendOrientation(last, ist, fg->graph);
    if (ret < 0) return ret;
  } else {
    // The buffer source takes the format of the frames it will be given.
    const AVCodecContext* dec = ist->dec_ctx;
    const int rate = InputSampleRate(*ist);
    const int fmt = InputSampleFormat(*ist);
    std::string args = Format("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, rate, rate,
                              av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt)));
    if (ist->resample_channel_layout)
      args += Format(":channel_layout=0x%llX", static_cast<unsigned long long>(ist->resample_channel_layout));
    else if (ist->resample_channels > 0)
      args += Format(":channels=%d", ist->resample_channels);
    else if (dec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
      args += Format(":channel_layout=0x%llX", static_cast<unsigned long long>(dec->ch_layout.u.mask));
    else
      args += Format(":channels=%d", dec->ch_layout.nb_channels);
    ret = CreateFilter(&ifilter->filter, "abuffer", name, args.c_str(), fg->graph);
    if (ret < 0) return ret;
    last = ifilter->filter;
  }
  int pad = 0;
  ret = trim_input_to_start(fg, ist, type, last, pad);
  if (ret < 0) return ret;
  return av::avfilter_link(last, static_cast<unsigned>(pad), in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

// A sought input starts at the key frame before its start point, and its
// time stamps put that point at 0: what the decoder gives before it is cut
// here, so that audio and video start together at the point itself.
int TAVTranscoder::trim_input_to_start(PFilterGraph fg, PInputStream ist, AVMediaType type, AVFilterContext*& last,
                                       int& pad) {
  if (!input_files[static_cast<size_t>(ist->file_index)]->lead_in) return 0;
  return AppendTrim(last, pad, type, 0, INT64_MAX,
                    Format("trim input from stream %d:%d", ist->file_index, ist->st->index), fg->graph);
}

int TAVTranscoder::configure_output_filter(PFilterGraph fg, POutputFilter ofilter, AVFilterInOut* out) {
  const AVFilterContext* ctx = out->filter_ctx;
  ofilter->aname = PadName(ctx, ctx->output_pads, ctx->nb_outputs, out->pad_idx);
  POutputStream ost = ofilter->ost;
  AVCodecContext* enc = ost->enc_ctx;
  AVFilterGraph* graph = fg->graph;
  const std::string name = Format("output stream %d:%d", ost->file_index, ost->index);
  AVFilterContext* last = out->filter_ctx;
  int pad = out->pad_idx;
  int ret;

  if (OutputPadType(out) == AVMEDIA_TYPE_VIDEO) {
    ret = CreateFilter(&ofilter->filter, "buffersink", name, nullptr, graph);
    if (ret < 0) return ret;
    if (enc->width || enc->height) {
      ret = Append(last, pad, "scale", Format("scaler for output stream %d:%d", ost->file_index, ost->index),
                   Format("%d:%d:0x%X", enc->width, enc->height, static_cast<unsigned>(ost->sws_flags)), graph);
      if (ret < 0) return ret;
    }
    const std::string pix_fmts = choose_pix_fmts(ost);
    if (!pix_fmts.empty()) {
      ret = Append(last, pad, "format", Format("pixel format for output stream %d:%d", ost->file_index, ost->index),
                   pix_fmts, graph);
      if (ret < 0) return ret;
    }
  } else {
    ret = CreateFilter(&ofilter->filter, "abuffersink", name, nullptr, graph);
    if (ret < 0) return ret;
    ret = av::av_opt_set_int(ofilter->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) return ret;
    if (enc->ch_layout.nb_channels && enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = enc->ch_layout.nb_channels;
      av::av_channel_layout_uninit(&enc->ch_layout);
      av::av_channel_layout_default(&enc->ch_layout, channels);
    }
    std::string args;
    const std::string formats = choose_sample_fmts(ost);
    const std::string rates = choose_sample_rates(ost);
    const std::string layouts = choose_channel_layouts(ost);
    if (!formats.empty()) args += "sample_fmts=" + formats + ":";
    if (!rates.empty()) args += "sample_rates=" + rates + ":";
    if (!layouts.empty()) args += "channel_layouts=" + layouts + ":";
    if (!args.empty()) {
      ret = Append(last, pad, "aformat", Format("audio format for output stream %d:%d", ost->file_index, ost->index),
                   args, graph);
      if (ret < 0) return ret;
    }
  }
  // The recording time ends the stream at its exact frame or sample.
  const int64_t recording_time = output_files[static_cast<size_t>(ost->file_index)]->recording_time;
  ret = AppendTrim(last, pad, OutputPadType(out), AV_NOPTS_VALUE, recording_time,
                   Format("trim for output stream %d:%d", ost->file_index, ost->index), graph);
  if (ret < 0) return ret;
  return av::avfilter_link(last, static_cast<unsigned>(pad), ofilter->filter, 0);
}

AVFrame* TAVTranscoder::blank_input_picture(PInputStream ist) {
  AVFrame* frame = av::av_frame_alloc();
  if (!frame) return nullptr;
  frame->width = ist->resample_width;
  frame->height = ist->resample_height;
  frame->format = ist->resample_pix_fmt;
  if (av::av_frame_get_buffer(frame, 0) < 0) {
    av::av_frame_free(&frame);
    return nullptr;
  }
  for (AVBufferRef* buf : frame->buf)
    if (buf) std::memset(buf->data, 0, buf->size);
  frame->pts = 0;
  frame->sample_aspect_ratio = input_sample_aspect_ratio(ist);
  const AVCodecContext* dec = ist->dec_ctx;
  frame->color_range = dec->color_range;
  frame->color_primaries = dec->color_primaries;
  frame->color_trc = dec->color_trc;
  frame->colorspace = dec->colorspace;
  frame->chroma_location = dec->chroma_sample_location;
  return frame;
}

// The ffmpeg command opens an encoder when the first picture leaves its
// filters, and gives it that picture's primaries, transfer, matrix and range:
// the source's, as its decoder tells them, with the range the filters'
// conversions leave (a full-range source turned into a limited-range format
// is limited; one kept in a full-range format stays full). The encoders here
// are opened before any picture is filtered, so a blank picture of each video
// input goes through a copy of the stream's graph, built as the graph itself
// was, and the encoder takes what the picture comes out with. Filters that
// give no picture for it (they keep it back, or drop it) leave the source's
// description as the decoder tells it.
void TAVTranscoder::take_filtered_colours(POutputStream ost) {
  AVCodecContext* enc = ost->enc_ctx;
  if (!ost->filter || !ost->filter->graph) return;
  const TAVFilterGraph& real = *ost->filter->graph;
  if (PInputStream ist = get_input_stream(ost)) {
    const AVCodecContext* dec = ist->dec_ctx;
    enc->color_range = dec->color_range;
    enc->color_primaries = dec->color_primaries;
    enc->color_trc = dec->color_trc;
    enc->colorspace = dec->colorspace;
  }

  TAVFilterGraph copy;
  copy.index = real.index;
  copy.graph_desc = real.graph_desc;
  POutputFilter sink = nullptr;
  for (const auto& in : real.inputs) {
    auto ifilter = std::make_unique<TInputFilter>();
    ifilter->ist = in->ist;
    ifilter->graph = &copy;
    copy.inputs.push_back(std::move(ifilter));
  }
  for (const auto& out : real.outputs) {
    auto ofilter = std::make_unique<TOutputFilter>();
    ofilter->ost = out->ost;
    ofilter->graph = &copy;
    if (out->ost == ost) sink = ofilter.get();
    copy.outputs.push_back(std::move(ofilter));
  }
  // A complex graph is built again as when an input changes its format: its
  // inputs and outputs are known (it has a graph already).
  if (!IsSimple(copy)) copy.graph = av::avfilter_graph_alloc();
  AVFrame* frame = nullptr;
  struct Free {
    TAVTranscoder& t;
    TAVFilterGraph& fg;
    AVFrame*& frame;
    ~Free() {
      av::av_frame_free(&frame);
      t.free_filtergraph(&fg);
    }
  } release{*this, copy, frame};
  // The copy is built with the settings the graph was built with. A pixel
  // format the encoder does not take was replaced by the one it does, which
  // the copy asks for at once: the warning is not given twice.
  struct Keep {
    AVCodecContext* enc;
    AVPixelFormat asked;
    ~Keep() { enc->pix_fmt = asked; }
  } keep{enc, enc->pix_fmt};
  if (enc->pix_fmt != AV_PIX_FMT_NONE && ost->filter->filter)
    enc->pix_fmt = static_cast<AVPixelFormat>(av::av_buffersink_get_format(ost->filter->filter));
  // The graph itself was built: a copy that cannot be says nothing, and
  // leaves the report as it was.
  const std::string last_error = conv.LastErrorMessage();
  try {
    if (!sink || (!IsSimple(copy) && !copy.graph) || configure_filtergraph(&copy) < 0) return;
  } catch (const std::exception&) {
    conv.SetLastErrorMessage(last_error);
    return;
  }
  for (auto& ifilter : copy.inputs) {
    if (!ifilter->filter) return;
    if (ifilter->ist->dec_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
      frame = blank_input_picture(ifilter->ist);
      if (!frame || av::av_buffersrc_add_frame(ifilter->filter, frame) < 0) return;
      av::av_frame_free(&frame);
    }
    if (av::av_buffersrc_add_frame(ifilter->filter, nullptr) < 0) return;
  }
  frame = av::av_frame_alloc();
  if (!frame || !sink->filter || av::av_buffersink_get_frame_flags(sink->filter, frame, 0) < 0) return;
  enc->color_range = frame->color_range;
  enc->color_primaries = frame->color_primaries;
  enc->color_trc = frame->color_trc;
  enc->colorspace = frame->colorspace;
}
