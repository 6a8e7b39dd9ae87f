// The preview's decoding side: opens one media file with FFmpeg, finds the
// picture on screen at a time (reading, seeking, counting a raw stream's key
// frames, decoding) and converts it to RGBA at the video's own size. It needs
// nothing of a GUI: the picture shown goes to OnPicture, which the preview
// control (app/AVPreview) copies into its bitmap; the benches and the tests
// drive it alike. One thread at a time uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/av_headers.h"
#include "media/key_frame_search.h"
#include "media/orientation.h"
#include "media/stream_runs.h"

// Seconds to whole microseconds, cut toward zero and kept inside 64 bits.
int64_t TruncUs(double seconds);

// The picture shown, as its stream times it.
struct TShownPicture {
  // Its presentation time (stream time base); AV_NOPTS_VALUE while none is
  // shown.
  int64_t time = AV_NOPTS_VALUE;
  // That time in seconds as the time base gives it, and in microseconds as
  // the preview's timestamp gives it (on the container's time line).
  double seconds = 0;
  int64_t timestamp = 0;
  // It is the stream's last picture, and lasts that long (time base).
  bool last = false;
  int64_t duration = 0;
  AVRational timeBase{1, AV_TIME_BASE};

  // Whether the picture is the stream's last and has ended by `us`
  // (microseconds on the container's time line): no picture is on screen
  // then.
  bool EndedBy(int64_t us) const;
};

class TPreviewDecoder : private IKeyFramePackets {
 public:
  // Whether the work under way is to be given up (a newer position came).
  using TAbandon = std::function<bool()>;
  enum class TResult { Shown, Nothing, Abandoned };

  TPreviewDecoder();
  ~TPreviewDecoder() override;
  TPreviewDecoder(const TPreviewDecoder&) = delete;
  TPreviewDecoder& operator=(const TPreviewDecoder&) = delete;

  // Where each picture shown goes: RGBA at the video's size (to be turned
  // upright by Turn()), valid during the call. Shown() already tells it.
  std::function<void(const AVFrame* rgba)> OnPicture;

  // Opens the file and shows its first picture; false with the reason in
  // ErrorMessage() (and HasPicture() telling whether the file has one).
  // Whatever was open before is closed first.
  bool Open(const std::string& file);
  void Close();
  bool IsOpen() const { return ic != nullptr; }

  // The container's duration in seconds; AV_NOPTS_VALUE / 1000000 when the
  // file does not tell its length (DurationKnown() false).
  double Duration() const { return FDuration; }
  bool DurationKnown() const { return FDurationKnown; }
  // The container's start time in microseconds.
  int64_t StartTime() const { return FStartTime; }
  bool HasPicture() const { return FHasPicture; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  // How the pictures are turned upright for showing.
  const TPictureTurn& Turn() const { return FTurn; }
  // The stream's frame rate: the prober's, else the decoder's; 0/1 when none
  // is known.
  AVRational PictureRate() const;
  const TShownPicture& Shown() const { return FShown; }
  // How many times the input was sought to a key frame since it was opened.
  int Seeks() const { return FSeeks; }

  // Shows the picture on screen at the time (microseconds on the
  // container's time line): the last that starts at or before it, the first
  // for an earlier time. Nothing when no picture could be decoded (the one
  // shown stays); Abandoned when `abandon` said so between two pictures,
  // the one shown staying and what was decoded kept to go on from.
  TResult ShowFrameAt(int64_t target, const TAbandon& abandon = {});
  // Shows at once a picture near the time, on the way to the exact one: the
  // key frame at or before it (one seek and one decode), or, where decoding
  // on from what was decoded reaches it, the latest picture decoded that is
  // not shown yet. False when nothing new was shown, also when `abandon`
  // said so during the seek or before the key frame's picture came.
  bool ShowNearFrameAt(int64_t target, const TAbandon& abandon = {});
  // Decodes and shows the picture after the one shown; false at the end.
  bool NextFrame();
  // Gives back the decoder with its threads and pictures: the picture shown
  // stays, and the next asked for opens the decoder again.
  void ReleaseDecoder();

 private:
  // A raw stream's key frame: how many pictures come before it and where it
  // begins in the file. They are counted once, as the file is opened.
  struct TRawKey {
    int64_t picture;
    int64_t pos;
    int64_t time;  // the time the demuxer gave it read from the start, or none
    int64_t pts, dts;  // the times its packet had read so
    // The pictures from its number on that decoding from it does not show
    // (an open GOP's shown before it, those before an intra refresh's
    // recovery point): the first picture it gives is shown that many
    // pictures after its number.
    int64_t dropped;
  };
  bool OpenFile();
  // A decoder of the stream opened with threads of those kinds (FFmpeg's
  // FF_THREAD_*), as many as the machine has cores; null on failure.
  AVCodecContext* NewDecoder(const AVStream* st, int threadTypes) const;
  // Opens pCodecCtx for the stream; frees it again on failure.
  bool OpenCodecContext(const AVStream* st);
  // Refuses a video stream the control cannot show; false with the reason
  // in FErrorMessage.
  bool CheckPicture(const AVCodecParameters* par);
  bool OpenDecoder(const AVStream* st);
  void CloseFile();
  // Decodes the next frame that can be shown, with its presentation time
  // (stream time base) in pts; false at the end of the stream.
  // False also when `abandon` says so before a packet is read.
  bool DecodeNextFrame(AVFrame* frame, const TAbandon& abandon = {});
  bool DecodeFrame(AVFrame* frame, const TAbandon& abandon = {});
  // Has the demuxer read the picture's packets alone.
  void ReadOnlyThePicture();
  // Reads the picture's next packet into pPacket, noting the key frames
  // read; false at the end of the input or on a read error, or when a
  // picture looked for has not come within the span.
  bool ReadVideoPacket();
  // Hands pPacket to the decoder and releases it.
  void SendVideoPacket();
  int64_t FrameTime(const AVFrame* frame);
  // One frame's duration at the picture's rate, in the stream's time base.
  int64_t FrameStep() const;
  // The picture's packets, as the key-frame search reads them (into pPacket).
  bool ReadPacket(AVPacket* pkt) override;
  void Sought() override;
  // The key-frame search's next landing (pPacket holds its packet), the
  // picture decoder started again and what the seek showed of the input
  // noted.
  TKeyFrameSearch::Landing Land(TKeyFrameSearch& search);
  // Forgets what was decoded before a seek.
  void ResetDecoding();
  // The flush ResetDecoding asked for, before the decoder is used again.
  void FlushIfPending();
  // Positions the input at a key frame at or before the time (stream time
  // base) and decodes its first showable frame into pFrame, going further
  // back while none comes or that frame starts after the time; from the
  // file's start the first frame is taken whatever its time. False when
  // nothing could be decoded, or when `abandon` said so on the way.
  bool SeekAndDecode(int64_t target, const TAbandon& abandon = {});
  // The key frame at or before the time decoded alone, on a decoder of its
  // own that is drained after that one packet (its slices decoded side by
  // side where the stream has them), and shown: the picture a seek and one
  // decode give, without the frames a threaded decoder takes in before it
  // gives its first. The picture decoder forgets what it decoded: the exact
  // picture is sought again. Unsuited where the key frame's picture cannot
  // be known to be the one the decoder shows first at its time (no
  // presentation time on its packet, a raw stream, the file's first
  // picture): SeekTo then finds it.
  enum class TKeyAlone { Shown, OnScreen, Abandoned, Unsuited };
  TKeyAlone ShowKeyFrameAlone(int64_t at, const TAbandon& abandon);
  // SeekAndDecode, going on from there after it: what was decoded is the
  // way to the time.
  bool SeekTo(int64_t target, const TAbandon& abandon = {});
  // The same for a raw stream: from the key frame counted at or before the
  // time, its pictures timed by their number.
  bool SeekRawAndDecode(int64_t target, const TAbandon& abandon = {});
  // Counts the raw stream's key frames and its length, reading it whole.
  void CountRawKeys();
  // Positions the raw stream at the key frame.
  bool SeekRawKey(const TRawKey& key);
  // A raw packet's time as the demuxer gives it (its presentation time, else
  // its decoding time).
  static int64_t RawPacketTime(const AVPacket* pkt);
  // Moves pPacket's times onto the time line read from the start.
  void KeepRawTimes();
  // The raw stream's key frame at or before the time (stream time base).
  const TRawKey& RawKeyAt(int64_t at) const;
  // A raw key frame's time: the demuxer's, else its number's.
  int64_t RawKeyTime(const TRawKey& key) const;
  // The time (microseconds on the container's time line) in the stream's
  // time base, far enough from the limits of 64 bits to go back from.
  int64_t StreamTicks(int64_t target) const;
  // Whether frames after the time (stream time base) were left out as
  // nothing refers to them: decoding on does not give them.
  bool SkippedPast(int64_t pts) const;
  // Has NextFrame decode up to the picture shown again where decoding on
  // would not give the picture after it.
  void KeepResumePoint();
  // Whether the time (stream time base) is reached sooner by decoding on from
  // the frame decoded last than by a seek.
  bool DecodesOnTo(int64_t at);
  // Whether a picture at `from` lies in the interval of the key frame a seek
  // to `at` starts from (or decoding on from it is the shorter way there).
  bool ReachesFrom(int64_t from, int64_t at);
  // From the frame in pFrame, which starts at or before the time, on to the
  // last frame that does; false when abandoned on the way.
  bool DecodeUpTo(int64_t at, const TAbandon& abandon = {});
  // Whether a frame's time (stream time base) lies past the file's end,
  // where no position reaches.
  bool PastTheEnd(int64_t pts) const;
  // Whether the frame in pFrame is the stream's last: nothing decoded after
  // it, and nothing left to decode.
  bool IsLast() const;
  bool ShowFrame(AVFrame* frame);

  AVFormatContext* ic = nullptr;
  int videoStream = -1;
  AVCodecContext* pCodecCtx = nullptr;
  const AVCodec* pCodec = nullptr;
  // The decoder of key frames alone (ShowKeyFrameAlone) and its picture;
  // opened at the first near picture sought.
  AVCodecContext* pKeyCtx = nullptr;
  AVFrame* pKeyFrame = nullptr;
  // A key frame sought came without a presentation time: they are not
  // decoded alone in this file.
  bool FKeysUntimed = false;
  AVFrame* pFrame = nullptr;
  // A decoded frame not shown yet: the one after the frame a seek showed.
  AVFrame* pPending = nullptr;
  // The frame shown converted to RGBA, in a buffer FFmpeg allocated with the
  // alignment and padding its converters need.
  AVFrame* pFrameRGB = nullptr;
  SwsContext* pSwsCtx = nullptr;
  // The size and format pSwsCtx converts.
  int FSwsWidth = 0, FSwsHeight = 0;
  AVPixelFormat FSwsFormat = AV_PIX_FMT_NONE;
  AVPacket* pPacket = nullptr;
  std::string FInputFile;
  bool FInputEnded = false;       // the demuxer is exhausted: the decoder drains
  bool FDrained = false;          // and has given its last frame
  bool FFlushPending = false;     // the decoder is flushed before it is fed again
  // Packets before this time (stream time base) are decoded without the
  // frames nothing refers to; the latest of them sent since the last seek.
  int64_t FSkipBefore = AV_NOPTS_VALUE;
  int64_t FLastSkippable = AV_NOPTS_VALUE;
  int64_t FLastFrameTime = AV_NOPTS_VALUE;
  bool FLastFrameUntimed = false;  // that frame came without a time of its own
  // The time of the frame in pFrame, while the decoder continues right
  // after it; unset after a seek or a failure.
  int64_t FDecodedTime = AV_NOPTS_VALUE;
  // The time of the picture in pFrame, decoded whole, also where decoding
  // cannot go on from it; unset once pFrame holds none.
  int64_t FHeldTime = AV_NOPTS_VALUE;
  // The time a seek decoded pFrame for, while decoding on from it reaches
  // that time as the seek's own decoding would.
  int64_t FSoughtFor = AV_NOPTS_VALUE;
  // How far the video stream's index times run ahead of the presentation
  // times (stream time base).
  int64_t FIndexLead = 0;
  // The demuxer's seeks land on key frames, so its index lists key frames;
  // false for formats sought by position and once a seek landed elsewhere.
  bool FSeeksLandOnKeys = true;
  // The input was sought since it was opened (Matroska reads its index of
  // key frames at its first seek).
  bool FSought = false;
  std::vector<TRawKey> FRawKeys;
  bool FRaw = false;  // the picture has no times: a raw stream
  // The end of its last picture (stream time base), as counted.
  int64_t FRawEnd = 0;
  // A raw stream's demuxer counts its times from 0 again after a seek by
  // position: the key frame sought, until its packet comes, then what the
  // packets read since are moved by.
  const TRawKey* FRawKeySought = nullptr;
  int64_t FRawShift = 0;
  // Each picture's decoding time read from the start, in decoding order,
  // and the number of the next picture read.
  std::vector<int64_t> FRawDts;
  size_t FRawNext = 0;
  // The number of entries of the picture's index after the last seek: an
  // index that grows as packets are read (a raw stream, Matroska without
  // its cues) lists nothing past what was read.
  int FIndexEntriesSought = -1;
  // The time of the latest key frame read since the last seek, and the
  // widest interval between two key frames read one after the other.
  int64_t FLastKeyRead = AV_NOPTS_VALUE;
  int64_t FKeySpacing = 0;
  // A packet of the picture was read since the file was opened.
  bool FVideoPacketRead = false;
  // The prober saw no packet of the picture, and none was read since: the
  // other streams are read too, and how far they ran is counted.
  bool FLookingForPicture = false;
  // The prober saw no packet of the picture stream: its rates are guesses.
  bool FRateGuessed = false;
  TStreamRuns FRuns;
  // After the decoder was given back, or decoding went on past the frame
  // shown and was given up: the time of the frame shown, which NextFrame
  // decodes up to again before it steps on.
  int64_t FResumeAt = AV_NOPTS_VALUE;
  // The time of the file's first frame, decoded when it was opened.
  int64_t FFirstFrameTime = AV_NOPTS_VALUE;
  TShownPicture FShown;
  int FSeeks = 0;
  int64_t FStartTime = 0;
  double FDuration = 0;
  bool FDurationKnown = false;
  TPictureTurn FTurn;
  bool FHasPicture = false;
  std::string FErrorMessage;
};
