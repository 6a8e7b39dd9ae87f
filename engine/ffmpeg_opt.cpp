// Option plumbing: name=value lines into FFmpeg's option dictionaries, the
// options that apply to one codec, stream maps, complex graph records,
// time-stamp scales, the output format check and the kept output parameters.
#include <cstdlib>
#include <cstring>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

namespace {
// av_opt_find, but an option whose flags are 0 counts as not found.
const AVOption* opt_find(void* obj, const char* name, const char* unit, int opt_flags, int search_flags) {
  // The flags test comes after the lookup, so an option that exists but has flags 0 is treated the
  // same as an unknown name, and opt_default ignores it.
  const AVOption* o = av::av_opt_find(obj, name, unit, opt_flags, search_flags);
  if (o && !o->flags) return nullptr;
  return o;
}

// The result is positive on a match, 0 on no match and negative for a malformed specifier; opt_map
// tests for > 0, so a malformed specifier maps nothing.
int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec) {
  return av::avformat_match_stream_specifier(s, st, spec);
}

// Splits a name=value line at its first "="; a line without one has neither.
void SplitLine(const std::string& line, std::string& name, std::string& value) {
  auto eq = line.find('=');
  if (eq == std::string::npos) {
    name.clear();
    value.clear();
    return;
  }
  // For "a=b=c" the name is "a" and the value is "b=c".
  name = line.substr(0, eq);
  value = line.substr(eq + 1);
}
}  // namespace

// Allocates one generic codec context for each media type from video to attachment, indexed by
// type, plus a format context and a scaler context; uninit_opts releases all of them.
void TAVTranscoder::init_opts() {
  for (int t = AVMEDIA_TYPE_VIDEO; t <= AVMEDIA_TYPE_ATTACHMENT; ++t)
    avcodec_opts[t] = av::avcodec_alloc_context3(nullptr);
  avformat_opts = av::avformat_alloc_context();
  // The fixed 16x16 size has nothing to do with any input; the context is built with the
  // configured SwsFlags.
  sws_opts = av::sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                options().SwsFlags(), nullptr, nullptr, nullptr);
}

void TAVTranscoder::uninit_opts() {
  for (auto& c : avcodec_opts) av::avcodec_free_context(&c);
  av::avformat_free_context(avformat_opts);
  // avformat_free_context does not clear the pointer, so it is nulled here; the same holds for
  // sws_freeContext below.
  avformat_opts = nullptr;
  av::sws_freeContext(sws_opts);
  sws_opts = nullptr;
  av::av_dict_free(&format_opts);
  av::av_dict_free(&codec_opts);
}

// The searches run on fake objects that include children, so options of any codec or format are
// found without an instance. A name that both classes know goes into both dictionaries, and an
// unknown name is dropped. Flag options are appended, so "flags=+a" followed by "flags=+b" keep
// both.
int TAVTranscoder::opt_default(const char* opt, const char* arg) {
  const AVClass* cc = av::avcodec_get_class();
  const AVClass* fc = av::avformat_get_class();
  const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  if (const AVOption* o = opt_find(&cc, opt, nullptr, 0, search))
    av::av_dict_set(&codec_opts, opt, arg, o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
  if (const AVOption* o = opt_find(&fc, opt, nullptr, 0, search))
    av::av_dict_set(&format_opts, opt, arg, o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
  return 0;
}

// Lines are applied in list order, so for a non-flag option the last line wins.
void TAVTranscoder::ApplyAdvancedOptions(const TStringList& list) {
  std::string name, value;
  for (const std::string& line : list.Lines()) {
    SplitLine(line, name, value);
    opt_default(name.c_str(), value.c_str());
  }
}

// Returns a new dictionary that the caller must free. It is null when no codec is found or when no
// entry applies.
AVDictionary* TAVTranscoder::filter_codec_opts(AVDictionary* opts, AVCodecID codec_id, bool encoder) {
  int flags = encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  const AVCodec* codec = encoder ? av::avcodec_find_encoder(codec_id) : av::avcodec_find_decoder(codec_id);
  if (!codec) return nullptr;
  char prefix = 0;
  switch (codec->type) {
    case AVMEDIA_TYPE_VIDEO:
      prefix = 'v';
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      break;
    case AVMEDIA_TYPE_AUDIO:
      prefix = 'a';
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      prefix = 's';
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      break;
    default:
      break;
  }
  // The generic context from init_opts carries the options common to all codecs, so the video one
  // serves every media type; the flags restrict the matches to this codec's direction and type.
  AVCodecContext* probe = avcodec_opts[AVMEDIA_TYPE_VIDEO];
  const AVClass* priv = codec->priv_class;
  AVDictionary* ret = nullptr;
  const AVDictionaryEntry* t = nullptr;
  // An empty key with IGNORE_SUFFIX matches every entry, so the loop visits the whole dictionary.
  while ((t = av::av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    // A plain "b" is the video bit rate, although audio encoders know the
    // option too; they take theirs from "ab".
    if (encoder && codec->type == AVMEDIA_TYPE_AUDIO && std::strcmp(t->key, "b") == 0) continue;
    if ((probe && av::av_opt_find(probe, t->key, nullptr, flags, 0)) ||
        (priv && av::av_opt_find(&priv, t->key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))) {
      av::av_dict_set(&ret, t->key, t->value, 0);
    } else if (prefix && t->key[0] == prefix && probe &&
               av::av_opt_find(probe, t->key + 1, nullptr, flags, 0)) {
      av::av_dict_set(&ret, t->key + 1, t->value, 0);
    }
  }
  return ret;
}

// Gives each stream its own filtered decoder options, in stream order. The caller owns the array
// and every dictionary in it; a file without streams yields null.
AVDictionary** TAVTranscoder::setup_find_stream_info_opts(AVFormatContext* s) {
  if (!s->nb_streams) return nullptr;
  auto** opts = static_cast<AVDictionary**>(av::av_mallocz(s->nb_streams * sizeof(AVDictionary*)));
  if (!opts) throw EAVError("Could not alloc memory for stream options.");
  for (unsigned i = 0; i < s->nb_streams; ++i)
    opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, false);
  return opts;
}

void TAVTranscoder::remove_avoptions(AVDictionary** a, AVDictionary* b) {
  const AVDictionaryEntry* t = nullptr;
  // Setting a null value deletes the key, and only an exact case match is deleted.
  while ((t = av::av_dict_get(b, "", t, AV_DICT_IGNORE_SUFFIX)))
    av::av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

void TAVTranscoder::assert_avoptions(AVDictionary** m) {
  // Any options left in *m are freed, and *m is left null.
  if (av::av_dict_count(*m)) av::av_dict_free(m);
}

void TAVTranscoder::opt_map() {
  stream_maps.clear();
  const TStringList& maps = options().StreamMaps();
  const int nb_inputs = conv.InputFiles().Count();
  for (const std::string& original : maps.Lines()) {
    std::string line = original;
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* text = line.c_str();
    char* p = nullptr;
    long file_idx = std::strtol(text, &p, 0);
    if (file_idx < 0 || file_idx >= nb_inputs)
      throw EAVError(Format("Invalid input file index:%d", static_cast<int>(file_idx)));
    const InputFile& f = *input_files[static_cast<size_t>(file_idx)];
    for (int j = 0; j < f.nb_streams; ++j) {
      if (*p == ':') ++p;
      if (check_stream_specifier(f.ctx, f.ctx->streams[j], p) > 0) {
        AVStreamMap m;
        m.file_index = m.sync_file_index = static_cast<int>(file_idx);
        m.stream_index = m.sync_stream_index = j;
        stream_maps.push_back(m);
      }
    }
  }
}

void TAVTranscoder::opt_filter_complex(const std::string& desc) {
  auto fg = std::make_unique<TAVFilterGraph>();
  // The index is the position in the list at the moment of insertion.
  fg->index = static_cast<int>(filtergraphs.size());
  fg->graph_desc = desc;
  filtergraphs.push_back(std::move(fg));
}

void TAVTranscoder::ApplyTSScale() {
  // An item naming no input stream has nothing to scale and is ignored.
  for (const TInputTSScaleItem* item : options().InputTSScale()) {
    if (!item || item->index < 0 || item->index >= static_cast<int>(input_streams.size())) continue;
    input_streams[static_cast<size_t>(item->index)]->ts_scale = item->scale;
  }
}

void TAVTranscoder::InitFormat() {
  const std::string& name = options().OutputFormat();
  // An empty name leaves file_oformat as it was.
  if (name.empty()) return;
  file_oformat = av::av_guess_format(name.c_str(), nullptr, nullptr);
  if (!file_oformat) throw EAVError(Format("Unknown Output format %s", name.c_str()));
}

void TAVTranscoder::InitOutputParams() {
  const TAudioOptions& a = options().AudioOptions();
  const TVideoOptions& v = options().VideoOptions();
  // Only nonzero options override, so a zero keeps the value from an earlier call until
  // ForgetOutputParams runs.
  if (a.AudioChannels() != 0) _AudioChannels = a.AudioChannels();
  if (a.AudioSampleRate() != 0) _AudioSampleRate = a.AudioSampleRate();
  // The sample format is reset on every call; -1 means automatic.
  _AudioSampleFmt = -1;
  if (a.AudioSampleFmt() != sfAuto) _AudioSampleFmt = GetSampleFmt();
  if (v.FrameWidth() != 0) _FrameWidth = v.FrameWidth();
  if (v.FrameHeight() != 0) _FrameHeight = v.FrameHeight();
  // Negative dimensions only produce a message, and processing continues.
  if (_FrameWidth < 0 || _FrameHeight < 0)
    conv.ShowMessageBox("crop dimensions are outside the range of the original image.");
}

void TAVTranscoder::ForgetOutputParams() {
  _AudioChannels = 0;
  _AudioSampleRate = 0;
  _FrameWidth = 0;
  _FrameHeight = 0;
}

// Returns the enumeration's ordinal minus one; InitOutputParams calls it only when the option is
// not sfAuto.
int TAVTranscoder::GetSampleFmt() { return static_cast<int>(options().AudioOptions().AudioSampleFmt()) - 1; }
