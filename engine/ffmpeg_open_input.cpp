// Opening input files: forced demuxer and its options, open and probe,
// program selection, seek to the start time, and one input stream record per
// stream with its decoder context.
#include <algorithm>
#include <cassert>
#include <vector>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avhelpers.h"
#include "media/avlib.h"
#include "media/StringList.h"
#include "media/errors.h"
#include "media/key_frame_search.h"
#include "media/stream_end.h"
#include "media/named_file.h"
#include "media/pipe_io.h"
#include "media/registry.h"

namespace {
const AVInputFormat* FindDemuxer(const std::string& name) {
  if (const AVInputFormat* own = FindOwnInputFormat(name)) return own;
  return av::av_find_input_format(name.c_str());
}

// How much earlier than the start point an input whose pictures are
// reordered is sought: about three frames of 23 fps film.
constexpr int64_t kReorderSeekMargin = 3 * AV_TIME_BASE / 23;

// Whether the file's end is known and lies after its start.
bool EndsAfterStart(const AVFormatContext* ic, int64_t end) {
  return end != AV_NOPTS_VALUE && end > (ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
}

bool ReordersPictures(const AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (ic->streams[i]->codecpar->video_delay) return true;
  return false;
}

// The sample format the stream's decoder gives. The prober may have used
// another decoder of the same codec (MP2 is probed as planar float, its
// decoder gives 16-bit samples): a format the decoder cannot give would
// rebuild every graph the stream feeds at its first frame, and a graph with
// other inputs would lose the frames they had already given it.
AVSampleFormat DecodedSampleFormat(const AVCodec* dec, AVSampleFormat probed) {
  if (!dec || !dec->sample_fmts) return probed;
  for (const AVSampleFormat* f = dec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == probed) return probed;
  return dec->sample_fmts[0];
}

// The input's packets as they come, for the key-frame search.
class TInputPackets : public IKeyFramePackets {
 public:
  explicit TInputPackets(AVFormatContext* ic) : ic_(ic) {}
  bool ReadPacket(AVPacket* pkt) override {
    av::av_packet_unref(pkt);
    return av::av_read_frame(ic_, pkt) >= 0;
  }

 private:
  AVFormatContext* ic_;
};

// A picture stream a start can be looked for in.
bool IsPictureStream(const AVStream* st) {
  return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
         st->discard != AVDISCARD_ALL;
}

bool ProberSawPackets(const AVStream* st) { return st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS; }

// Whether a stream that begins at `begins` (its time base; unknown counts as
// begun) has begun by `start` (microseconds on the file's time line).
bool BegunBy(const AVStream* st, int64_t begins, int64_t start) {
  return begins == AV_NOPTS_VALUE || av::av_rescale_q(begins, st->time_base, AV_TIME_BASE_Q) <= start;
}

// The stream the seeks go by: the first picture stream that has begun by the
// start; else, when every one begins after it (pictures that begin late), a
// sound the prober saw packets of that has, so that the sound before the
// pictures is kept. -1 for the first picture stream.
int LeadStream(const AVFormatContext* ic, const std::vector<int>& pictures, const std::vector<int64_t>& begins,
               int64_t start) {
  for (size_t k = 0; k < pictures.size(); ++k)
    if (BegunBy(ic->streams[pictures[k]], begins[k], start)) return pictures[k];
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->discard != AVDISCARD_ALL && ProberSawPackets(st) &&
        BegunBy(st, st->start_time, start))
      return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

// Positions the input at the start (microseconds on its time line). A file
// that can seek is positioned at a key frame at or before it in each picture
// stream, so that the first picture written is the one on screen at the
// start (a transport or program stream lands on any packet, often after that
// key frame); keyed then names the picture streams whose packets before that
// key frame are to be dropped, and landed where the reading begins on the
// input's time line, and key_at the earliest of those key frames' decoding
// times.
// Pictures that begin after the start are read from their first key frame,
// the other streams from the start. Other inputs get the demuxer's own seek.
// False when the input cannot seek there.
bool TAVTranscoder::seek_to_start(int file_index, int64_t start, std::vector<int>& keyed, int64_t& landed,
                                  int64_t& key_at) {
  InputFile& f = *input_files[static_cast<size_t>(file_index)];
  AVFormatContext* ic = f.ctx;
  // A start before the file's start delays the whole file (the file's
  // offset says by how much): it is read from its start.
  start = std::max(start, ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
  // Read from where it was opened: its first packets are still queued from
  // the probe, and the start is cut where the decoded pictures reach it.
  if (TimedOnlyFromStart(ic)) {
    landed = 0;
    return true;
  }
  // Past the end no picture is on screen; pictures the prober did not reach
  // may end after the other streams.
  const bool inside = !EndsAfterStart(ic, f.end) || ic->start_time == AV_NOPTS_VALUE || start < f.end;
  const bool searchable = inside && InputCanSeek(ic);
  // The picture streams, and where each has its first key frame: the prober
  // tells it for those it saw packets of; those it did not (pictures that
  // begin late) are looked for from the file's start, and one without any
  // key frame in the whole file is not looked in.
  // Matroska and NUT store no decoding time for pictures: where the prober
  // met none before its end, FFmpeg gives the stream the file's start time
  // whatever its first packet's, and such a stream is looked for too.
  std::vector<int> pictures, unseen;
  std::vector<int64_t> begins;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    if (!IsPictureStream(st)) continue;
    const bool told = st->start_time != AV_NOPTS_VALUE &&
                      (ic->start_time == AV_NOPTS_VALUE || ic->nb_streams == 1 ||
                       av::av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) != ic->start_time);
    if (ProberSawPackets(st) && (told || !searchable || f.own_scheme)) {
      pictures.push_back(static_cast<int>(i));
      begins.push_back(st->start_time);
    } else {
      unseen.push_back(static_cast<int>(i));
    }
  }
  if (searchable && !unseen.empty() && !f.own_scheme) {
    const std::vector<int64_t> found = late_picture_beginnings(file_index, unseen);
    for (size_t k = 0; k < unseen.size(); ++k) {
      const AVStream* st = ic->streams[unseen[k]];
      if (found[k] != AV_NOPTS_VALUE || ProberSawPackets(st)) {
        pictures.push_back(unseen[k]);
        begins.push_back(found[k] != AV_NOPTS_VALUE ? found[k] : st->start_time);
      }
    }
  }
  const int lead = LeadStream(ic, pictures, begins, start);
  if (pictures.empty() || !searchable) {
    // A copy of sound alone begins at the start.
    if (pictures.empty()) key_at = start;
    // A demuxer that seeks by decoding time lands after the key frame whose
    // reordered pictures are shown from the start point on (a transport
    // stream with B-frames): it seeks somewhat earlier, as FFmpeg's tool does.
    if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS) && ReordersPictures(ic)) start -= kReorderSeekMargin;
    if (pictures.empty() && LandsInsidePackets(ic)) start -= kSoundLandingMargin;
    // The demuxer's own seek goes by its picture stream; pictures not yet
    // begun (or never found) would send it past the others' packets before
    // them.
    const bool byOwn = unseen.empty() || lead < 0;
    return av::av_seek_frame(ic, byOwn ? -1 : lead,
                             byOwn ? start : av::av_rescale_q(start, AV_TIME_BASE_Q, ic->streams[lead]->time_base),
                             AVSEEK_FLAG_BACKWARD) >= 0;
  }
  // A key frame read from the middle of a program stream's packet has lost
  // its presentation time, and its decoding time is the demuxer's guess,
  // often frames ahead of the packets after it: decoded, its pictures would
  // be timed early; copied, a muxer may refuse it. The search passes it by.
  // Other containers (AVI) give key frames a decoding time alone as a rule.
  TKeyFrameSearch::Options how;
  how.shownTime = LandsInsidePackets(ic);
  how.decodeUntimedKey = true;
  how.lead = lead;
  how.begins = begins;
  const int by = lead >= 0 ? lead : pictures[0];
  TKeyFrameSearch search(ic, pictures, TicksAtOrBefore(start, ic->streams[by]->time_base), how);
  TInputPackets packets(ic);
  AVPacket* pkt = av::av_packet_alloc();
  if (!pkt) return false;
  const TKeyFrameSearch::Landing landing = search.Next(packets, pkt);
  bool sought = landing != TKeyFrameSearch::Landing::Failed;
  if (landing == TKeyFrameSearch::Landing::Key) {
    sought = search.Rewind();
    keyed = pictures;
  } else if (landing == TKeyFrameSearch::Landing::FileStart) {
    sought = search.FindFirstKeys(packets, pkt);
  }
  av::av_packet_free(&pkt);
  if (!sought) return false;
  landed = search.LandingTime();
  // A copy begins at the first key frame it keeps, the other streams no
  // earlier than it or the start, whichever comes first: pictures that begin
  // after the start leave the sound from the start on.
  key_at = search.KeyTime() != AV_NOPTS_VALUE ? std::min(search.KeyTime(), start) : start;
  return true;
}

namespace {
// The code's own text tells the user why ("No such file or directory").
std::string OpenFailure(const std::string& filename, int err) {
  return Format("Could not open file:%s error(%s)!", filename.c_str(), AVErrorText(err).c_str());
}
}  // namespace

int TAVTranscoder::decode_interrupt_cb(void* opaque) {
  return static_cast<TAVTranscoder*>(opaque)->abort_request.load() ? 1 : 0;
}

int TAVTranscoder::stop_interrupt_cb(void* opaque) {
  return static_cast<TAVTranscoder*>(opaque)->conv.StopRequested() ? 1 : 0;
}

const AVCodec* TAVTranscoder::choose_decoder(AVFormatContext*, AVStream* st) {
  return av::avcodec_find_decoder(st->codecpar->codec_id);
}

void TAVTranscoder::open_input_file(int index) {
  assert(index >= 0 && index < conv.InputFiles().Count());
  const std::string filename = conv.InputFiles()[index];
  TAVConvertOptions& o = options();
  // Further back no time of the file would hold.
  if (o.StartTime() < -TAVConvertOptions::FarTime)
    throw EAVError(Format("The start time %s s lies too far before the start of %s",
                          MillisecondsText(o.StartTime()).c_str(), filename.c_str()));

  const AVInputFormat* file_iformat = nullptr;
  if (index < o.InputFormats().Count() && !Trim(o.InputFormats()[index]).empty()) {
    const std::string& name = o.InputFormats()[index];
    file_iformat = FindDemuxer(name);
    if (!file_iformat) throw EAVError(Format("Unknow input format %s", name.c_str()));
  }

  // The output's rate, size and picture format describe an input only when
  // its format is named (raw samples or pictures, a capture device): that is
  // the only way to tell those. A probed reader takes them as the file's own
  // and would play a GSM or raw-sample file at the output's rate, or give a
  // picture the size of the last conversion.
  const TAudioOptions& a = o.AudioOptions();
  const TVideoOptions& v = o.VideoOptions();
  if (a.AudioSampleRate() != 0 && DemuxerHasOption(file_iformat, "sample_rate"))
    av::av_dict_set_int(&format_opts, "sample_rate", a.AudioSampleRate(), 0);
  if (a.AudioChannels() != 0 && DemuxerHasOption(file_iformat, "channels"))
    av::av_dict_set_int(&format_opts, "channels", a.AudioChannels(), 0);
  if (v.InputFrameRate().num() != 0 && DemuxerHasOption(file_iformat, "framerate"))
    av::av_dict_set(&format_opts, "framerate",
                    Format("%d/%d", v.InputFrameRate().num(), v.InputFrameRate().den()).c_str(), 0);
  if (_FrameWidth != 0 && _FrameHeight != 0 && DemuxerHasOption(file_iformat, "video_size"))
    av::av_dict_set(&format_opts, "video_size", Format("%dx%d", _FrameWidth, _FrameHeight).c_str(), 0);
  if (v.FramePixFormat() != -1 && DemuxerHasOption(file_iformat, "pixel_format")) {
    const char* pix = av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(v.FramePixFormat()));
    if (pix) av::av_dict_set(&format_opts, "pixel_format", pix, 0);
  }

  AVFormatContext* ic = av::avformat_alloc_context();
  if (!ic) throw EAVError(OpenFailure(filename, AVERROR(ENOMEM)));
  ic->video_codec_id = AV_CODEC_ID_NONE;
  ic->audio_codec_id = AV_CODEC_ID_NONE;
  ic->subtitle_codec_id = AV_CODEC_ID_NONE;
  ic->interrupt_callback.callback = decode_interrupt_cb;
  ic->interrupt_callback.opaque = this;
  bool scan_all_pmts_set = false;
  if (!av::av_dict_get(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av::av_dict_set(&format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }

  // The system's own URL schemes, and pipes (so that waiting for a writer
  // ends when the conversion is stopped), are read through a custom I/O context.
  const TAVUrlScheme* scheme = FindOwnIO(filename);
  AVIOContext* own_pb = nullptr;
  if (scheme) {
    int err = scheme->open(filename, false, &own_pb, &ic->interrupt_callback);
    if (err < 0) {
      av::avformat_free_context(ic);
      throw EAVError(OpenFailure(filename, err));
    }
    ic->pb = own_pb;
  }

  // Chosen only now: the options above go by the reader the caller forced.
  const AVInputFormat* open_format = file_iformat;
  ReadFileAsNamed(filename, &open_format, &format_opts);
  // Kept for a second opening that probes further.
  AVDictionary* reopen_opts = nullptr;
  av::av_dict_copy(&reopen_opts, format_opts, 0);
  struct FreeOpts {
    AVDictionary*& d;
    ~FreeOpts() { av::av_dict_free(&d); }
  } free_reopen{reopen_opts};
  int err = av::avformat_open_input(&ic, filename.c_str(), open_format, &format_opts);
  if (err < 0) {
    if (own_pb) scheme->close(own_pb);
    throw EAVError(OpenFailure(filename, err));
  }
  if (scan_all_pmts_set) av::av_dict_set(&format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  remove_avoptions(&format_opts, codec_opts);
  assert_avoptions(&format_opts);

  // From here on the clean-up owns the context.
  auto file = std::make_unique<InputFile>();
  file->ctx = ic;
  file->own_scheme = scheme;
  file->own_pb = own_pb;
  file->ist_index = static_cast<int>(input_streams.size());
  InputFile& f = *file;
  input_files.push_back(std::move(file));

  // Streams listed as their packets come are looked for in more data.
  if (ic->ctx_flags & AVFMTCTX_NOHEADER) ic->probesize *= 10;

  if (o.ProgramID() != 0) {
    bool found = false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) ic->streams[i]->discard = AVDISCARD_ALL;
    for (unsigned i = 0; i < ic->nb_programs; ++i) {
      AVProgram* p = ic->programs[i];
      if (p->id != o.ProgramID()) {
        p->discard = AVDISCARD_ALL;
        continue;
      }
      found = true;
      for (unsigned j = 0; j < p->nb_stream_indexes; ++j) ic->streams[p->stream_index[j]]->discard = AVDISCARD_DEFAULT;
    }
    if (!found) throw EAVError("Specified program id not found");
  }

  AVDictionary** opts = setup_find_stream_info_opts(ic);
  const unsigned orig_nb_streams = ic->nb_streams;
  err = av::avformat_find_stream_info(ic, opts);
  for (unsigned i = 0; i < orig_nb_streams && opts; ++i) av::av_dict_free(&opts[i]);
  av::av_freep(&opts);
  if (err < 0 && ic->nb_streams == 0)
    throw EAVError(Format("Could not find codec parameters:%s!", AVErrorText(err).c_str()));

  // A program stream lists its streams as their packets come: one without
  // pictures within FFmpeg's probing may hold pictures that begin well after
  // the sound. It is opened again and probed further, as the preview does;
  // the second opening holds where it finds pictures.
  if (!scheme && o.ProgramID() == 0 && MayHoldLatePictures(ic)) {
    AVFormatContext* deeper =
        OpenForLatePictures(filename, ic->iformat, reopen_opts, ic->interrupt_callback,
                            [this](AVFormatContext* s) { return setup_find_stream_info_opts(s); });
    if (deeper) {
      av::avformat_close_input(&f.ctx);
      f.ctx = ic = deeper;
    }
  }

  FindMissingPresentationTimes(ic, o.VideoOptions().VideoStreamCopy());

  // Which streams the prober saw packets of; a seek reads packets too.
  std::vector<int> probed_flags;
  for (unsigned i = 0; i < ic->nb_streams; ++i) probed_flags.push_back(ic->streams[i]->event_flags);

  // A start before the file's start delays it by as much, as the ffmpeg
  // command's does.
  const int64_t start = o.StartPoint();
  int64_t timestamp = start;
  if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
  TempStartTime = start;
  // The picture streams whose decoding starts at the key frame found.
  std::vector<int> keyed;
  // Where the reading begins on the file's time line, when the search went
  // back from the start to a key frame or to the file's start.
  int64_t landed = AV_NOPTS_VALUE;
  f.lead_in = o.StartTime() != 0 || o.ForceSeek();
  if (f.lead_in) {
    // Before the search reads: which streams the prober reached tells. An
    // input of the system's own schemes is not opened a second time.
    f.end = FileEnd(ic, f.own_scheme ? std::string() : filename);
    // An input that cannot seek (a pipe) leaves nothing to read after the
    // attempt: the log and an empty output then say so.
    const bool sought = seek_to_start(index, timestamp, keyed, landed, f.copy_from);
    if (!sought) {
      f.empty_reason = Format("%s: could not seek to position %0.3f", filename.c_str(),
                              static_cast<double>(timestamp) / AV_TIME_BASE);
      av::av_log(nullptr, AV_LOG_WARNING, "%s\n", f.empty_reason.c_str());
    }
    // The input reads fine, but not a moment of it is asked for.
    if (o.StartTime() > 0 && EndsAfterStart(ic, f.end) && timestamp >= f.end)
      f.empty_reason = Format("the start time %s s lies past the end of %s (%0.3f s)",
                              MillisecondsText(o.StartTime()).c_str(), filename.c_str(),
                              static_cast<double>(f.end - (timestamp - start)) / AV_TIME_BASE);
    TempStartTime = 0;
    for (size_t i = 0; i < probed_flags.size() && i < ic->nb_streams; ++i)
      ic->streams[i]->event_flags = probed_flags[i];
  }
  if (ic->duration != AV_NOPTS_VALUE) conv.FDuration = static_cast<double>(ic->duration) / 1000000.0;

  add_input_streams(ic, index);
  for (int i : keyed) input_streams[static_cast<size_t>(f.ist_index + i)]->skip_to_key_frame = true;
  // Pictures the prober saw no packet of (they begin later) are met after a
  // seek wherever it landed, most often between key frames: their decoding
  // starts at the first key frame, as the others' does.
  if (f.lead_in)
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      InputStream& ist = *input_streams[static_cast<size_t>(f.ist_index) + i];
      if (ist.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !ist.probed &&
          !(ist.st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        ist.skip_to_key_frame = true;
    }

  f.ts_offset = o.InputTSOffset() - timestamp;
  // The first packets come from where the search landed, however far before
  // the start that lies: no jump of the time line.
  if (landed != AV_NOPTS_VALUE) f.last_ts = landed + f.ts_offset;
  f.nb_streams = static_cast<int>(ic->nb_streams);
  f.rate_emu = o.RateEmu() ? 1 : 0;
  f.recording_time = o.RecordingTime() == 0 ? INT64_MAX : o.RecordingTime();

  uninit_opts();
  init_opts();
}

void TAVTranscoder::add_input_streams(AVFormatContext* ic, int file_index) {
  const std::string& sub_name = options().SubtitleOptions().SubtitleCodecName();
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    AVCodecParameters* par = st->codecpar;
    auto owned = std::make_unique<InputStream>();
    InputStream& ist = *owned;
    input_streams.push_back(std::move(owned));
    ist.st = st;
    ist.file_index = file_index;
    ist.discard = 1;
    ist.probed = st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS;
    st->discard = AVDISCARD_ALL;
    ist.ts_scale = 1.0;
    ist.dec = choose_decoder(ic, st);
    ist.decoder_opts = filter_codec_opts(codec_opts, par->codec_id, false);
    ist.filter_in_rescale_delta_last = AV_NOPTS_VALUE;

    ist.dec_ctx = av::avcodec_alloc_context3(ist.dec);
    if (!ist.dec_ctx) throw EAVError("Error allocating the decoder context.");
    if (!set_decoder_context(&ist, ist.dec_ctx)) throw EAVError("Error initializing the decoder context.");

    switch (par->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        if (!ist.dec) ist.dec = av::avcodec_find_decoder(par->codec_id);
        ist.resample_height = ist.dec_ctx->height;
        ist.resample_width = ist.dec_ctx->width;
        ist.resample_pix_fmt = ist.dec_ctx->pix_fmt;
        ist.top_field_first = -1;
        break;
      case AVMEDIA_TYPE_AUDIO:
        guess_input_channel_layout(&ist);
        ist.resample_sample_fmt = DecodedSampleFormat(ist.dec, ist.dec_ctx->sample_fmt);
        ist.resample_sample_rate = ist.dec_ctx->sample_rate;
        ist.resample_channels = ist.dec_ctx->ch_layout.nb_channels;
        ist.resample_channel_layout =
            ist.dec_ctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? ist.dec_ctx->ch_layout.u.mask : 0;
        break;
      case AVMEDIA_TYPE_DATA:
      case AVMEDIA_TYPE_SUBTITLE:
        ist.dec = sub_name.empty() ? nullptr : av::avcodec_find_decoder_by_name(sub_name.c_str());
        // A decoder opens only on a context made for its own codec: the named
        // one serves streams of that codec, the others keep their own.
        if (ist.dec && ist.dec->id != par->codec_id) ist.dec = nullptr;
        if (!ist.dec) ist.dec = av::avcodec_find_decoder(par->codec_id);
        break;
      default:
        break;
    }
  }
}

bool TAVTranscoder::set_decoder_context(PInputStream ist, AVCodecContext* ctx) {
  if (av::avcodec_parameters_to_context(ctx, ist->st->codecpar) < 0) return false;
  // Without it decoders hand back frames (subtitles above all) without times.
  ctx->pkt_timebase = ist->st->time_base;
  const AVRational rate = ist->st->avg_frame_rate;
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO && rate.num && rate.den) ctx->framerate = rate;
  return true;
}

void TAVTranscoder::follow_stream_codec(PInputStream ist) {
  // A demuxer may tell a stream's codec only from its packets, and a stream
  // the prober saw none of keeps its first guess until they are read: MPEG
  // audio listed as MP3 turns out MP2, AC-3 turns out E-AC-3. Its decoder is
  // then the one of the codec its packets carry.
  const AVCodecParameters* par = ist->st->codecpar;
  const bool picture_or_sound = par->codec_type == AVMEDIA_TYPE_AUDIO || par->codec_type == AVMEDIA_TYPE_VIDEO;
  if (!ist->dec || ist->dec->id == par->codec_id || !picture_or_sound) return;
  const AVCodec* dec = av::avcodec_find_decoder(par->codec_id);
  if (!dec || dec->type != ist->dec_ctx->codec_type) return;
  AVCodecContext* ctx = av::avcodec_alloc_context3(dec);
  if (!ctx || !set_decoder_context(ist, ctx)) {
    av::avcodec_free_context(&ctx);
    return;
  }
  ist->dec = dec;
  // What was learnt of the stream before (its rate and frame size from its
  // first frame) still holds. The format its frames were expected in stays
  // as the graphs were built for it: a first frame in another one rebuilds
  // them, as any change of format does.
  AVCodecContext* old = ist->dec_ctx;
  if (ctx->sample_rate <= 0) ctx->sample_rate = old->sample_rate;
  if (ctx->frame_size <= 0) ctx->frame_size = old->frame_size;
  if (!ctx->framerate.num) ctx->framerate = old->framerate;
  if (ctx->ch_layout.nb_channels <= 0) av::av_channel_layout_copy(&ctx->ch_layout, &old->ch_layout);
  av::avcodec_free_context(&ist->dec_ctx);
  ist->dec_ctx = ctx;
}
