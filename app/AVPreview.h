// A control that opens one media file with FFmpeg and shows the video frame
// on screen at a requested time. Opening, seeking, decoding and scaling run
// on the GUI thread; only the frame shown is converted to RGBA, at the video's
// own size, into the control's bitmap, and painting fits, stretches, tiles or
// nine-slices it into the control.
#pragma once

#include <QImage>
#include <QMarginsF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/av_headers.h"
#include "media/key_frame_search.h"
#include "media/orientation.h"
#include "media/raw_pictures.h"
#include "media/stream_runs.h"

enum class TImageWrapMode { Original, Fit, Stretch, Tile, Center };

class TAVPreview : public QWidget, private IKeyFramePackets {
  Q_OBJECT

 public:
  explicit TAVPreview(QWidget* AOwner = nullptr);
  ~TAVPreview() override;

  const std::string& InputFile() const { return FInputFile; }
  void SetInputFile(const std::string& Value);
  bool Active() const { return FActive; }
  void SetActive(bool Value);
  TImageWrapMode WrapMode() const { return FWrapMode; }
  void SetWrapMode(TImageWrapMode Value);
  bool DisableInterpolation() const { return FDisableInterpolation; }
  void SetDisableInterpolation(bool Value) { FDisableInterpolation = Value; }
  // Nine-slice margins in bitmap pixels (left, top, right, bottom).
  const QMarginsF& BitmapMargins() const { return FBitmapMargins; }
  void SetBitmapMargins(const QMarginsF& Value);

  // The container's duration in seconds; AV_NOPTS_VALUE / 1000000 (far
  // below 0) when the file does not tell its length.
  double Duration() const { return FDuration; }
  // Whether the file opened last tells its length.
  bool DurationKnown() const { return FDurationKnown; }
  // The container's start time in seconds: timestamp() minus it is the time
  // of the frame shown from the file's start.
  double StartTime() const { return static_cast<double>(FStartTime) / 1000000.0; }
  // The frame shown, upright as the conversion turns it (the stream's display
  // matrix applied).
  const QImage& Bitmap() const { return FBitmap; }
  // Time of the frame shown (seconds on the container's time line).
  double timestamp() const { return Gettimestamp(); }
  // The presentation time of the frame shown in seconds, exactly as its
  // stream's time base gives it (timestamp() is cut to microseconds).
  double ShownFrameTime() const { return FShownSeconds; }
  // Shows the frame on screen at Value seconds from the file's start: the
  // last frame that starts at or before it (the first frame for an earlier
  // time).
  void Settimestamp(double Value);
  // Whether the file opened last has a video stream that carries pictures;
  // false for a sound-only file, or one whose listed picture stream holds no
  // packet, which the control cannot show.
  bool HasPicture() const { return FHasPicture; }
  // Why the last open failed, for the user; empty after a successful open.
  const std::string& ErrorMessage() const { return FErrorMessage; }

  // Whether the frame shown is the picture stream's last and has ended by
  // Value seconds from the file's start: no picture is on screen then.
  bool PictureEndedBy(double Value) const;
  // Decodes and shows the next video frame from the current read position.
  void NextFrame();
  // Steps to the frame of that number (seconds = FrameNumber / frame rate).
  void SeekToFrame(int32_t FrameNumber);
  // Gives back the decoder with its threads and pictures (while a conversion
  // runs, say): the frame shown stays, and the next frame asked for opens the
  // decoder again from the key frame at or before it.
  void ReleaseDecoder();

  std::function<void(void* Sender)> OnActive;
  std::function<void(void* Sender)> OnError;

 protected:
  void paintEvent(QPaintEvent* event) override;
  virtual void DoBitmapChanged();

 private:
  // A raw stream's key frame: how many pictures come before it and where it
  // begins in the file. They are counted once, as the file is opened.
  struct TRawKey {
    int64_t picture;
    int64_t pos;
    int64_t time;  // the time the demuxer gave it read from the start, or none
    int64_t pts, dts;  // the times its packet had read so
    // The pictures after it in decoding order but shown before it that
    // decoding from it drops (an open GOP's): its own picture is shown that
    // many pictures after its number.
    int64_t dropped;
  };
  bool OpenFile();
  // Refuses a video stream the control cannot show; false with the reason
  // in FErrorMessage.
  // Opens pCodecCtx for the stream; frees it again on failure.
  bool OpenCodecContext(const AVStream* st);
  bool CheckPicture(const AVCodecParameters* par);
  bool OpenDecoder(const AVStream* st);
  void CloseFile();
  // Decodes the next frame that can be shown, with its presentation time
  // (stream time base) in pts; false at the end of the stream.
  bool DecodeNextFrame(AVFrame* frame);
  bool DecodeFrame(AVFrame* frame);
  // Has the demuxer read the picture's packets alone.
  void ReadOnlyThePicture();
  // Reads the picture's next packet into pPacket, noting the key frames
  // read; false at the end of the input or on a read error, or when a
  // picture looked for has not come within the span.
  bool ReadVideoPacket();
  // Hands pPacket to the decoder and releases it.
  void SendVideoPacket();
  int64_t FrameTime(const AVFrame* frame);
  // The stream's frame rate: the prober's, else the decoder's; the decoder's
  // first where the prober did not reach the pictures (they begin late).
  // 0/1 when none is known.
  AVRational PictureRate() const;
  // One frame's duration at that rate, in the stream's time base.
  int64_t FrameStep() const;
  // The picture's packets, as the key-frame search reads them (into pPacket).
  bool ReadPacket(AVPacket* pkt) override;
  void Sought() override;
  // Forgets what was decoded before a seek.
  void ResetDecoding();
  // Positions the input at a key frame at or before the time (stream time
  // base) and decodes its first showable frame into pFrame, going further
  // back while none comes or that frame starts after the time; from the
  // file's start the first frame is taken whatever its time. False when
  // nothing could be decoded.
  bool SeekAndDecode(int64_t target);
  // The same for a raw stream: from the key frame counted at or before the
  // time, its pictures timed by their number.
  bool SeekRawAndDecode(int64_t target);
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
  // Shows the frame on screen at the time (microseconds on the container's
  // time line); false when no frame was shown.
  bool ShowFrameAt(int64_t target);
  // Whether the time (stream time base) is reached sooner by decoding on from
  // the frame shown than by a seek.
  bool DecodesOnTo(int64_t at);
  // From the frame in pFrame, which starts at or before the time, on to the
  // last frame that does.
  void DecodeUpTo(int64_t at);
  bool ShowFrame(AVFrame* frame);
  void SeekFrameByTime();
  void PreviewImage();
  void SaveAsBmp(AVFrame* frame, int width, int height);
  double Gettimestamp() const;
  // Runs fn on the GUI thread: at once when called there, queued otherwise.
  void RunOnGuiThread(const std::function<void()>& fn);

  std::string FInputFile;
  int64_t Ftimestamp = 0;
  QImage FBitmap;
  bool FActive = false;
  AVFormatContext* ic = nullptr;
  int videoStream = -1;
  AVCodecContext* pCodecCtx = nullptr;
  const AVCodec* pCodec = nullptr;
  AVFrame* pFrame = nullptr;
  // A decoded frame not shown yet: the one after the frame a seek showed.
  AVFrame* pPending = nullptr;
  // The frame shown converted to RGBA, in a buffer FFmpeg allocated with the
  // alignment and padding its converters need.
  AVFrame* pFrameRGB = nullptr;
  SwsContext* pSwsCtx = nullptr;
  AVPacket* pPacket = nullptr;
  bool FInputEnded = false;       // the demuxer is exhausted: the decoder drains
  bool FDrained = false;          // and has given its last frame
  // The frame shown is the stream's last, and lasts that long (time base).
  bool FShownLast = false;
  int64_t FShownDuration = 0;
  // Packets before this time (stream time base) are decoded without the
  // frames nothing refers to; the latest of them sent.
  int64_t FSkipBefore = AV_NOPTS_VALUE;
  int64_t FLastSkippable = AV_NOPTS_VALUE;
  int64_t FLastFrameTime = AV_NOPTS_VALUE;
  bool FLastFrameUntimed = false;  // that frame came without a time of its own
  // The time of the frame shown (in pFrame), while the decoder continues
  // right after it; unset after a seek or a failure.
  int64_t FShownTime = AV_NOPTS_VALUE;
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
  // After the decoder was given back: the time of the frame shown, which
  // NextFrame decodes up to again before it steps on.
  int64_t FResumeAt = AV_NOPTS_VALUE;
  // The time of the file's first frame, decoded when it was opened.
  int64_t FFirstFrameTime = AV_NOPTS_VALUE;
  // The frame shown: its time in seconds as its time base gives it, and
  // that time in microseconds as timestamp() gives it.
  double FShownSeconds = 0;
  int64_t FShownTimestamp = 0;
  int64_t FStartTime = 0;
  double FDuration = 0;
  bool FDurationKnown = false;
  // How the pictures are turned upright for showing.
  TPictureTurn FTurn;
  bool FHasPicture = false;
  std::string FErrorMessage;
  bool FDisableInterpolation = false;
  TImageWrapMode FWrapMode = TImageWrapMode::Fit;
  QMarginsF FBitmapMargins;
};
