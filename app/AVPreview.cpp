#include "app/AVPreview.h"

#include <malloc.h>

#include <QMetaObject>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app/qt_bitmap.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "media/host.h"
#include "media/key_frame_search.h"
#include "media/named_file.h"
#include "media/stream_end.h"

namespace {
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// Seconds to whole microseconds, cut toward zero and kept inside 64 bits.
int64_t TruncUs(double seconds) {
  double us = std::trunc(seconds * 1000000.0);
  if (std::isnan(us)) return 0;
  if (us >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (us <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

// A decoded picture the converter can take: a size and a known, supported
// pixel format.
bool Showable(const AVFrame* frame) {
  return frame->width > 0 && frame->height > 0 && frame->format != AV_PIX_FMT_NONE &&
         av::sws_isSupportedInput(static_cast<AVPixelFormat>(frame->format)) > 0;
}

// How far an index of decoding times runs ahead of the presentation times:
// it starts before the first frame is presented (by the reordering of
// B-frames), and each key frame starts that much after its index time.
// Seeks themselves take presentation times.
int64_t IndexLead(AVStream* st) {
  const AVIndexEntry* first = av::avformat_index_get_entry(st, 0);
  if (!first || st->start_time == AV_NOPTS_VALUE || first->timestamp >= st->start_time) return 0;
  return st->start_time - first->timestamp;
}

}  // namespace

TAVPreview::TAVPreview(QWidget* AOwner) : QWidget(AOwner) { LoadLibs(); }

TAVPreview::~TAVPreview() { CloseFile(); }

bool TAVPreview::OpenFile() {
  LoadLibs();
  FErrorMessage.clear();
  FHasPicture = false;
  const AVInputFormat* fmt = nullptr;
  AVDictionary* opts = nullptr;
  ReadFileAsNamed(FInputFile, &fmt, &opts);
  // Kept for a second opening that probes further.
  AVDictionary* named = nullptr;
  av::av_dict_copy(&named, opts, 0);
  struct FreeOpts {
    AVDictionary*& d;
    ~FreeOpts() { av::av_dict_free(&d); }
  } freeNamed{named};
  const int err = av::avformat_open_input(&ic, FInputFile.c_str(), fmt, &opts);
  av::av_dict_free(&opts);
  if (err != 0) {
    FErrorMessage = "The file cannot be opened";
    return false;
  }
  if (av::avformat_find_stream_info(ic, nullptr) < 0) {
    FErrorMessage = "The file's streams cannot be read";
    return false;
  }
  // As the conversion opens it: a program stream without pictures within
  // FFmpeg's probing is opened again and probed further.
  if (MayHoldLatePictures(ic)) {
    if (AVFormatContext* deeper = OpenForLatePictures(FInputFile, ic->iformat, named, ic->interrupt_callback, {})) {
      av::avformat_close_input(&ic);
      ic = deeper;
    }
  }
  FindMissingPresentationTimes(ic);
  videoStream = av::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  FDuration = static_cast<double>(ic->duration) / 1000000.0;
  FDurationKnown = ic->duration != AV_NOPTS_VALUE;
  if (videoStream < 0) {
    FErrorMessage = "The file has no picture";
    return false;
  }
  FHasPicture = true;
  FVideoPacketRead = false;
  AVStream* st = ic->streams[videoStream];
  if (!CheckPicture(st->codecpar)) return false;
  // A picture stream the prober saw no packet of may begin long after the
  // sound, or never: it is looked for while the other streams run a span,
  // as the conversion looks for it, and the file is not read to its end.
  FLookingForPicture = !(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS);
  FRateGuessed = FLookingForPicture;
  FRuns = TStreamRuns();
  if (!FLookingForPicture) ReadOnlyThePicture();
  if (!OpenDecoder(st)) return false;
  FInputEnded = false;
  FLastFrameTime = AV_NOPTS_VALUE;
  FIndexLead = IndexLead(st);
  FTurn = StreamPictureTurn(st);
  FStartTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  // Where the file ends, as the conversion takes it: pictures the prober did
  // not reach may run past the other streams' end (pictures after the sound
  // has ended), and a file that tells no length ends where its tail does.
  // The slider spans them.
  const int64_t end = FileEnd(ic, FInputFile);
  if (end != AV_NOPTS_VALUE) {
    FDuration = std::max(FDurationKnown ? FDuration : 0.0, static_cast<double>(end - FStartTime) / 1000000.0);
    FDurationKnown = true;
  }
  FRaw = TimedOnlyFromStart(ic);
  FRawKeys.clear();
  FRawKeySought = nullptr;
  FRawShift = 0;
  if (FRaw) {
    // A raw stream's header tells no length, or one estimated from a bit
    // rate: its pictures are counted.
    CountRawKeys();
    if (FRawEnd > 0) {
      FDuration = static_cast<double>(av::av_rescale_q(FRawEnd, st->time_base, kMicroseconds)) / 1000000.0;
      FDurationKnown = true;
    }
    // Back to the start for the first picture.
    if (!FRawKeys.empty()) SeekRawKey(FRawKeys.front());
    else av::av_seek_frame(ic, -1, 0, AVSEEK_FLAG_BYTE);
  }
  // Formats whose times may jump (transport and program streams) are sought
  // by position: their index lists the packets a seek read, not key frames.
  FSeeksLandOnKeys = !(ic->iformat->flags & AVFMT_TS_DISCONT);
  FSought = false;
  FIndexEntriesSought = -1;
  FLastKeyRead = AV_NOPTS_VALUE;
  FKeySpacing = 0;
  FResumeAt = AV_NOPTS_VALUE;
  return true;
}

bool TAVPreview::OpenCodecContext(const AVStream* st) {
  pCodecCtx = av::avcodec_alloc_context3(pCodec);
  if (pCodecCtx && av::avcodec_parameters_to_context(pCodecCtx, st->codecpar) >= 0) {
    pCodecCtx->pkt_timebase = st->time_base;
    // Stepping from a key frame to the frame asked for decodes many frames:
    // let FFmpeg use as many threads as the machine has cores.
    pCodecCtx->thread_count = 0;
    if (av::avcodec_open2(pCodecCtx, pCodec, nullptr) >= 0) return true;
  }
  av::avcodec_free_context(&pCodecCtx);
  return false;
}

bool TAVPreview::OpenDecoder(const AVStream* st) {
  pCodec = av::avcodec_find_decoder(st->codecpar->codec_id);
  if (!pCodec || !OpenCodecContext(st)) {
    FErrorMessage = "The picture's codec cannot be decoded";
    return false;
  }
  pFrame = av::av_frame_alloc();
  pPending = av::av_frame_alloc();
  pFrameRGB = av::av_frame_alloc();
  pPacket = av::av_packet_alloc();
  if (!pFrame || !pPending || !pFrameRGB || !pPacket) {
    FErrorMessage = "Out of memory";
    return false;
  }
  return true;
}

bool TAVPreview::CheckPicture(const AVCodecParameters* par) {
  // A header without the picture's size or pixel format (a transport stream
  // cut between key frames, pictures that start long after the sound) leaves
  // them to the decoded pictures: each is converted at its own.
  const auto format = static_cast<AVPixelFormat>(par->format);
  if (format != AV_PIX_FMT_NONE && av::sws_isSupportedInput(format) <= 0) {
    const char* name = av::av_get_pix_fmt_name(format);
    FErrorMessage = Format("The picture's pixel format %s cannot be shown", name ? name : "?");
  }
  return FErrorMessage.empty();
}

void TAVPreview::CloseFile() {
  // Each only when set: a control closed after the libraries were unloaded
  // holds nothing and calls nothing.
  if (pSwsCtx) av::sws_freeContext(pSwsCtx);
  pSwsCtx = nullptr;
  for (AVFrame** f : {&pFrame, &pPending, &pFrameRGB})
    if (*f) av::av_frame_free(f);
  if (pPacket) av::av_packet_free(&pPacket);
  if (pCodecCtx) av::avcodec_free_context(&pCodecCtx);
  pCodec = nullptr;
  if (ic) av::avformat_close_input(&ic);
  FActive = false;
  Ftimestamp = 0;
}

bool TAVPreview::PictureEndedBy(double Value) const {
  if (!ic || !FShownLast || FShownTime == AV_NOPTS_VALUE) return false;
  const AVRational tb = ic->streams[videoStream]->time_base;
  const int64_t at = TicksAtOrBefore(TruncUs(Value) + FStartTime, tb);
  return at >= FShownTime + FShownDuration;
}

void TAVPreview::NextFrame() {
  if (!ic) return;
  if (FResumeAt != AV_NOPTS_VALUE) {
    // The decoder was given back: decode up to the frame shown again, so
    // that the next one follows it.
    if (!SeekAndDecode(FResumeAt)) return;
    DecodeUpTo(FResumeAt);
    FResumeAt = AV_NOPTS_VALUE;
  }
  // pFrame keeps the frame shown until another one is there.
  if (!pPending->buf[0] && !DecodeNextFrame(pPending)) return;
  std::swap(pFrame, pPending);
  av::av_frame_unref(pPending);
  if (ShowFrame(pFrame)) FActive = true;
}

bool TAVPreview::DecodeFrame(AVFrame* frame) {
  if (!pCodecCtx && !OpenCodecContext(ic->streams[videoStream])) return false;
  for (;;) {
    if (av::avcodec_receive_frame(pCodecCtx, frame) >= 0) return true;
    if (FInputEnded) {  // drained, or broken while draining
      FDrained = true;
      return false;
    }
    if (!ReadVideoPacket()) {
      FInputEnded = true;
      av::avcodec_send_packet(pCodecCtx, nullptr);
      continue;
    }
    SendVideoPacket();
  }
}

void TAVPreview::ReadOnlyThePicture() {
  // The demuxer skips the other streams' data.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (static_cast<int>(i) != videoStream) ic->streams[i]->discard = AVDISCARD_ALL;
}

bool TAVPreview::ReadVideoPacket() {
  for (;;) {
    av::av_packet_unref(pPacket);
    if (av::av_read_frame(ic, pPacket) < 0) return false;
    if (pPacket->stream_index == videoStream) break;
    if (!FLookingForPicture) continue;
    FRuns.Note(ic, pPacket);
    if (FRuns.Longest() < kLateStreamSpan) continue;
    // A file is looked through however late its pictures begin, as the
    // conversion looks, the demuxer skipping the other streams' data; an
    // input read once (a live one) is not waited on further.
    if (!InputCanSeek(ic)) {
      av::av_packet_unref(pPacket);
      return false;
    }
    FLookingForPicture = false;
    ReadOnlyThePicture();
  }
  if (FLookingForPicture) {
    FLookingForPicture = false;
    ReadOnlyThePicture();
  }
  FVideoPacketRead = true;
  if (FRaw) KeepRawTimes();
  const int64_t t = KeyPacketTime(pPacket);
  if ((pPacket->flags & AV_PKT_FLAG_KEY) && t != AV_NOPTS_VALUE) {
    if (FLastKeyRead != AV_NOPTS_VALUE && t > FLastKeyRead) FKeySpacing = std::max(FKeySpacing, t - FLastKeyRead);
    FLastKeyRead = t;
  }
  return true;
}

void TAVPreview::SendVideoPacket() {
  const bool skippable = FSkipBefore != AV_NOPTS_VALUE && pPacket->pts != AV_NOPTS_VALUE && pPacket->pts < FSkipBefore;
  pCodecCtx->skip_frame = skippable ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  if (skippable) FLastSkippable = std::max(FLastSkippable, pPacket->pts);
  // A packet the decoder rejects is skipped like a damaged one.
  av::avcodec_send_packet(pCodecCtx, pPacket);
  av::av_packet_unref(pPacket);
}

bool TAVPreview::DecodeNextFrame(AVFrame* frame) {
  while (DecodeFrame(frame)) {
    if (Showable(frame)) {
      frame->pts = FrameTime(frame);
      return true;
    }
    av::av_frame_unref(frame);
  }
  return false;
}

int64_t TAVPreview::FrameTime(const AVFrame* frame) {
  int64_t t = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  FLastFrameUntimed = t == AV_NOPTS_VALUE;
  if (FLastFrameUntimed) {
    // No time at all: one frame after the last one.
    const AVStream* st = ic->streams[videoStream];
    t = FLastFrameTime != AV_NOPTS_VALUE ? FLastFrameTime + FrameStep()
        : st->start_time != AV_NOPTS_VALUE ? st->start_time
                                           : 0;
  }
  FLastFrameTime = t;
  return t;
}

AVRational TAVPreview::PictureRate() const {
  const AVStream* st = ic->streams[videoStream];
  const AVRational decoded = pCodecCtx ? pCodecCtx->framerate : AVRational{0, 1};
  const AVRational none{0, 1};
  for (const AVRational r : {FRateGuessed ? decoded : none, st->r_frame_rate, st->avg_frame_rate, decoded})
    if (r.num > 0 && r.den > 0) return r;
  return none;
}

int64_t TAVPreview::FrameStep() const {
  const AVRational rate = PictureRate();
  if (rate.num <= 0) return 1;
  return std::max<int64_t>(av::av_rescale_q(1, av_inv_q(rate), ic->streams[videoStream]->time_base), 1);
}

bool TAVPreview::ReadPacket(AVPacket*) { return ReadVideoPacket(); }

// The key frames read count from each seek on.
void TAVPreview::Sought() { FLastKeyRead = AV_NOPTS_VALUE; }

void TAVPreview::ResetDecoding() {
  av::avcodec_flush_buffers(pCodecCtx);
  av::av_frame_unref(pPending);
  FShownTime = AV_NOPTS_VALUE;
  FInputEnded = false;
  FDrained = false;
  FLastFrameTime = AV_NOPTS_VALUE;
  FLastSkippable = AV_NOPTS_VALUE;
}

int64_t TAVPreview::RawPacketTime(const AVPacket* pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

void TAVPreview::KeepRawTimes() {
  if (FRawKeySought) {
    // The first packet after the seek is the key frame sought: it keeps the
    // times it had read from the start (a presentation time too, which the
    // demuxer gives only to the first packet it reads).
    const TRawKey& key = *FRawKeySought;
    FRawKeySought = nullptr;
    const int64_t t = key.dts != AV_NOPTS_VALUE ? pPacket->dts : RawPacketTime(pPacket);
    const int64_t was = key.dts != AV_NOPTS_VALUE ? key.dts : key.time;
    FRawShift = t != AV_NOPTS_VALUE && was != AV_NOPTS_VALUE ? was - t : 0;
    if (pPacket->pts == AV_NOPTS_VALUE && key.pts != AV_NOPTS_VALUE) pPacket->pts = key.pts - FRawShift;
  }
  if (FRawShift == 0) return;
  if (pPacket->pts != AV_NOPTS_VALUE) pPacket->pts += FRawShift;
  if (pPacket->dts != AV_NOPTS_VALUE) pPacket->dts += FRawShift;
}

void TAVPreview::CountRawKeys() {
  // Read once, as the file is opened, from the packets the prober kept on:
  // the stream's length is its pictures', and a demuxer that refuses byte
  // seeks needs none. Packets come in decoding order, and no picture before
  // a key frame in it is shown after it.
  FRawKeys.clear();
  FRawEnd = 0;
  const int64_t step = FrameStep();
  const AVCodecID codec = ic->streams[videoStream]->codecpar->codec_id;
  int64_t picture = 0;
  // The pictures a key frame that is not an IDR drops, counted after it.
  bool afterOpenKey = false;
  while (av::av_read_frame(ic, pPacket) >= 0) {
    if (pPacket->stream_index == videoStream) {
      const int64_t t = RawPacketTime(pPacket);
      const bool key = (pPacket->flags & AV_PKT_FLAG_KEY) && pPacket->pos >= 0;
      if (key || afterOpenKey) {
        const TRawPicture kind = RawPictureOf(codec, pPacket->data, static_cast<size_t>(pPacket->size));
        if (afterOpenKey && !key && kind == TRawPicture::Leading) ++FRawKeys.back().dropped;
        else afterOpenKey = key && kind == TRawPicture::OpenKey;
      }
      if (key) FRawKeys.push_back({picture, pPacket->pos, t, pPacket->pts, pPacket->dts, 0});
      ++picture;
      if (t != AV_NOPTS_VALUE) FRawEnd = std::max(FRawEnd, t + std::max(pPacket->duration, step));
    }
    av::av_packet_unref(pPacket);
  }
  FRawEnd = std::max(FRawEnd, picture * step);
}

int64_t TAVPreview::RawKeyTime(const TRawKey& key) const {
  return key.time != AV_NOPTS_VALUE ? key.time : (key.picture + key.dropped) * FrameStep();
}

const TAVPreview::TRawKey& TAVPreview::RawKeyAt(int64_t at) const {
  // By the key frames' own times where the demuxer gives them.
  auto after = std::upper_bound(FRawKeys.begin(), FRawKeys.end(), at,
                                [this](int64_t t, const TRawKey& k) { return t < RawKeyTime(k); });
  return after == FRawKeys.begin() ? *after : *(after - 1);
}

bool TAVPreview::SeekRawKey(const TRawKey& key) {
  FRawShift = 0;
  if (av::av_seek_frame(ic, -1, key.pos, AVSEEK_FLAG_BYTE) >= 0) {
    FRawKeySought = &key;
    return true;
  }
  // A demuxer that refuses byte seeks (AV1's) is sought by the times its
  // index took from the count, and keeps counting from the key frame's.
  FRawKeySought = nullptr;
  return key.time != AV_NOPTS_VALUE && av::av_seek_frame(ic, videoStream, key.time, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool TAVPreview::SeekRawAndDecode(int64_t target) {
  if (FRawKeys.empty()) return false;
  for (auto key = FRawKeys.begin() + (&RawKeyAt(target) - FRawKeys.data());; --key) {
    if (!SeekRawKey(*key)) return false;
    ResetDecoding();
    FSought = true;
    // Pictures decoded from there that carry no time: each is one frame
    // after the one before, the first the key frame's.
    FLastFrameTime = (key->picture + key->dropped - 1) * FrameStep();
    const bool got = DecodeNextFrame(pFrame);
    // Pictures shown before the key frame but decoded after it (an open
    // GOP) are dropped when decoding starts there: from the key frame before.
    // So too where the demuxer times the key frame but its picture comes
    // without a time (the last of an MPEG-1/2 stream): it is shown one frame
    // after the one before it.
    const bool placed = !FLastFrameUntimed || key->time == AV_NOPTS_VALUE;
    if (!got || (pFrame->pts <= target && placed) || key == FRawKeys.begin()) return got;
  }
}

bool TAVPreview::SeekAndDecode(int64_t target) {
  if (!pCodecCtx && !OpenCodecContext(ic->streams[videoStream])) return false;
  if (FRaw) return SeekRawAndDecode(target);
  // Up to the file's first picture, that picture is on screen: decoding
  // starts at the file's start. A seek by the picture's own packets may
  // land inside that first key frame's (a transport stream's pictures that
  // begin late) and give it another's time.
  const int64_t fileStart = TicksAtOrBefore(FStartTime, ic->streams[videoStream]->time_base);
  const bool first = FFirstFrameTime != AV_NOPTS_VALUE && target <= FFirstFrameTime && fileStart > INT64_MIN;
  TKeyFrameSearch search(ic, {videoStream}, first ? fileStart - 1 : target);
  for (;;) {
    const TKeyFrameSearch::Landing landing = search.Next(*this, pPacket);
    ResetDecoding();
    if (landing == TKeyFrameSearch::Landing::Failed) return false;
    FSought = true;
    FIndexEntriesSought = av::avformat_index_get_entries_count(ic->streams[videoStream]);
    if (!search.LandedOnKey()) FSeeksLandOnKeys = false;
    if (landing == TKeyFrameSearch::Landing::Key) SendVideoPacket();
    const bool got = DecodeNextFrame(pFrame);
    // Read from the file's start again, a transport stream's first key
    // frame may come without its decoding time, and the decoder gives its
    // picture the time of a packet after it: it is the file's first picture,
    // timed as when the file was opened.
    if (got && first && landing == TKeyFrameSearch::Landing::FileStart) pFrame->pts = FLastFrameTime = FFirstFrameTime;
    // The key frame's picture may still start after the time (a key frame
    // without a time of its own): further back. From the file's start,
    // what comes first is the first frame.
    if (landing == TKeyFrameSearch::Landing::FileStart || (got && pFrame->pts <= target)) return got;
  }
}

bool TAVPreview::ShowFrameAt(int64_t target) {
  const AVRational tb = ic->streams[videoStream]->time_base;
  // Far enough from the limits of 64 bits to go back from.
  const int64_t at = TicksAtOrBefore(std::min(target, std::numeric_limits<int64_t>::max() / 4), tb);
  FResumeAt = AV_NOPTS_VALUE;
  if (FShownTime != AV_NOPTS_VALUE && FShownTime == FFirstFrameTime && at <= FShownTime) {
    // A time before the first frame, which is shown: it stays.
    Ftimestamp = FShownTimestamp;
    return true;
  }
  // Frames no other frame refers to are not decoded while they start a frame
  // or more before the time: they cannot be on screen then, unless the
  // stream has a gap or ends there. When such a frame starts after the one
  // found, the search runs again with every frame decoded.
  // Where FFmpeg times pictures by the decoding time of the packet that
  // gave each (their presentation times ran backwards), a frame skipped
  // moves that time: none is.
  const bool byDecodingTimes =
      pCodecCtx && pCodecCtx->pts_correction_num_faulty_pts > pCodecCtx->pts_correction_num_faulty_dts;
  bool decodeOn = DecodesOnTo(at), skipping = !byDecodingTimes, found = false;
  for (;;) {
    FSkipBefore = skipping ? at - FrameStep() : AV_NOPTS_VALUE;
    FLastSkippable = AV_NOPTS_VALUE;
    found = decodeOn || SeekAndDecode(at);
    if (found) DecodeUpTo(at);
    const bool skippedOne = FLastSkippable != AV_NOPTS_VALUE && FLastSkippable > pFrame->pts;
    if (!found || !skipping || !skippedOne) break;
    decodeOn = skipping = false;
  }
  FSkipBefore = AV_NOPTS_VALUE;
  if (pCodecCtx) pCodecCtx->skip_frame = AVDISCARD_DEFAULT;
  return found && ShowFrame(pFrame);
}

bool TAVPreview::DecodesOnTo(int64_t at) {
  if (FShownTime == AV_NOPTS_VALUE || at < FShownTime) return false;
  // A raw stream's key frames are counted: a seek starts at the one at or
  // before the time.
  if (FRaw && !FRawKeys.empty()) return RawKeyTime(RawKeyAt(at)) <= FShownTime;
  // A key frame read after the frame shown and at or before the time: a
  // seek starts there.
  if (FLastKeyRead != AV_NOPTS_VALUE && FLastKeyRead > FShownTime && FLastKeyRead <= at) return false;
  AVStream* st = ic->streams[videoStream];
  const AVRational tb = st->time_base;
  const int64_t near = std::max(av::av_rescale_q(AV_TIME_BASE, kMicroseconds, tb), FKeySpacing);
  // The index lists the key frames up to the time once the demuxer has read
  // it whole (MP4 at its opening, Matroska at its first seek), or, for an
  // index that grows as packets are read, once it reaches past the time:
  // until then, as without an index, decoding on over an interval between
  // key frames costs about what a seek into it does, and further a seek is
  // the shorter way. Past a whole index's last key frame no key frame comes.
  const int entries = av::avformat_index_get_entries_count(st);
  const AVIndexEntry* last = entries > 0 ? av::avformat_index_get_entry(st, entries - 1) : nullptr;
  const bool whole = entries == FIndexEntriesSought && !(ic->iformat->flags & AVFMT_GENERIC_INDEX);
  const bool indexed = FSeeksLandOnKeys && FSought && last && (whole || last->timestamp + FIndexLead > at);
  if (!indexed) return at - FShownTime <= near;
  // The key frame a seek would start from lies at or before the frame shown:
  // decoding on from there is the shorter way (a slider moved forward a bit).
  const int key = av::av_index_search_timestamp(st, at - FIndexLead, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry* entry = key >= 0 ? av::avformat_index_get_entry(st, key) : nullptr;
  return !entry || entry->timestamp + FIndexLead <= FShownTime;
}

void TAVPreview::DecodeUpTo(int64_t at) {
  // Decode on while the next frame still starts at or before the time; only
  // the frame shown is converted. The next one is kept for NextFrame.
  while (pFrame->pts < at) {
    if ((!pPending->buf[0] && !DecodeNextFrame(pPending)) || pPending->pts > at) break;
    std::swap(pFrame, pPending);
    av::av_frame_unref(pPending);
  }
}

bool TAVPreview::ShowFrame(AVFrame* frame) {
  FShownTime = AV_NOPTS_VALUE;
  const int w = frame->width, h = frame->height;
  pSwsCtx = av::sws_getCachedContext(pSwsCtx, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                     AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!pSwsCtx) return false;
  if (!pFrameRGB->buf[0] || pFrameRGB->width != w || pFrameRGB->height != h) {
    av::av_frame_unref(pFrameRGB);
    pFrameRGB->format = AV_PIX_FMT_RGBA;
    pFrameRGB->width = w;
    pFrameRGB->height = h;
    // FFmpeg's own alignment and padding: the converters write whole blocks.
    if (av::av_frame_get_buffer(pFrameRGB, 0) < 0) return false;
  }
  av::sws_scale(pSwsCtx, frame->data, frame->linesize, 0, h, pFrameRGB->data, pFrameRGB->linesize);
  SaveAsBmp(pFrameRGB, w, h);
  FShownTime = frame->pts;
  // Nothing decoded after it, and nothing left to decode: the stream's last.
  FShownLast = FDrained && !pPending->buf[0];
  FShownDuration = frame->pkt_duration > 0 ? frame->pkt_duration : FrameStep();
  FShownSeconds = static_cast<double>(frame->pts) * av_q2d(ic->streams[videoStream]->time_base);
  Ftimestamp = TruncUs(FShownSeconds);
  FShownTimestamp = Ftimestamp;
  return true;
}

void TAVPreview::SaveAsBmp(AVFrame* frame, int width, int height) {
  // The picture as the conversion's output shows it: turned upright.
  const bool swap = FTurn.SwapsAxes();
  TQImageBitmap bmp(FBitmap);
  bmp.SetHeight(swap ? width : height);
  bmp.SetWidth(swap ? height : width);
  if (FTurn.Upright()) {
    CopyDataToBmp(frame->data[0], bmp, width, height, frame->linesize[0]);
  } else if (FTurn.degrees == 0) {
    int pitch = 0;
    if (uint8_t* pixels = bmp.Map(true, pitch))
      TurnPicture(FTurn, frame->data[0], frame->linesize[0], width, height, pixels, pitch);
  } else {
    // Turned about its centre inside a frame of its own size, the corners
    // black, as the converter's rotate filter does.
    const QImage picture(frame->data[0], width, height, frame->linesize[0], QImage::Format_RGBA8888);
    FBitmap.fill(Qt::black);
    QPainter p(&FBitmap);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(width / 2.0, height / 2.0);
    p.rotate(FTurn.degrees);
    p.translate(-width / 2.0, -height / 2.0);
    p.drawImage(0, 0, picture);
  }
  DoBitmapChanged();
}

void TAVPreview::SeekFrameByTime() {
  if (!ic) return;
  // A time before the start shows the first frame.
  const int64_t target = std::max<int64_t>(Ftimestamp, 0) + FStartTime;
  // Nothing to show: the frame shown stays, and so does its time.
  if (!ShowFrameAt(target)) Ftimestamp = FShownTimestamp;
}

double TAVPreview::Gettimestamp() const { return static_cast<double>(Ftimestamp) / 1000000.0; }

void TAVPreview::Settimestamp(double Value) {
  // The time asked for counts from the file's start, the frame's own on the
  // container's time line.
  if (TruncUs(Value) + FStartTime == Ftimestamp) return;
  if (!FActive) return;
  // A file that does not tell its length is sought like any other: past its
  // end the last frame stays.
  if (FDurationKnown && Value > FDuration) {
    Host().ShowMessage("timestamp can not be large than stream duration!");
    return;
  }
  Ftimestamp = TruncUs(Value);
  RunOnGuiThread([this] { SeekFrameByTime(); });
}

void TAVPreview::SeekToFrame(int32_t FrameNumber) {
  const double rate = FActive ? av_q2d(PictureRate()) : 0;
  if (rate <= 0) return;
  double T = FrameNumber / rate;
  Settimestamp(T);
  // A time that rounds just below the frame's own: step on to it; the end of
  // the stream ends the steps.
  while (ic && T - (Gettimestamp() - FStartTime / 1000000.0) > 0.01) {
    const int64_t before = Ftimestamp;
    NextFrame();
    if (Ftimestamp == before) break;
  }
}

void TAVPreview::ReleaseDecoder() {
  if (!ic || !pCodecCtx) return;
  // Freed, not kept idle: a threaded decoder holds its threads and their
  // pictures while it exists. The next frame asked for opens it again.
  av::avcodec_free_context(&pCodecCtx);
  // The shown picture lives on in the bitmap; the decoded frames and the
  // RGBA copy are made again when a frame is asked for.
  av::av_frame_unref(pPending);
  av::av_frame_unref(pFrameRGB);
  // The next frame follows the one shown: NextFrame decodes up to it again
  // (a seek alone could land anywhere before it, or after it).
  if (FShownTime != AV_NOPTS_VALUE)
    FResumeAt = FShownTime;
  else
    av::av_seek_frame(ic, -1, Ftimestamp, AVSEEK_FLAG_BACKWARD);
  FShownTime = AV_NOPTS_VALUE;
  FInputEnded = false;
  FLastFrameTime = AV_NOPTS_VALUE;
  // The decoder's threads freed their pictures into arenas of their own,
  // which no other thread reuses: give those pages back to the system.
  malloc_trim(0);
}

void TAVPreview::PreviewImage() {
  RunOnGuiThread([this] {
    FActive = false;
    bool shown = OpenFile();
    FShownTime = FFirstFrameTime = AV_NOPTS_VALUE;
    if (shown && !DecodeNextFrame(pFrame)) {
      // A listed picture stream without a single packet is no picture.
      FHasPicture = FVideoPacketRead;
      FErrorMessage = FHasPicture ? "No picture could be decoded from the file" : "The file has no picture";
      shown = false;
    } else if (shown && !ShowFrame(pFrame)) {
      FErrorMessage = "The picture cannot be converted for display";
      shown = false;
    }
    if (shown) {
      FFirstFrameTime = FShownTime;
      FActive = true;
      if (OnActive) OnActive(this);
    } else {
      CloseFile();
      // The file before's picture is not this one's.
      FBitmap = QImage();
      update();
      // A picture the control cannot show is said at once; a file without
      // one is left to the owner, which knows it from HasPicture.
      if (FHasPicture) Host().ShowMessage(FErrorMessage);
      if (OnError) OnError(this);
    }
  });
}

void TAVPreview::RunOnGuiThread(const std::function<void()>& fn) {
  if (QThread::currentThread() == thread())
    fn();
  else
    QMetaObject::invokeMethod(this, fn, Qt::QueuedConnection);
}

void TAVPreview::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    PreviewImage();
  } else {
    CloseFile();
    FActive = false;
  }
}

void TAVPreview::SetInputFile(const std::string& Value) {
  FInputFile = Value;
  if (FActive) {
    CloseFile();
    FActive = false;
  }
}

void TAVPreview::SetWrapMode(TImageWrapMode Value) {
  if (Value == FWrapMode) return;
  FWrapMode = Value;
  update();
}

void TAVPreview::SetBitmapMargins(const QMarginsF& Value) {
  FBitmapMargins = Value;
  update();
}

void TAVPreview::DoBitmapChanged() { update(); }

namespace {
void DrawPart(QPainter& p, const QImage& bmp, const QRectF& src, const QRectF& dst, bool highSpeed) {
  p.setRenderHint(QPainter::SmoothPixmapTransform, !highSpeed);
  p.drawImage(dst, bmp, src);
}

QRectF Edges(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); }
}  // namespace

void TAVPreview::paintEvent(QPaintEvent*) {
  if (FBitmap.isNull() || FBitmap.width() == 0 || FBitmap.height() == 0) return;
  QPainter p(this);
  const double W = width(), H = height(), BW = FBitmap.width(), BH = FBitmap.height();
  const QRectF whole(0, 0, BW, BH);
  const QMarginsF& m = FBitmapMargins;
  if (!m.isNull()) {
    const double L = m.left(), T = m.top(), R = m.right(), B = m.bottom();
    const double sx[] = {0, L, BW - R, BW}, sy[] = {0, T, BH - B, BH};
    const double dx[] = {0, L, W - R, W}, dy[] = {0, T, H - B, H};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col)
        DrawPart(p, FBitmap, Edges(sx[col], sy[row], sx[col + 1], sy[row + 1]),
                 Edges(dx[col], dy[row], dx[col + 1], dy[row + 1]), true);
    return;
  }
  switch (FWrapMode) {
    case TImageWrapMode::Original:
      p.setClipRect(rect());
      DrawPart(p, FBitmap, whole, whole, true);
      break;
    case TImageWrapMode::Fit: {
      QRectF dst = whole;
      if (W > 0 && H > 0) {
        double ratio = std::max(BW / W, BH / H);
        if (ratio >= 1) dst.setSize(QSizeF(BW / ratio, BH / ratio));
        dst.moveCenter(QPointF(W / 2, H / 2));
      }
      DrawPart(p, FBitmap, whole, dst, FDisableInterpolation);
      break;
    }
    case TImageWrapMode::Stretch:
      DrawPart(p, FBitmap, whole, QRectF(0, 0, W, H), FDisableInterpolation);
      break;
    case TImageWrapMode::Tile: {
      p.setClipRect(rect());
      const long cols = std::lrint(W / BW), rows = std::lrint(H / BH);
      for (long i = 0; i <= cols; ++i)
        for (long j = 0; j <= rows; ++j) DrawPart(p, FBitmap, whole, whole.translated(BW * i, BH * j), true);
      break;
    }
    case TImageWrapMode::Center: {
      QRectF dst = whole;
      dst.moveCenter(QPointF(W / 2, H / 2));
      p.setClipRect(rect());
      DrawPart(p, FBitmap, whole, dst, true);
      break;
    }
  }
}
