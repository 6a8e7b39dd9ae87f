// A control that opens one media file with FFmpeg and shows the video frame
// on screen at a requested time. The decoding side (media/preview_decoder)
// opens, seeks, decodes and converts the frame shown to RGBA at the video's
// own size; the control copies it into its bitmap, and painting fits,
// stretches, tiles or nine-slices it into the control. Opening and
// Settimestamp run on the GUI thread; Scrub, which the window's slider uses,
// decodes on a thread of the control's own while the GUI goes on.
#pragma once

#include <QImage>
#include <QMarginsF>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "media/av_headers.h"
#include "media/preview_decoder.h"

enum class TImageWrapMode { Original, Fit, Stretch, Tile, Center };

class TAVPreview : public QWidget {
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
  double Duration() const { return FDecoder.Duration(); }
  // Whether the file opened last tells its length.
  bool DurationKnown() const { return FDecoder.DurationKnown(); }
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
  double ShownFrameTime() const { return FShown.seconds; }
  // Shows the frame on screen at Value seconds from the file's start: the
  // last frame that starts at or before it (the first frame for an earlier
  // time).
  void Settimestamp(double Value);
  // Whether the file opened last has a video stream that carries pictures;
  // false for a sound-only file, or one whose listed picture stream holds no
  // packet, which the control cannot show.
  bool HasPicture() const { return FDecoder.HasPicture(); }
  // Why the last open failed, for the user; empty after a successful open.
  const std::string& ErrorMessage() const { return FDecoder.ErrorMessage(); }

  // Whether the frame shown is the picture stream's last and has ended by
  // Value seconds from the file's start: no picture is on screen then.
  bool PictureEndedBy(double Value) const;
  // Decodes and shows the next video frame from the current read position.
  void NextFrame();
  // Steps to the frame of that number (seconds = FrameNumber / frame rate).
  void SeekToFrame(int32_t FrameNumber);
  // Gives back the decoder with its threads and pictures (while a conversion
  // runs, say): the frame shown stays, and the next frame asked for opens the
  // decoder again from the key frame at or before it. A scrub pending is
  // given up.
  void ReleaseDecoder();

  // Moves to Value seconds from the file's start without waiting, as a
  // slider dragged: the key frame at or before the time (one seek and one
  // decode), or a picture decoded nearer to it, is shown as soon as it is
  // there, then the picture Settimestamp shows, decoded on the control's
  // own thread a picture at a time. A newer time gives up what is pending.
  // Each picture comes with OnShown, on the GUI thread.
  void Scrub(double Value);
  // Whether the picture of the time scrubbed to last is still to come.
  bool ScrubPending() const;
  // Waits for it and shows it (Start Time and End Time take it).
  void FinishScrub();

  std::function<void(void* Sender)> OnActive;
  std::function<void(void* Sender)> OnError;
  // A picture was shown: timestamp() tells its time.
  std::function<void(void* Sender)> OnShown;

 protected:
  void paintEvent(QPaintEvent* event) override;
  virtual void DoBitmapChanged();

 private:
  bool OpenFile();
  void CloseFile();
  // The decoder's picture copied into the bitmap, turned upright.
  void SaveAsBmp(const AVFrame* frame, int width, int height);
  void TurnInto(QImage& image, const AVFrame* frame, int width, int height) const;
  void SeekFrameByTime();
  void PreviewImage();
  double Gettimestamp() const;
  // Runs fn on the GUI thread: at once when called there, queued otherwise.
  void RunOnGuiThread(const std::function<void()>& fn);
  // After the decoder showed a picture: its time is the control's.
  void TakeShown();
  // The scrubbing thread: waits for a time, shows what is near it at once,
  // then decodes on to the exact picture while no newer time comes.
  void ScrubLoop();
  void ScrubTo(int64_t target, uint64_t job);
  // Gives up a scrub pending and waits until the thread rests, the picture
  // it made last taken; before the GUI thread uses the decoder itself.
  void StopScrub();
  // Takes the picture the thread made last into the bitmap.
  void TakeMade();

  std::string FInputFile;
  int64_t Ftimestamp = 0;
  QImage FBitmap;
  bool FActive = false;
  // Reading, seeking and decoding: the decoding side, apart from painting.
  TPreviewDecoder FDecoder;
  // The picture shown, as the decoder timed it.
  TShownPicture FShown;
  int64_t FStartTime = 0;
  // The scrubbing thread, started at the first scrub. It alone uses the
  // decoder while a time is queued or being decoded; FLock guards what
  // follows, up to FMadeShown.
  std::thread FScrubber;
  mutable std::mutex FLock;
  std::condition_variable FWake, FRest;
  bool FQuit = false;
  bool FQueued = false, FRunning = false;
  int64_t FQueuedTarget = 0;
  // The time (microseconds on the container's time line) whose exact
  // picture was shown last by a scrub.
  int64_t FScrubbedTo = AV_NOPTS_VALUE;
  // The picture the thread made and the GUI thread has not taken yet.
  bool FMade = false;
  QImage FMadeImage;
  // The bitmap shown before the last one taken, for the thread to write the
  // next picture into.
  QImage FSpare;
  TShownPicture FMadeShown;
  // The number of the newest time scrubbed to: the thread gives up older
  // ones between two pictures.
  std::atomic<uint64_t> FJob{0};
  // The scrubbing thread's own: the seek near the time before was given up.
  bool FNearGivenUp = false;
  bool FDisableInterpolation = false;
  TImageWrapMode FWrapMode = TImageWrapMode::Fit;
  QMarginsF FBitmapMargins;
};
