#include "media/preview_decoder.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "media/avlib.h"
#include "media/errors.h"
#include "media/key_frame_search.h"
#include "media/named_file.h"
#include "media/raw_pictures.h"
#include "media/stream_end.h"

namespace {
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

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

int64_t TruncUs(double seconds) {
  double us = std::trunc(seconds * 1000000.0);
  if (std::isnan(us)) return 0;
  if (us >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (us <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

bool TShownPicture::EndedBy(int64_t us) const {
  if (!last || time == AV_NOPTS_VALUE) return false;
  return TicksAtOrBefore(us, timeBase) >= time + duration;
}

TPreviewDecoder::TPreviewDecoder() { LoadLibs(); }

TPreviewDecoder::~TPreviewDecoder() { CloseFile(); }

bool TPreviewDecoder::OpenFile() {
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

AVCodecContext* TPreviewDecoder::NewDecoder(const AVStream* st, int threadTypes) const {
  AVCodecContext* ctx = av::avcodec_alloc_context3(pCodec);
  if (ctx && av::avcodec_parameters_to_context(ctx, st->codecpar) >= 0) {
    ctx->pkt_timebase = st->time_base;
    // As many threads as the machine has cores.
    ctx->thread_count = 0;
    ctx->thread_type = threadTypes;
    if (av::avcodec_open2(ctx, pCodec, nullptr) >= 0) return ctx;
  }
  av::avcodec_free_context(&ctx);
  return nullptr;
}

bool TPreviewDecoder::OpenCodecContext(const AVStream* st) {
  // Stepping from a key frame to the frame asked for decodes many frames:
  // frames side by side as well as slices.
  pCodecCtx = NewDecoder(st, FF_THREAD_FRAME | FF_THREAD_SLICE);
  FFlushPending = false;
  return pCodecCtx != nullptr;
}

bool TPreviewDecoder::OpenDecoder(const AVStream* st) {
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

bool TPreviewDecoder::CheckPicture(const AVCodecParameters* par) {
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

void TPreviewDecoder::CloseFile() {
  // Each only when set: a control closed after the libraries were unloaded
  // holds nothing and calls nothing.
  if (pSwsCtx) av::sws_freeContext(pSwsCtx);
  pSwsCtx = nullptr;
  for (AVFrame** f : {&pFrame, &pPending, &pFrameRGB, &pKeyFrame})
    if (*f) av::av_frame_free(f);
  if (pPacket) av::av_packet_free(&pPacket);
  if (pCodecCtx) av::avcodec_free_context(&pCodecCtx);
  if (pKeyCtx) av::avcodec_free_context(&pKeyCtx);
  pCodec = nullptr;
  if (ic) av::avformat_close_input(&ic);
  FDecodedTime = FHeldTime = FSoughtFor = FResumeAt = AV_NOPTS_VALUE;
}

void TPreviewDecoder::Close() {
  CloseFile();
  FShown = TShownPicture();
}

bool TPreviewDecoder::Open(const std::string& file) {
  CloseFile();
  FShown = TShownPicture();
  FSeeks = 0;
  FKeysUntimed = false;
  FInputFile = file;
  bool shown = OpenFile();
  FDecodedTime = FHeldTime = FSoughtFor = FFirstFrameTime = AV_NOPTS_VALUE;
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
    FFirstFrameTime = FDecodedTime = FHeldTime = FShown.time;
  } else {
    CloseFile();
    FShown = TShownPicture();
  }
  return shown;
}

bool TPreviewDecoder::NextFrame() {
  if (!ic) return false;
  if (FResumeAt != AV_NOPTS_VALUE) {
    // The decoder was given back, or decoding went on past the frame shown:
    // decode up to the frame shown again, so that the next one follows it.
    if (!SeekTo(FResumeAt)) return false;
    DecodeUpTo(FResumeAt);
    FResumeAt = AV_NOPTS_VALUE;
  }
  // pFrame keeps the frame shown until another one is there.
  if (!pPending->buf[0] && !DecodeNextFrame(pPending)) return false;
  std::swap(pFrame, pPending);
  av::av_frame_unref(pPending);
  FDecodedTime = FHeldTime = pFrame->pts;
  return ShowFrame(pFrame);
}

bool TPreviewDecoder::DecodeFrame(AVFrame* frame, const TAbandon& abandon) {
  if (!pCodecCtx && !OpenCodecContext(ic->streams[videoStream])) return false;
  FlushIfPending();
  for (;;) {
    if (av::avcodec_receive_frame(pCodecCtx, frame) >= 0) return true;
    if (FInputEnded) {  // drained, or broken while draining
      FDrained = true;
      return false;
    }
    if (abandon && abandon()) return false;
    if (!ReadVideoPacket()) {
      FInputEnded = true;
      av::avcodec_send_packet(pCodecCtx, nullptr);
      continue;
    }
    SendVideoPacket();
  }
}

void TPreviewDecoder::ReadOnlyThePicture() {
  // The demuxer skips the other streams' data.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (static_cast<int>(i) != videoStream) ic->streams[i]->discard = AVDISCARD_ALL;
}

bool TPreviewDecoder::ReadVideoPacket() {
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

void TPreviewDecoder::SendVideoPacket() {
  FlushIfPending();
  const bool skippable = FSkipBefore != AV_NOPTS_VALUE && pPacket->pts != AV_NOPTS_VALUE && pPacket->pts < FSkipBefore;
  pCodecCtx->skip_frame = skippable ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  if (skippable) FLastSkippable = std::max(FLastSkippable, pPacket->pts);
  // A packet the decoder rejects is skipped like a damaged one.
  av::avcodec_send_packet(pCodecCtx, pPacket);
  av::av_packet_unref(pPacket);
}

bool TPreviewDecoder::DecodeNextFrame(AVFrame* frame, const TAbandon& abandon) {
  while (DecodeFrame(frame, abandon)) {
    if (Showable(frame)) {
      frame->pts = FrameTime(frame);
      return true;
    }
    av::av_frame_unref(frame);
  }
  return false;
}

int64_t TPreviewDecoder::FrameTime(const AVFrame* frame) {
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

AVRational TPreviewDecoder::PictureRate() const {
  const AVStream* st = ic->streams[videoStream];
  const AVRational decoded = pCodecCtx ? pCodecCtx->framerate : AVRational{0, 1};
  const AVRational none{0, 1};
  for (const AVRational r : {FRateGuessed ? decoded : none, st->r_frame_rate, st->avg_frame_rate, decoded})
    if (r.num > 0 && r.den > 0) return r;
  return none;
}

int64_t TPreviewDecoder::FrameStep() const {
  const AVRational rate = PictureRate();
  if (rate.num <= 0) return 1;
  return std::max<int64_t>(av::av_rescale_q(1, av_inv_q(rate), ic->streams[videoStream]->time_base), 1);
}

bool TPreviewDecoder::ReadPacket(AVPacket*) { return ReadVideoPacket(); }

// The key frames read count from each seek on.
void TPreviewDecoder::Sought() { FLastKeyRead = AV_NOPTS_VALUE; }

void TPreviewDecoder::ResetDecoding() {
  // Flushed when it decodes next: a decoder of frames side by side waits
  // for the frames it has begun, and a key frame decoded alone meanwhile
  // need not wait with it.
  FFlushPending = true;
  av::av_frame_unref(pPending);
  FDecodedTime = FHeldTime = FSoughtFor = AV_NOPTS_VALUE;
  FInputEnded = false;
  FDrained = false;
  FLastFrameTime = AV_NOPTS_VALUE;
  FLastSkippable = AV_NOPTS_VALUE;
}

void TPreviewDecoder::FlushIfPending() {
  if (!FFlushPending) return;
  FFlushPending = false;
  if (pCodecCtx) av::avcodec_flush_buffers(pCodecCtx);
}

int64_t TPreviewDecoder::RawPacketTime(const AVPacket* pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

void TPreviewDecoder::KeepRawTimes() {
  const int64_t read = FRawNext < FRawDts.size() ? FRawDts[FRawNext] : AV_NOPTS_VALUE;
  ++FRawNext;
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
  } else if (read != AV_NOPTS_VALUE && pPacket->dts != AV_NOPTS_VALUE &&
             std::abs(read - pPacket->dts - FRawShift) < FrameStep()) {
    // So does each packet after it: the demuxer timed the file's first
    // pictures at a rate of its own before the codec told the stream's
    // (H.261's and H.263's), and times them at that one when it reads them
    // again.
    FRawShift = read - pPacket->dts;
  }
  if (FRawShift == 0) return;
  if (pPacket->pts != AV_NOPTS_VALUE) pPacket->pts += FRawShift;
  if (pPacket->dts != AV_NOPTS_VALUE) pPacket->dts += FRawShift;
}

void TPreviewDecoder::CountRawKeys() {
  // Read once, as the file is opened, from the packets the prober kept on:
  // the stream's length is its pictures', and a demuxer that refuses byte
  // seeks needs none. Packets come in decoding order, and no picture before
  // a key frame in it is shown after it.
  FRawKeys.clear();
  FRawDts.clear();
  FRawEnd = 0;
  const int64_t step = FrameStep();
  TRawKeyCount keys(ic->streams[videoStream]->codecpar->codec_id);
  int64_t picture = 0;
  while (av::av_read_frame(ic, pPacket) >= 0) {
    if (pPacket->stream_index == videoStream) {
      const int64_t t = RawPacketTime(pPacket);
      const bool flagged = (pPacket->flags & AV_PKT_FLAG_KEY) && pPacket->pos >= 0;
      if (keys.Next(pPacket->data, static_cast<size_t>(pPacket->size), flagged))
        FRawKeys.push_back({picture, pPacket->pos, t, pPacket->pts, pPacket->dts, 0});
      if (!FRawKeys.empty()) FRawKeys.back().dropped = keys.Dropped();
      FRawDts.push_back(pPacket->dts);
      ++picture;
      if (t != AV_NOPTS_VALUE) FRawEnd = std::max(FRawEnd, t + std::max(pPacket->duration, step));
    }
    av::av_packet_unref(pPacket);
  }
  FRawEnd = std::max(FRawEnd, picture * step);
  FRawNext = 0;
}

int64_t TPreviewDecoder::RawKeyTime(const TRawKey& key) const {
  return key.time != AV_NOPTS_VALUE ? key.time : (key.picture + key.dropped) * FrameStep();
}

const TPreviewDecoder::TRawKey& TPreviewDecoder::RawKeyAt(int64_t at) const {
  // By the key frames' own times where the demuxer gives them.
  auto after = std::upper_bound(FRawKeys.begin(), FRawKeys.end(), at,
                                [this](int64_t t, const TRawKey& k) { return t < RawKeyTime(k); });
  return after == FRawKeys.begin() ? *after : *(after - 1);
}

bool TPreviewDecoder::SeekRawKey(const TRawKey& key) {
  FRawShift = 0;
  FRawNext = static_cast<size_t>(key.picture);
  if (av::av_seek_frame(ic, -1, key.pos, AVSEEK_FLAG_BYTE) >= 0) {
    FRawKeySought = &key;
    return true;
  }
  // A demuxer that refuses byte seeks (AV1's) is sought by the times its
  // index took from the count, and keeps counting from the key frame's.
  FRawKeySought = nullptr;
  return key.time != AV_NOPTS_VALUE && av::av_seek_frame(ic, videoStream, key.time, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool TPreviewDecoder::SeekRawAndDecode(int64_t target, const TAbandon& abandon) {
  if (FRawKeys.empty()) return false;
  for (auto key = FRawKeys.begin() + (&RawKeyAt(target) - FRawKeys.data());; --key) {
    if (!SeekRawKey(*key)) return false;
    ResetDecoding();
    FSought = true;
    // Pictures decoded from there that carry no time: each is one frame
    // after the one before, the first the key frame's.
    FLastFrameTime = (key->picture + key->dropped - 1) * FrameStep();
    const bool got = DecodeNextFrame(pFrame, abandon);
    if (!got && abandon && abandon()) return false;
    // Pictures shown before the key frame but decoded after it (an open
    // GOP) are dropped when decoding starts there: from the key frame before.
    // So too where the demuxer times the key frame but its picture comes
    // without a time (the last of an MPEG-1/2 stream): it is shown one frame
    // after the one before it.
    // And where no picture comes from it (a recovery point that names one
    // at the stream's end).
    const bool placed = !FLastFrameUntimed || key->time == AV_NOPTS_VALUE;
    if ((got && pFrame->pts <= target && placed) || key == FRawKeys.begin()) return got;
  }
}

bool TPreviewDecoder::SeekAndDecode(int64_t target, const TAbandon& abandon) {
  if (!pCodecCtx && !OpenCodecContext(ic->streams[videoStream])) return false;
  if (FRaw) return SeekRawAndDecode(target, abandon);
  // Up to the file's first picture, that picture is on screen: decoding
  // starts at the file's start. A seek by the picture's own packets may
  // land inside that first key frame's (a transport stream's pictures that
  // begin late) and give it another's time.
  const int64_t fileStart = TicksAtOrBefore(FStartTime, ic->streams[videoStream]->time_base);
  const bool first = FFirstFrameTime != AV_NOPTS_VALUE && target <= FFirstFrameTime && fileStart > INT64_MIN;
  TKeyFrameSearch search(ic, {videoStream}, first ? fileStart - 1 : target);
  for (;;) {
    const TKeyFrameSearch::Landing landing = Land(search);
    if (landing == TKeyFrameSearch::Landing::Failed) return false;
    if (abandon && abandon()) return false;
    if (landing == TKeyFrameSearch::Landing::Key) SendVideoPacket();
    const bool got = DecodeNextFrame(pFrame, abandon);
    if (!got && abandon && abandon()) return false;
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

TKeyFrameSearch::Landing TPreviewDecoder::Land(TKeyFrameSearch& search) {
  const TKeyFrameSearch::Landing landing = search.Next(*this, pPacket);
  // The demuxer is elsewhere now: the picture decoder starts again.
  ResetDecoding();
  if (landing != TKeyFrameSearch::Landing::Failed) {
    FSought = true;
    FIndexEntriesSought = av::avformat_index_get_entries_count(ic->streams[videoStream]);
    if (!search.LandedOnKey()) FSeeksLandOnKeys = false;
  }
  return landing;
}

TPreviewDecoder::TKeyAlone TPreviewDecoder::ShowKeyFrameAlone(int64_t at, const TAbandon& abandon) {
  if (FRaw || FKeysUntimed || (FFirstFrameTime != AV_NOPTS_VALUE && at <= FFirstFrameTime))
    return TKeyAlone::Unsuited;
  if (!pCodecCtx && !OpenCodecContext(ic->streams[videoStream])) return TKeyAlone::Unsuited;
  // One picture at a time: its slices side by side, no frames taken in ahead.
  if (!pKeyCtx && !(pKeyCtx = NewDecoder(ic->streams[videoStream], FF_THREAD_SLICE))) return TKeyAlone::Unsuited;
  if (!pKeyFrame && !(pKeyFrame = av::av_frame_alloc())) return TKeyAlone::Unsuited;
  ++FSeeks;
  TKeyFrameSearch search(ic, {videoStream}, at);
  const TKeyFrameSearch::Landing landing = Land(search);
  if (landing == TKeyFrameSearch::Landing::Failed) return TKeyAlone::Unsuited;
  const int64_t time = pPacket->pts;
  // A container that times no key frame's presentation (an AVI's with
  // B-frames) times none: the picture decoder finds them from here on.
  if (landing == TKeyFrameSearch::Landing::Key && time == AV_NOPTS_VALUE) FKeysUntimed = true;
  if (landing != TKeyFrameSearch::Landing::Key || time == AV_NOPTS_VALUE || time > at) {
    av::av_packet_unref(pPacket);
    return TKeyAlone::Unsuited;
  }
  if (abandon && abandon()) {
    av::av_packet_unref(pPacket);
    return TKeyAlone::Abandoned;
  }
  // Its picture is on screen already (the time before lay in the same
  // interval): nothing to decode.
  if (time == FShown.time) {
    av::av_packet_unref(pPacket);
    return TKeyAlone::OnScreen;
  }
  av::avcodec_send_packet(pKeyCtx, pPacket);
  av::av_packet_unref(pPacket);
  av::avcodec_send_packet(pKeyCtx, nullptr);
  bool got = false;
  while (av::avcodec_receive_frame(pKeyCtx, got ? pPending : pKeyFrame) >= 0) {
    if (got) av::av_frame_unref(pPending);
    got = true;
  }
  av::avcodec_flush_buffers(pKeyCtx);
  // A picture that is whole and timed as its packet: the one a decode from
  // this key frame shows first.
  const int64_t shownAt =
      got ? (pKeyFrame->best_effort_timestamp != AV_NOPTS_VALUE ? pKeyFrame->best_effort_timestamp : pKeyFrame->pts)
          : AV_NOPTS_VALUE;
  const bool whole = got && Showable(pKeyFrame) && !(pKeyFrame->flags & AV_FRAME_FLAG_CORRUPT) &&
                     !pKeyFrame->decode_error_flags && shownAt == time;
  if (!whole) {
    av::av_frame_unref(pKeyFrame);
    return TKeyAlone::Unsuited;
  }
  pKeyFrame->pts = shownAt;
  TKeyAlone result = TKeyAlone::OnScreen;
  if (shownAt != FShown.time) result = ShowFrame(pKeyFrame) ? TKeyAlone::Shown : TKeyAlone::Unsuited;
  av::av_frame_unref(pKeyFrame);
  return result;
}

bool TPreviewDecoder::SeekTo(int64_t target, const TAbandon& abandon) {
  ++FSeeks;
  if (!SeekAndDecode(target, abandon)) return false;
  FDecodedTime = FHeldTime = pFrame->pts;
  FSoughtFor = target;
  return true;
}

int64_t TPreviewDecoder::StreamTicks(int64_t target) const {
  // Far enough from the limits of 64 bits to go back from.
  return TicksAtOrBefore(std::min(target, std::numeric_limits<int64_t>::max() / 4),
                         ic->streams[videoStream]->time_base);
}

TPreviewDecoder::TResult TPreviewDecoder::ShowFrameAt(int64_t target, const TAbandon& abandon) {
  if (!ic) return TResult::Nothing;
  const int64_t at = StreamTicks(target);
  FResumeAt = AV_NOPTS_VALUE;
  // A time before the first frame, which is shown: it stays.
  if (FShown.time != AV_NOPTS_VALUE && FShown.time == FFirstFrameTime && at <= FShown.time) return TResult::Shown;
  // Frames no other frame refers to are not decoded while they start a frame
  // or more before the time: they cannot be on screen then, unless the
  // stream has a gap or ends there. When such a frame starts after the one
  // found, the search runs again with every frame decoded.
  // Where FFmpeg times pictures by the decoding time of the packet that
  // gave each (their presentation times ran backwards), a frame skipped
  // moves that time: none is.
  const bool byDecodingTimes =
      pCodecCtx && pCodecCtx->pts_correction_num_faulty_pts > pCodecCtx->pts_correction_num_faulty_dts;
  bool decodeOn = DecodesOnTo(at);
  // A step decoded on from the picture decoded last (a slider moved a little,
  // a key held) skips nothing: the picture on screen may be one it would
  // skip (a B-frame before a gap in a variable frame rate's timing), and
  // that would have the whole interval decoded again from its key frame.
  const int64_t second = av::av_rescale_q(AV_TIME_BASE, kMicroseconds, ic->streams[videoStream]->time_base);
  const bool step = decodeOn && FSoughtFor != at && at - FDecodedTime <= second;
  bool skipping = !byDecodingTimes && !step, found = false, abandoned = false;
  for (;;) {
    FSkipBefore = skipping ? at - FrameStep() : AV_NOPTS_VALUE;
    // A seek forgets the frames left out before it; decoding on keeps them
    // in mind, also those left out on the way to a time given up.
    found = decodeOn || SeekTo(at);
    if (found && !DecodeUpTo(at, abandon)) {
      abandoned = true;
      break;
    }
    if (!found || !SkippedPast(pFrame->pts)) break;
    decodeOn = skipping = false;
  }
  FSkipBefore = AV_NOPTS_VALUE;
  if (pCodecCtx) pCodecCtx->skip_frame = AVDISCARD_DEFAULT;
  if (abandoned) {
    // What was decoded stays the place to decode on from: the frames left
    // out before it end where the newer time's picture cannot be one of
    // them (DecodesOnTo), and a frame left out that still turns out to be
    // the one on screen has the search run again above.
    KeepResumePoint();
    return TResult::Abandoned;
  }
  if (!found) return TResult::Nothing;
  // The picture on screen already (the time lies in a gap of the timing, or
  // inside the same picture): nothing to convert or hand over again, unless
  // it turned out to be the stream's last.
  if (pFrame->pts == FShown.time && FShown.last == IsLast()) return TResult::Shown;
  return ShowFrame(pFrame) ? TResult::Shown : TResult::Nothing;
}

bool TPreviewDecoder::IsLast() const { return FDrained && !pPending->buf[0]; }

bool TPreviewDecoder::ShowNearFrameAt(int64_t target, const TAbandon& abandon) {
  if (!ic) return false;
  const int64_t at = StreamTicks(target);
  if (FShown.time != AV_NOPTS_VALUE && FShown.time == FFirstFrameTime && at <= FShown.time) return false;
  FResumeAt = AV_NOPTS_VALUE;
  bool shown = false;
  if (DecodesOnTo(at)) {
    // Decoding on reaches the time: the picture decoded last lies in its
    // key frame's interval, nearer than the key frame.
    shown = FDecodedTime != FShown.time && ShowFrame(pFrame);
  } else if (FHeldTime != AV_NOPTS_VALUE && FHeldTime != FShown.time && ReachesFrom(FHeldTime, at)) {
    // A picture decoded on the way to a time given up, in this time's key
    // frame's interval, though decoding cannot go on from it (a picture
    // after it was left out): shown while the exact one is sought.
    shown = ShowFrame(pFrame);
  } else {
    // The key frame at or before the time, unless it is on screen already:
    // decoded alone, or by the picture decoder where its picture cannot be
    // told so. A newer time gives up the seek (and the picture decoder's
    // decoding between two packets): nothing is shown then, and nothing kept
    // to go on from.
    const TKeyAlone alone = ShowKeyFrameAlone(at, abandon);
    if (alone == TKeyAlone::Shown)
      shown = true;
    else if (alone == TKeyAlone::Unsuited && (!abandon || !abandon()) && SeekTo(at, abandon))
      shown = pFrame->pts != FShown.time && ShowFrame(pFrame);
  }
  KeepResumePoint();
  return shown;
}

bool TPreviewDecoder::SkippedPast(int64_t pts) const {
  return FLastSkippable != AV_NOPTS_VALUE && FLastSkippable > pts;
}

void TPreviewDecoder::KeepResumePoint() {
  // NextFrame steps from the picture shown, not from the one decoded, nor
  // over frames left out after it.
  if (FDecodedTime != FShown.time || SkippedPast(FDecodedTime)) FResumeAt = FShown.time;
}

bool TPreviewDecoder::DecodesOnTo(int64_t at) {
  if (FDecodedTime == AV_NOPTS_VALUE) return false;
  // Decoding on from there gives none of the frames left out after it: a
  // time up to the last of them may be on one.
  if (SkippedPast(FDecodedTime) && at <= FLastSkippable) return false;
  // A seek for that very time decoded what there is: decoding on from it is
  // what the seek's own decoding does.
  if (FSoughtFor == at && at >= FDecodedTime) return true;
  return ReachesFrom(FDecodedTime, at);
}

bool TPreviewDecoder::ReachesFrom(int64_t from, int64_t at) {
  if (at < from) return false;
  // A raw stream's key frames are counted: a seek starts at the one at or
  // before the time.
  if (FRaw && !FRawKeys.empty()) return RawKeyTime(RawKeyAt(at)) <= from;
  // A key frame read after the frame decoded and at or before the time: a
  // seek starts there.
  if (FLastKeyRead != AV_NOPTS_VALUE && FLastKeyRead > from && FLastKeyRead <= at) return false;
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
  if (!indexed) return at - from <= near;
  // The key frame a seek would start from lies at or before the frame
  // decoded: decoding on from there is the shorter way (a slider moved
  // forward a bit).
  const int key = av::av_index_search_timestamp(st, at - FIndexLead, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry* entry = key >= 0 ? av::avformat_index_get_entry(st, key) : nullptr;
  return !entry || entry->timestamp + FIndexLead <= from;
}

bool TPreviewDecoder::DecodeUpTo(int64_t at, const TAbandon& abandon) {
  // Decode on while the next frame still starts at or before the time; only
  // the frame shown is converted. The next one is kept for NextFrame. A
  // newer time asked for is looked for after each picture.
  bool skipped = false;
  while (pFrame->pts < at) {
    if (!pPending->buf[0] && !DecodeNextFrame(pPending)) break;
    if (pPending->pts > at) {
      // A picture timed past the file's end (one damaged time) is never on
      // screen: the pictures after it are.
      if (skipped || !PastTheEnd(pPending->pts)) break;
      skipped = true;
      av::av_frame_unref(pPending);
      continue;
    }
    skipped = false;
    std::swap(pFrame, pPending);
    av::av_frame_unref(pPending);
    FDecodedTime = FHeldTime = pFrame->pts;
    if (abandon && abandon()) return false;
  }
  return true;
}

bool TPreviewDecoder::PastTheEnd(int64_t pts) const {
  return FDurationKnown &&
         pts > TicksAtOrBefore(FStartTime + TruncUs(FDuration), ic->streams[videoStream]->time_base);
}

bool TPreviewDecoder::ShowFrame(AVFrame* frame) {
  const int w = frame->width, h = frame->height;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (!pSwsCtx || FSwsWidth != w || FSwsHeight != h || FSwsFormat != format) {
    // A converter of the picture's size and format, its rows split over as
    // many threads as there are cores: a 4K picture is converted in a few
    // milliseconds.
    if (pSwsCtx) av::sws_freeContext(pSwsCtx);
    pSwsCtx = av::sws_alloc_context();
    if (!pSwsCtx) return false;
    const std::pair<const char*, int64_t> options[] = {
        {"srcw", w}, {"srch", h}, {"src_format", format}, {"dstw", w}, {"dsth", h},
        {"dst_format", AV_PIX_FMT_RGBA}, {"sws_flags", SWS_BICUBIC}, {"threads", 0}};
    bool set = true;
    for (const auto& [name, value] : options) set = set && av::av_opt_set_int(pSwsCtx, name, value, 0) >= 0;
    if (!set || av::sws_init_context(pSwsCtx, nullptr, nullptr) < 0) {
      av::sws_freeContext(pSwsCtx);
      pSwsCtx = nullptr;
      return false;
    }
    FSwsWidth = w, FSwsHeight = h, FSwsFormat = format;
  }
  if (!pFrameRGB->buf[0] || pFrameRGB->width != w || pFrameRGB->height != h) {
    av::av_frame_unref(pFrameRGB);
    pFrameRGB->format = AV_PIX_FMT_RGBA;
    pFrameRGB->width = w;
    pFrameRGB->height = h;
    // FFmpeg's own alignment and padding: the converters write whole blocks.
    if (av::av_frame_get_buffer(pFrameRGB, 0) < 0) return false;
  }
  if (av::sws_scale_frame(pSwsCtx, pFrameRGB, frame) < 0) return false;
  FShown.time = frame->pts;
  FShown.last = IsLast();
  FShown.duration = frame->pkt_duration > 0 ? frame->pkt_duration : FrameStep();
  FShown.timeBase = ic->streams[videoStream]->time_base;
  FShown.seconds = static_cast<double>(frame->pts) * av_q2d(FShown.timeBase);
  FShown.timestamp = TruncUs(FShown.seconds);
  if (OnPicture) OnPicture(pFrameRGB);
  return true;
}

void TPreviewDecoder::ReleaseDecoder() {
  if (!ic || !pCodecCtx) return;
  // Freed, not kept idle: a threaded decoder holds its threads and their
  // pictures while it exists. The next frame asked for opens it again.
  av::avcodec_free_context(&pCodecCtx);
  if (pKeyCtx) av::avcodec_free_context(&pKeyCtx);
  if (pKeyFrame) av::av_frame_unref(pKeyFrame);
  // So does the converter.
  if (pSwsCtx) av::sws_freeContext(pSwsCtx);
  pSwsCtx = nullptr;
  // The shown picture lives on in the bitmap; the decoded frames and the
  // RGBA copy are made again when a frame is asked for.
  av::av_frame_unref(pPending);
  av::av_frame_unref(pFrameRGB);
  // The next frame follows the one shown: NextFrame decodes up to it again
  // (a seek alone could land anywhere before it, or after it).
  if (FShown.time != AV_NOPTS_VALUE)
    FResumeAt = FShown.time;
  else
    av::av_seek_frame(ic, -1, FShown.timestamp, AVSEEK_FLAG_BACKWARD);
  FDecodedTime = FHeldTime = FSoughtFor = AV_NOPTS_VALUE;
  FInputEnded = false;
  FLastFrameTime = AV_NOPTS_VALUE;
  // The decoder's threads freed their pictures into arenas of their own,
  // which no other thread reuses: give those pages back to the system.
  malloc_trim(0);
}

