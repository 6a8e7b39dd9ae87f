// Opening output files: the muxer context, streams for the pending outputs of
// complex graphs, stream selection (automatic or through the stream maps),
// metadata, the output folder and file, and the muxer options. Each output
// stream gets its record, encoder choice, encoder options and bitstream
// filter chain here.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include <sys/stat.h>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/StringList.h"
#include "media/errors.h"
#include "media/named_file.h"
#include "media/pipe_io.h"

namespace {
// Creates the folder of a local output file with its missing parents and
// answers the folders it made, deepest first. Names that FFmpeg opens through
// a protocol other than "file" (network addresses, the system's own schemes)
// get no folder. Failures show at the open.
std::vector<std::string> CreateOutputFolder(const std::string& filename) {
  const std::string path = LocalFilePath(filename);
  if (path.empty()) return {};
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (dir.rfind("stream", 0) == 0) return {};
  std::error_code ec;
  std::vector<std::string> missing;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    // "new/../old" is missing while "new" is, but "old" is not ours to
    // remove later: only what is missing under its normal name is made here.
    if (!std::filesystem::exists(p.lexically_normal(), ec)) missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return {};
  return missing;
}

int CodecChannels(const AVCodecParameters* par) { return par->ch_layout.nb_channels; }

// How this FFmpeg's QuickTime-family muxers treat a stream marked as a cover
// picture: mp4, ipod and f4v store it as the file's cover art when it is a
// JPEG, PNG or BMP picture and refuse any other codec; mov and 3gp drop it,
// psp refuses it and ismv writes it as an unreadable track. Other muxers
// store covers as they can (mp3, flac) or write the picture as a video track.
enum class CoverStore { AsMuxerWill, ImageOnly, Nowhere };

CoverStore CoverStoreOf(const AVOutputFormat* ofmt) {
  for (const char* name : {"mp4", "ipod", "f4v"})
    if (std::strcmp(ofmt->name, name) == 0) return CoverStore::ImageOnly;
  for (const char* name : {"mov", "3gp", "3g2", "psp", "ismv"})
    if (std::strcmp(ofmt->name, name) == 0) return CoverStore::Nowhere;
  return CoverStore::AsMuxerWill;
}

bool IsCoverImage(AVCodecID id) { return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_PNG || id == AV_CODEC_ID_BMP; }

bool IsCover(const AVStream* st) { return st->disposition & AV_DISPOSITION_ATTACHED_PIC; }

// FFmpeg's protocols that read or write further URLs named inside their own
// (md5 writes its sum into the URL it names, tee writes to each of its list).
bool IsWrappingProtocol(const std::string& proto) {
  static const char* const kWrapping[] = {"async", "bluray", "cache", "concat",  "concatf",
                                          "crypto", "hls",   "md5",   "subfile", "tee"};
  for (const char* name : kWrapping)
    if (proto == name) return true;
  return false;
}

// The URL a wrapping scheme opens: after "crypto+" in the nested form,
// otherwise after the first colon (past "subfile,,start,...," options too).
std::string WrappedUrl(const std::string& url) {
  const size_t scheme_len = url.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  const size_t plus = url.find('+');
  if (plus != std::string::npos && plus < scheme_len) return url.substr(plus + 1);
  const size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : url.substr(colon + 1);
}

// Every local file a name may read or write. A wrapping scheme is looked
// through; as its syntax may hide a name from that look (lists, playlists,
// separators inside names), every piece of its text between separators
// counts as a file it may read as well.
void CollectLocalFiles(const std::string& url, std::vector<std::string>& files) {
  const std::string path = LocalFilePath(url);
  if (!path.empty()) {
    files.push_back(path);
    return;
  }
  std::string inner;
  if (const TAVUrlScheme* own = FindOwnUrlScheme(url)) {
    inner = url.substr(own->name.size() + 1);
  } else {
    const char* proto = av::avio_find_protocol_name(url.c_str());
    if (!proto || !IsWrappingProtocol(proto)) return;
    inner = WrappedUrl(url);
  }
  if (inner.empty()) return;
  // Each part of a list ("concat:a|b"), then every piece between separators.
  std::vector<std::string> pieces;
  for (const char* separators : {"|", "|,:+\n"}) {
    size_t start = 0;
    while (start <= inner.size()) {
      size_t end = inner.find_first_of(separators, start);
      if (end == std::string::npos) end = inner.size();
      if (end > start) pieces.push_back(inner.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& piece : pieces) CollectLocalFiles(piece, files);
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// Only regular files: writing to a device or a named pipe destroys nothing.
std::vector<FileId> ExistingFiles(const std::string& url) {
  std::vector<std::string> paths;
  CollectLocalFiles(url, paths);
  std::vector<FileId> ids;
  struct stat st;
  for (const std::string& p : paths)
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ids.push_back({st.st_dev, st.st_ino});
  return ids;
}
}  // namespace

// Files are told apart by device and inode, whatever path or link reaches them.
// A path through a folder the conversion creates ("new/../a.mp4") resolves only
// once the folder exists, so open_output_file checks again just before opening
// (which truncates the file); so does every further file a muxer opens.
void TAVTranscoder::check_outputs_spare_inputs() {
  input_file_ids.clear();
  for (const std::string& in : conv.InputFiles().Lines())
    for (const FileId& i : ExistingFiles(in))
      input_file_ids.push_back({static_cast<uint64_t>(i.dev), static_cast<uint64_t>(i.ino), in});
  for (const std::string& out : conv.OutputFiles().Lines()) check_output_spares_inputs(out);
}

void TAVTranscoder::check_output_spares_inputs(const std::string& output, const std::string& written) {
  const std::string refusal = refusal_to_write(output, written.empty() ? output : written);
  if (!refusal.empty()) throw EAVError(refusal);
}

std::string TAVTranscoder::refusal_to_write(const std::string& output, const std::string& url) const {
  for (const FileId& o : ExistingFiles(url))
    for (const InputFileId& i : input_file_ids)
      if (i.dev == static_cast<uint64_t>(o.dev) && i.ino == static_cast<uint64_t>(o.ino))
        return url == output
                   ? Format("Output file %s is the same file as input file %s", output.c_str(), i.input.c_str())
                   : Format("Output file %s would write %s, which is the same file as input file %s", output.c_str(),
                            url.c_str(), i.input.c_str());
  return {};
}

void TAVTranscoder::raise_muxer_failure(const TOutputFile& of, const std::string& failure) {
  check_muxer_refusal(of);
  throw EAVError(failure);
}

void TAVTranscoder::check_muxer_refusal(const TOutputFile& of) {
  if (of.WasRefusedWrite()) throw EAVError(of.RefusedWrite());
}

namespace {
// The files an opening for writing stands for: the one named, and for a
// "<name>.tmp" also <name>, which playlist and manifest muxers (HLS, DASH)
// rename their finished text to.
std::vector<std::string> WrittenNames(const std::string& url) {
  static const std::string tmp = ".tmp";
  std::vector<std::string> names{url};
  if (url.size() > tmp.size() && url.compare(url.size() - tmp.size(), tmp.size(), tmp) == 0)
    names.push_back(url.substr(0, url.size() - tmp.size()));
  return names;
}

// The opening of every file a muxer writes, installed as the context's
// io_open (nested muxers of segments and playlists share it): a file that is
// one of the inputs is refused before it is created or truncated, a local
// file it creates is noted for the clean-up, and the opening itself is
// FFmpeg's own.
int OpenSparingInputs(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* of = static_cast<TOutputFile*>(s->opaque);
  std::vector<std::string> created;  // local files this opening brings into being
  if (flags & AVIO_FLAG_WRITE) {
    try {
      for (const std::string& name : WrittenNames(url)) {
        const std::string refusal = of->owner->refusal_to_write(of->ctx->url, name);
        if (!refusal.empty()) {
          // Shown in the log when it happens; the failure itself carries it,
          // so it is not made the last error line as well.
          of->SetRefusedWrite(refusal);
          av::av_log(nullptr, AV_LOG_WARNING, "%s\n", refusal.c_str());
          return AVERROR(EPERM);
        }
        const std::string local = LocalFilePath(name);
        std::error_code ec;
        if (!local.empty() && !std::filesystem::exists(std::filesystem::symlink_status(local, ec)))
          created.push_back(local);
      }
    } catch (...) {
      return AVERROR(ENOMEM);  // nothing may cross back into FFmpeg
    }
  }
  const int ret = of->default_io_open ? of->default_io_open(s, pb, url, flags, options)
                                      : av::avio_open2(pb, url, flags, &s->interrupt_callback, options);
  try {
    if (ret >= 0)
      for (const std::string& path : created) of->NoteCreated(path);
  } catch (...) {
    // Only the clean-up of a failed conversion misses it.
  }
  return ret;
}
}  // namespace

namespace {
// The encoder the options name for an output stream of a kind; "copy" for a
// stream copy, empty for the container's default.
std::string OutputCodecName(const TAVConvertOptions& o, AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return o.VideoOptions().VideoStreamCopy() ? "copy" : o.VideoOptions().VideoCodecName();
    case AVMEDIA_TYPE_AUDIO:
      return o.AudioOptions().AudioStreamCopy() ? "copy" : o.AudioOptions().AudioCodecName();
    case AVMEDIA_TYPE_SUBTITLE:
      return o.SubtitleOptions().SubtitleCodecName();
    default:
      return "";
  }
}
}  // namespace

void SetChannelLayout(AVChannelLayout& layout, uint64_t mask, int channels) {
  av::av_channel_layout_uninit(&layout);
  if (!mask) {
    av::av_channel_layout_default(&layout, channels);
    return;
  }
  layout.order = AV_CHANNEL_ORDER_NATIVE;
  layout.nb_channels = __builtin_popcountll(mask);
  layout.u.mask = mask;
}

namespace {
// Whether a copy of the stream can be written as the header describes it: a
// muxer needs a sound's rate and channels, a picture's size.
bool CopyDescribed(const AVCodecParameters* par) {
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) return par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) return par->width > 0 && par->height > 0;
  return true;
}
}  // namespace

bool TAVTranscoder::left_out_as_late(size_t index, AVMediaType type) {
  PInputStream ist = input_streams[index].get();
  const bool copied = SameText(OutputCodecName(options(), type), "copy");
  if (copied ? CopyDescribed(ist->st->codecpar) : input_format_known(ist)) return false;
  // A file is looked through however late the stream comes, a live input
  // for the span the other streams may run without it.
  learn_input_format(ist);
  if (input_format_known(ist)) return false;
  // A late stream with no frame in all that could be read: the output goes
  // on without it. Where what may be read ahead of a live input held no
  // more, that bound is named where the stream's graph needs its format; a
  // stream the prober saw packets of that give no frame (pictures cut after
  // their last key frame) fails the conversion naming it, as the ffmpeg
  // command fails.
  if (ist->read_ahead_end == ReadAheadEnd::Memory) return false;
  if (ist->probed && ist->read_ahead_end != ReadAheadEnd::Span) return false;
  // A stream that holds nothing from the start point on (a start past its
  // end) is no fault of the file; one whose packets give no frame is, and
  // so is one that carries no packet in the whole file (a track listed that
  // never carries one), with a start or without: one the prober saw nothing
  // of is looked for from the file's start.
  PInputFile f = input_files[static_cast<size_t>(ist->file_index)].get();
  const bool started = f->lead_in;
  const bool never = started && !ist->probed && !ist->packet_past_start && can_scout(f) &&
                     late_picture_beginnings(ist->file_index, {ist->st->index})[0] == AV_NOPTS_VALUE;
  const bool fault = !started || never || ist->packet_past_start || ist->read_ahead_end == ReadAheadEnd::Span;
  left_out_reason =
      fault ? unknown_format_reason(ist)
            : Format("Input stream #%d:%d holds nothing from the start point on", ist->file_index, ist->st->index);
  const std::string reason = left_out_reason + ": the output goes on without it";
  av::av_log(nullptr, AV_LOG_WARNING, "%s\n", reason.c_str());
  ++streams_left_out;
  if (fault) conv.NoteStreamLeftOut(reason, StreamCarrying(*ist));
  return true;
}

int TAVTranscoder::automatic_choice(const std::vector<AutomaticCandidate>& candidates) {
  // Far more than any picture's area or channel count: a stream seen carrying
  // packets, then one marked as the default of its kind.
  constexpr int64_t kCarriesPackets = 100000000;
  constexpr int64_t kDefault = 5000000;
  // A stream the prober could not measure and saw no packet of may begin
  // after what it read (pictures that start seconds after the sound, or a
  // file cut between key frames): it is ranked as what it scores once a
  // packet of it comes within what may be read ahead, and looked for only
  // where that would win. Reading ahead for a stream that never comes (a
  // programme listing a track that is off the air) holds the whole
  // conversion back.
  struct Rank {
    int64_t score;
    bool unsure;
  };
  std::vector<Rank> ranks;
  for (const AutomaticCandidate& c : candidates) {
    const InputStream& ist = *input_streams[c.index];
    const bool unsure = c.fixed_score < 0 && c.measure <= 0 && !ist.probed;
    if (c.fixed_score >= 0)
      ranks.push_back({c.fixed_score, false});
    else
      ranks.push_back({c.measure + (ist.probed || unsure ? kCarriesPackets : 0) +
                           (ist.st->disposition & AV_DISPOSITION_DEFAULT ? kDefault : 0),
                       unsure});
  }
  // The sure score of a candidate; 0 for one still unsure.
  const auto sure = [&ranks](size_t j) { return ranks[j].unsure ? 0 : ranks[j].score; };
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (!ranks[i].unsure) continue;
    bool could_win = true;
    for (size_t j = 0; j < ranks.size() && could_win; ++j)
      could_win = j == i || (j < i ? sure(j) < ranks[i].score : sure(j) <= ranks[i].score);
    size_t index = 0;
    if (!could_win || !next_read_ahead_packet(input_streams[candidates[i].index].get(), index)) ranks[i].score = 0;
    ranks[i].unsure = false;
  }
  int64_t best = 0;
  int chosen = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (ranks[i].score > best) {
      best = ranks[i].score;
      chosen = static_cast<int>(candidates[i].index);
    }
  }
  return chosen;
}

void TAVTranscoder::open_output_file(int index) {
  TAVConvertOptions& o = options();
  bool video_disable = o.VideoOptions().VideoDisable();
  bool audio_disable = o.AudioOptions().AudioDisable();
  bool subtitle_disable = o.SubtitleOptions().SubtitleDisable();
  bool data_disable = o.DataOptions().DataDisable();
  InitOutputParams();

  const std::string filename = conv.OutputFiles()[index];
  auto owned = std::make_unique<TOutputFile>();
  TOutputFile& of = *owned;
  output_files.push_back(std::move(owned));
  of.ost_index = static_cast<int>(output_streams.size());
  of.recording_time = o.RecordingTime() == 0 ? INT64_MAX : o.RecordingTime();
  of.start_time = 0;
  of.limit_filesize = o.LimitFileSize();
  av::av_dict_copy(&of.opts, format_opts, 0);

  const std::string fmt = o.OutputFormat();
  av::avformat_alloc_output_context2(&of.ctx, nullptr, Trim(fmt).empty() ? nullptr : fmt.c_str(),
                                     filename.c_str());
  if (!of.ctx) throw EAVError(Format("Unable to find a suitable output format for %s", filename.c_str()));
  AVFormatContext* oc = of.ctx;
  file_oformat = oc->oformat;
  of.owner = this;
  of.default_io_open = oc->io_open;
  oc->opaque = &of;
  oc->io_open = OpenSparingInputs;

  for (auto& fg : filtergraphs) {
    for (auto& ofilter : fg->outputs) {
      if (!ofilter->out_tmp || ofilter->out_tmp->name) continue;
      AVMediaType type = av::avfilter_pad_get_type(ofilter->out_tmp->filter_ctx->output_pads,
                                                   ofilter->out_tmp->pad_idx);
      if (type == AVMEDIA_TYPE_VIDEO) video_disable = true;
      if (type == AVMEDIA_TYPE_AUDIO) audio_disable = true;
      if (type == AVMEDIA_TYPE_SUBTITLE) subtitle_disable = true;
      init_output_filter(ofilter.get(), oc);
    }
  }

  if (o.StreamMaps().Count() == 0) {
    if (!video_disable &&
        av::av_guess_codec(oc->oformat, nullptr, filename.c_str(), nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
      const int apic = static_cast<int>(MAKEFOURCC('A', 'P', 'I', 'C'));
      int qcr = av::avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
      std::vector<AutomaticCandidate> candidates;
      for (size_t i = 0; i < input_streams.size(); ++i) {
        AVStream* st = input_streams[i]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const bool attached = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
        if (qcr == apic && !attached) continue;
        candidates.push_back({i, static_cast<int64_t>(st->codecpar->width) * st->codecpar->height,
                              qcr != apic && attached ? 1 : -1});
      }
      int idx = automatic_choice(candidates);
      // A cover picture is no video: a container without covers leaves it out.
      if (idx >= 0 && IsCover(input_streams[static_cast<size_t>(idx)]->st) &&
          CoverStoreOf(oc->oformat) == CoverStore::Nowhere) {
        av::av_log(nullptr, AV_LOG_WARNING,
                   "Cover picture of input stream #%d left out: the %s format stores no cover\n", idx,
                   oc->oformat->name);
        idx = -1;
      }
      if (idx >= 0 && !left_out_as_late(static_cast<size_t>(idx), AVMEDIA_TYPE_VIDEO)) new_video_stream(oc, idx);
    }
    if (!audio_disable &&
        av::av_guess_codec(oc->oformat, nullptr, filename.c_str(), nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
      std::vector<AutomaticCandidate> candidates;
      for (size_t i = 0; i < input_streams.size(); ++i) {
        AVCodecParameters* par = input_streams[i]->st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) candidates.push_back({i, CodecChannels(par)});
      }
      const int idx = automatic_choice(candidates);
      if (idx >= 0 && !left_out_as_late(static_cast<size_t>(idx), AVMEDIA_TYPE_AUDIO)) new_audio_stream(oc, idx);
    }
    const std::string& sub_name = o.SubtitleOptions().SubtitleCodecName();
    if (!subtitle_disable && (av::avcodec_find_encoder(oc->oformat->subtitle_codec) || !sub_name.empty())) {
      const int sub_props = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      for (size_t i = 0; i < input_streams.size(); ++i) {
        AVCodecParameters* par = input_streams[i]->st->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        const AVCodecDescriptor* in_desc = av::avcodec_descriptor_get(par->codec_id);
        const AVCodec* out_enc = av::avcodec_find_encoder(oc->oformat->subtitle_codec);
        const AVCodecDescriptor* out_desc = out_enc ? av::avcodec_descriptor_get(out_enc->id) : nullptr;
        int in_props = in_desc ? in_desc->props & sub_props : 0;
        int out_props = out_desc ? out_desc->props & sub_props : 0;
        if (!sub_name.empty() || (in_props & out_props) ||
            (in_desc && out_desc && (!in_desc->props || !out_desc->props))) {
          new_subtitle_stream(oc, static_cast<int>(i));
          break;
        }
      }
    }
  } else {
    for (const AVStreamMap& map : stream_maps) {
      int src = input_files[static_cast<size_t>(map.file_index)]->ist_index + map.stream_index;
      POutputStream ost = nullptr;
      switch (input_streams[static_cast<size_t>(src)]->st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          if (!video_disable && !left_out_as_late(static_cast<size_t>(src), AVMEDIA_TYPE_VIDEO))
            ost = new_video_stream(oc, src);
          break;
        case AVMEDIA_TYPE_AUDIO:
          if (!audio_disable && !left_out_as_late(static_cast<size_t>(src), AVMEDIA_TYPE_AUDIO))
            ost = new_audio_stream(oc, src);
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          if (!subtitle_disable) ost = new_subtitle_stream(oc, src);
          break;
        case AVMEDIA_TYPE_DATA:
          if (!data_disable) ost = new_data_stream(oc, src);
          break;
        case AVMEDIA_TYPE_ATTACHMENT:
          ost = new_attachment_stream(oc, src);
          break;
        default:
          ost = new_unknown_stream(oc, src);
          break;
      }
      if (ost) {
        int sync = input_files[static_cast<size_t>(map.sync_file_index)]->ist_index + map.sync_stream_index;
        ost->sync_ist = input_streams[static_cast<size_t>(sync)].get();
      }
    }
  }

  // The source's chapters and tags come first; the MetaData lines then add
  // to them or replace them.
  copy_chapters(of);
  copy_metadata(of);

  std::string name, value;
  for (const std::string& line : o.MetaData().Lines()) {
    auto eq = line.find('=');
    name = eq == std::string::npos ? std::string() : line.substr(0, eq);
    value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    av::av_dict_set(&oc->metadata, name.c_str(), value.c_str(), 0);
  }

  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av::av_filename_number_test(oc->url))
    throw EAVError("unexpected error");

  const bool nofile = oc->oformat->flags & AVFMT_NOFILE;
  if (!nofile) of.created_folders = CreateOutputFolder(filename);
  check_output_spares_inputs(filename);
  if (!nofile) {
    int err;
    // A pipe waits for its reader, but not past a Stop.
    const AVIOInterruptCB stop_wait{stop_interrupt_cb, this};
    if (const TAVUrlScheme* scheme = FindOwnIO(filename)) {
      err = scheme->open(filename, true, &oc->pb, &stop_wait);
      if (err >= 0) of.own_scheme = scheme;
    } else {
      err = OpenSparingInputs(oc, &oc->pb, filename.c_str(), AVIO_FLAG_WRITE, nullptr);
    }
    if (err < 0)
      raise_muxer_failure(of, Format("Could not write to file %s: %s", filename.c_str(), AVErrorText(err).c_str()));
  }

  float preload = o.MuxerOptions().MuxPreload();
  if (preload != 0)
    av::av_dict_set_int(&of.opts, "preload", static_cast<int64_t>(std::nearbyint(preload * 1000000.0)), 0);
  oc->max_delay = 700000;

  uninit_opts();
  init_opts();
}

void TAVTranscoder::copy_chapters(TOutputFile& of) {
  const InputFile* source = nullptr;
  for (const auto& f : input_files) {
    if (f->ctx->nb_chapters) {
      source = f.get();
      break;
    }
  }
  if (!source) return;
  AVFormatContext* is = source->ctx;
  AVFormatContext* os = of.ctx;
  // Room for every chapter at once: the output context frees the array and
  // each chapter with its tags.
  auto* grown = static_cast<AVChapter**>(
      av::av_realloc_array(os->chapters, os->nb_chapters + is->nb_chapters, sizeof(AVChapter*)));
  if (!grown) throw EAVError("Could not alloc chapters");
  os->chapters = grown;
  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in = is->chapters[i];
    // The output's time zero is the input's start point (the start time and
    // the input's own first time stamp), and it lasts the recording time.
    const int64_t offset = av::av_rescale_q(of.start_time - source->ts_offset, AV_TIME_BASE_Q, in->time_base);
    const int64_t span = of.recording_time == INT64_MAX
                             ? INT64_MAX
                             : av::av_rescale_q(of.recording_time, AV_TIME_BASE_Q, in->time_base);
    if (in->end < offset) continue;
    if (span != INT64_MAX && in->start > span + offset) break;
    auto* out = static_cast<AVChapter*>(av::av_mallocz(sizeof(AVChapter)));
    if (!out) throw EAVError("Could not alloc chapters");
    out->id = in->id;
    out->time_base = in->time_base;
    out->start = std::max<int64_t>(0, in->start - offset);
    out->end = std::min(span, in->end - offset);
    av::av_dict_copy(&out->metadata, in->metadata, 0);
    os->chapters[os->nb_chapters++] = out;
  }
}

namespace {
bool IsFormat(const AVFormatContext* oc, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (std::strcmp(oc->oformat->name, name) == 0) return true;
  return false;
}

// Whether the options ask a QuickTime-family muxer for fragments, which
// write their index, and the chapters with it, at the header.
bool AsksFragments(const TOutputFile& of) {
  for (const char* key : {"frag_duration", "frag_size", "min_frag_duration"})
    if (av::av_dict_get(of.opts, key, nullptr, 0)) return true;
  const AVDictionaryEntry* e = av::av_dict_get(of.opts, "movflags", nullptr, 0);
  if (!e) return false;
  const AVOption* opt = av::av_opt_find(of.ctx->priv_data, "movflags", nullptr, 0, 0);
  int asked = 0, fragments = 0;
  // An option the muxer cannot read is refused with the header.
  if (!opt || av::av_opt_eval_flags(of.ctx->priv_data, opt, e->value, &asked) < 0) return true;
  av::av_opt_eval_flags(of.ctx->priv_data, opt, "frag_keyframe+empty_moov+frag_custom+frag_every_frame+isml+dash+cmaf",
                        &fragments);
  return (asked & fragments) != 0;
}
}  // namespace

void TAVTranscoder::hold_chapters(TOutputFile& of) {
  AVFormatContext* oc = of.ctx;
  if (!oc->nb_chapters || !oc->pb || !(oc->pb->seekable & AVIO_SEEKABLE_NORMAL)) return;
  // Matroska finds chapters written at the end through the index at its
  // front, which only an output that can go back to it gets (a pipe keeps
  // them in the header). QuickTime files take them into the index written
  // at the end, unless that index is written in fragments.
  if (!IsFormat(oc, {"matroska", "webm"}) && (!IsFormat(oc, {"mp4", "mov", "ipod"}) || AsksFragments(of))) return;
  of.held_chapters = oc->nb_chapters;
  oc->nb_chapters = 0;
}

int64_t TAVTranscoder::media_end(const TOutputFile& of) const {
  int64_t end = AV_NOPTS_VALUE;
  for (const auto& ost : output_streams) {
    if (output_files[static_cast<size_t>(ost->file_index)].get() != &of || ost->media_end == AV_NOPTS_VALUE) continue;
    end = std::max(end, av::av_rescale_q(ost->media_end, ost->st->time_base, AV_TIME_BASE_Q));
  }
  return end;
}

void TAVTranscoder::finish_chapters(TOutputFile& of, bool ended_early) {
  AVFormatContext* oc = of.ctx;
  if (of.held_chapters) oc->nb_chapters = of.held_chapters;
  of.held_chapters = 0;
  const int64_t end = media_end(of);
  if (!ended_early || end == AV_NOPTS_VALUE) return;
  unsigned kept = 0;
  for (unsigned i = 0; i < oc->nb_chapters; ++i) {
    AVChapter* ch = oc->chapters[i];
    const int64_t ch_end = av::av_rescale_q(end, AV_TIME_BASE_Q, ch->time_base);
    if (ch->start >= ch_end) {
      av::av_dict_free(&ch->metadata);
      av::av_freep(&oc->chapters[i]);
      continue;
    }
    ch->end = std::min(ch->end, ch_end);
    oc->chapters[kept++] = ch;
  }
  oc->nb_chapters = kept;
}

void TAVTranscoder::copy_metadata(TOutputFile& of) {
  AVFormatContext* oc = of.ctx;
  if (!input_files.empty()) {
    av::av_dict_copy(&oc->metadata, input_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    // Tags that describe the source file rather than its content.
    if (of.recording_time != INT64_MAX) av::av_dict_set(&oc->metadata, "duration", nullptr, 0);
    for (const char* key : {"creation_time", "company_name", "product_name", "product_version"})
      av::av_dict_set(&oc->metadata, key, nullptr, 0);
  }
  for (size_t i = static_cast<size_t>(of.ost_index); i < output_streams.size(); ++i) {
    OutputStream& ost = *output_streams[i];
    if (ost.source_index < 0) continue;
    const AVStream* src = input_streams[static_cast<size_t>(ost.source_index)]->st;
    // Attachments need theirs: muxers refuse one without its file name.
    av::av_dict_copy(&ost.st->metadata, src->metadata, AV_DICT_DONT_OVERWRITE);
    // An encoded stream gets its new encoder's name when it is prepared.
    if (!ost.stream_copy) av::av_dict_set(&ost.st->metadata, "encoder", nullptr, 0);
  }
}

const AVCodec* TAVTranscoder::find_codec_or_die(const std::string& name, AVMediaType type, bool encoder) {
  const AVCodec* codec = encoder ? av::avcodec_find_encoder_by_name(name.c_str())
                                 : av::avcodec_find_decoder_by_name(name.c_str());
  if (!codec) throw EAVError("Unknown Codec Name " + name);
  if (codec->type != type) throw EAVError("Invalid codec type");
  return codec;
}

void TAVTranscoder::choose_encoder(AVFormatContext* s, POutputStream ost, const std::string& codec_name) {
  AVCodecParameters* par = ost->st->codecpar;
  if (codec_name.empty()) {
    par->codec_id = av::av_guess_codec(s->oformat, nullptr, s->url, nullptr, par->codec_type);
    ost->enc = av::avcodec_find_encoder(par->codec_id);
  } else if (SameText(codec_name, "copy")) {
    ost->stream_copy = 1;
  } else {
    ost->enc = find_codec_or_die(codec_name, par->codec_type, true);
    par->codec_id = ost->enc->id;
  }
}

void TAVTranscoder::choose_cover_encoder(AVFormatContext* s, POutputStream ost, int source_index) {
  AVCodecParameters* par = ost->st->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_VIDEO || ost->stream_copy || source_index < 0) return;
  const AVStream* src = input_streams[static_cast<size_t>(source_index)]->st;
  if (!IsCover(src) || CoverStoreOf(s->oformat) == CoverStore::AsMuxerWill) return;
  if (ost->enc && IsCoverImage(ost->enc->id)) return;
  // Lossless sources stay lossless; photographs stay JPEG.
  const AVCodecID id = src->codecpar->codec_id == AV_CODEC_ID_PNG || src->codecpar->codec_id == AV_CODEC_ID_BMP
                           ? AV_CODEC_ID_PNG
                           : AV_CODEC_ID_MJPEG;
  const AVCodec* enc = av::avcodec_find_encoder(id);
  if (!enc) return;
  // A mapped cover reaches a container without covers too; its muxer drops it.
  av::av_log(nullptr, AV_LOG_INFO, "Cover picture of input stream #%d encoded as %s: the %s format %s\n",
             source_index, enc->name, s->oformat->name,
             CoverStoreOf(s->oformat) == CoverStore::Nowhere ? "stores no cover and leaves it out"
                                                             : "keeps covers only as pictures");
  ost->enc = enc;
  par->codec_id = id;
  ost->cover_image = true;
}

POutputStream TAVTranscoder::new_output_stream(AVFormatContext* oc, AVMediaType type, int source_index) {
  AVStream* st = av::avformat_new_stream(oc, nullptr);
  if (!st) throw EAVError("Could not alloc stream.");
  auto owned = std::make_unique<OutputStream>();
  POutputStream ost = owned.get();
  output_streams.push_back(std::move(owned));
  ost->file_index = static_cast<int>(output_files.size()) - 1;
  ost->index = static_cast<int>(oc->nb_streams) - 1;
  ost->st = st;
  st->codecpar->codec_type = type;

  const TAVConvertOptions& o = options();
  const std::string bsfs = type == AVMEDIA_TYPE_VIDEO   ? o.FilterOptions().VideoBitstreamFilters()
                           : type == AVMEDIA_TYPE_AUDIO ? o.FilterOptions().AudioBitstreamFilters()
                                                        : "";
  choose_encoder(oc, ost, OutputCodecName(o, type));
  choose_cover_encoder(oc, ost, source_index);

  ost->enc_ctx = av::avcodec_alloc_context3(ost->enc);
  if (!ost->enc_ctx) throw EAVError("Error allocating the encoding context.\\n");
  ost->enc_ctx->codec_type = type;
  ost->max_frames = INT64_MAX;
  ost->encoder_opts = filter_codec_opts(codec_opts, ost->enc ? ost->enc->id : AV_CODEC_ID_NONE, true);

  if (!bsfs.empty()) {
    TStringList names;
    names.Delimiter = ',';
    names.QuoteChar = '"';
    names.SetDelimitedText(bsfs);
    for (const std::string& name : names.Lines()) {
      const AVBitStreamFilter* filter = av::av_bsf_get_by_name(name.c_str());
      if (!filter) throw EAVError("Unknown bitstream filter");
      AVBSFContext* bsf = nullptr;
      if (av::av_bsf_alloc(filter, &bsf) < 0) throw EAVError("Unknown bitstream filter");
      ost->bsf_ctx.push_back(bsf);
    }
  }

  if (oc->oformat->flags & AVFMT_GLOBALHEADER) ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  int64_t flags = 0;
  if (sws_opts && av::av_opt_get_int(sws_opts, "sws_flags", 0, &flags) >= 0) ost->sws_flags = flags;
  av::av_dict_copy(&ost->swr_opts, swr_opts, 0);
  if (ost->enc && av::av_get_exact_bits_per_sample(ost->enc->id) == 24)
    av::av_dict_set(&ost->swr_opts, "output_sample_bits", "24", 0);
  av::av_dict_copy(&ost->resample_opts, resample_opts, 0);

  ost->source_index = source_index;
  if (source_index >= 0) {
    PInputStream ist = input_streams[static_cast<size_t>(source_index)].get();
    ost->sync_ist = ist;
    ist->discard = 0;
    ist->st->discard = AVDISCARD_NONE;
  }
  ost->last_mux_dts = AV_NOPTS_VALUE;
  return ost;
}

POutputStream TAVTranscoder::new_video_stream(AVFormatContext* oc, int source_index) {
  POutputStream ost = new_output_stream(oc, AVMEDIA_TYPE_VIDEO, source_index);
  const TVideoOptions& v = options().VideoOptions();
  if (v.VideoStreamCopy()) return ost;
  AVCodecContext* enc = ost->enc_ctx;
  ost->frame_aspect_ratio = av::av_d2q(v.FrameAspectRatio(), 255);
  if (v.FrameRate().num() != 0) ost->frame_rate = AVRational{v.FrameRate().num(), v.FrameRate().den()};
  enc->width = _FrameWidth;
  enc->height = _FrameHeight;
  // The pixel format and the passes asked for the video encoder are not the
  // cover's: its picture takes what its image encoder writes, in one pass.
  enc->pix_fmt = ost->cover_image ? AV_PIX_FMT_NONE : static_cast<AVPixelFormat>(v.FramePixFormat());
  enc->bits_per_raw_sample = 0;
  ost->st->sample_aspect_ratio = enc->sample_aspect_ratio;
  if (v.IntraOnly()) enc->gop_size = 0;
  if (v.VideoQscale() != 0) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = static_cast<int>(FF_QP2LAMBDA * v.VideoQscale());
  } else if (ost->cover_image && ost->enc->id == AV_CODEC_ID_MJPEG) {
    // A sharp picture, whatever bit rate a video preset asks for.
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = 2 * FF_QP2LAMBDA;
  }
  enc->rc_override_count = 0;
  const int pass = ost->cover_image ? 0 : v.Pass();
  if (pass & 1) {
    enc->flags |= AV_CODEC_FLAG_PASS1;
    av::av_dict_set(&ost->encoder_opts, "flags", "+pass1", AV_DICT_APPEND);
  }
  if (pass & 2) {
    enc->flags |= AV_CODEC_FLAG_PASS2;
    av::av_dict_set(&ost->encoder_opts, "flags", "+pass2", AV_DICT_APPEND);
  }
  ost->avfilter = options().FilterOptions().VideoFilters().empty() ? "null" : options().FilterOptions().VideoFilters();
  return ost;
}

POutputStream TAVTranscoder::new_audio_stream(AVFormatContext* oc, int source_index) {
  POutputStream ost = new_output_stream(oc, AVMEDIA_TYPE_AUDIO, source_index);
  const TAudioOptions& a = options().AudioOptions();
  AVCodecContext* enc = ost->enc_ctx;
  enc->codec_type = AVMEDIA_TYPE_AUDIO;
  if (a.AudioCodecTag() != 0) {
    enc->codec_tag = static_cast<unsigned>(a.AudioCodecTag());
    ost->st->codecpar->codec_tag = static_cast<unsigned>(a.AudioCodecTag());
  }
  if (a.AudioStreamCopy()) return ost;
  if (a.AudioQScale() > -99999.0f) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = static_cast<int>(FF_QP2LAMBDA * a.AudioQScale());
  }
  if (_AudioChannels != 0) {
    av::av_channel_layout_uninit(&enc->ch_layout);
    av::av_channel_layout_default(&enc->ch_layout, _AudioChannels);
  }
  if (_AudioSampleFmt != -1) enc->sample_fmt = static_cast<AVSampleFormat>(_AudioSampleFmt);
  if (_AudioSampleRate != 0) enc->sample_rate = _AudioSampleRate;
  take_audio_format_options(ost);
  ost->avfilter = options().FilterOptions().AudioFilters().empty() ? "anull" : options().FilterOptions().AudioFilters();
  return ost;
}

void TAVTranscoder::take_audio_format_options(POutputStream ost) {
  AVCodecContext* enc = ost->enc_ctx;
  static const char* const kNames[] = {"ar", "ac", "channel_layout", "ch_layout"};
  // In the list's order, as the encoder would have read them.
  for (const AVDictionaryEntry* e = nullptr;
       (e = av::av_dict_get(ost->encoder_opts, "", e, AV_DICT_IGNORE_SUFFIX));) {
    if (std::none_of(std::begin(kNames), std::end(kNames), [e](const char* n) { return std::strcmp(n, e->key) == 0; }))
      continue;
    // FFmpeg logs why a value is refused (out of range, unreadable).
    if (av::av_opt_set(enc, e->key, e->value, 0) < 0)
      throw EAVError(Format("Error setting option %s to value %s.", e->key, e->value));
    ost->format_option_lines.push_back(std::string(e->key) + "=" + e->value);
  }
  if (ost->format_option_lines.empty()) return;
  // The two older channel options win over the layout, as when the encoder
  // opens: a mask gives its layout, a bare count the default one.
  int64_t mask = 0, channels = 0;
  av::av_opt_get_int(enc, "channel_layout", 0, &mask);
  av::av_opt_get_int(enc, "ac", 0, &channels);
  AVChannelLayout& layout = enc->ch_layout;
  const uint64_t umask = static_cast<uint64_t>(mask);
  if ((umask && (layout.order != AV_CHANNEL_ORDER_NATIVE || layout.u.mask != umask)) ||
      (!umask && channels > 0 && channels != layout.nb_channels))
    SetChannelLayout(layout, umask, static_cast<int>(channels));
  av::av_opt_set_int(enc, "channel_layout", 0, 0);
  av::av_opt_set_int(enc, "ac", 0, 0);
  for (const char* name : kNames) av::av_dict_set(&ost->encoder_opts, name, nullptr, 0);
}

POutputStream TAVTranscoder::new_subtitle_stream(AVFormatContext* oc, int source_index) {
  POutputStream ost = new_output_stream(oc, AVMEDIA_TYPE_SUBTITLE, source_index);
  ost->enc_ctx->codec_type = AVMEDIA_TYPE_SUBTITLE;
  return ost;
}

POutputStream TAVTranscoder::new_data_stream(AVFormatContext* oc, int source_index) {
  POutputStream ost = new_output_stream(oc, AVMEDIA_TYPE_DATA, source_index);
  ost->stream_copy = 1;
  return ost;
}

POutputStream TAVTranscoder::new_attachment_stream(AVFormatContext* oc, int source_index) {
  POutputStream ost = new_output_stream(oc, AVMEDIA_TYPE_ATTACHMENT, source_index);
  ost->stream_copy = 1;
  ost->finished = 1;
  return ost;
}

POutputStream TAVTranscoder::new_unknown_stream(AVFormatContext* oc, int source_index) {
  POutputStream ost = new_output_stream(oc, AVMEDIA_TYPE_UNKNOWN, source_index);
  if (!ost->stream_copy) throw EAVError("Unknown stream encoding not supported yet (only streamcopy)");
  return ost;
}
