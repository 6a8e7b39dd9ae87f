// A control that opens one media file with FFmpeg and shows a single decoded
// video frame at a requested time. Opening, seeking, decoding and scaling run
// on the GUI thread; the frame is scaled to RGBA at the video's own size into
// the control's bitmap, and painting fits, stretches, tiles or nine-slices it
// into the control.
#pragma once

#include <QImage>
#include <QMarginsF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "media/av_headers.h"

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

  // The container's duration in seconds.
  double Duration() const { return FDuration; }
  const QImage& Bitmap() const { return FBitmap; }
  // Time of the frame shown (seconds on the container's time line), or the
  // target of the next seek.
  double timestamp() const { return Gettimestamp(); }
  // Shows the frame at Value seconds from the file's start (the key frame
  // at or before it).
  void Settimestamp(double Value);

  // Decodes and shows the next video frame from the current read position.
  void NextFrame();
  // Steps to the frame of that number (seconds = FrameNumber / frame rate).
  void SeekToFrame(int32_t FrameNumber);
  // Gives back the pictures the decoder keeps (while a conversion runs, say):
  // the frame shown stays, the decoder starts afresh from the key frame at or
  // before it and holds nothing until a frame is asked for again.
  void ReleaseDecoder();

  std::function<void(void* Sender)> OnActive;
  std::function<void(void* Sender)> OnError;

 protected:
  void paintEvent(QPaintEvent* event) override;
  virtual void DoBitmapChanged();

 private:
  bool OpenFile();
  void CloseFile();
  // Decodes one frame; true when a frame was shown.
  bool DecodeNextFrame();
  void ShowFrame(const AVPacket* pkt);
  void SeekFrameByTime();
  void PreviewImage();
  void SaveAsBmp(AVFrame* frame, int width, int height);
  double Gettimestamp() const;
  // Runs fn on the GUI thread: at once when called there, queued otherwise.
  void RunOnGuiThread(const std::function<void()>& fn);

  double FFrameRate = 0;
  std::string FInputFile;
  int64_t Ftimestamp = 0;
  QImage FBitmap;
  bool FActive = false;
  AVFormatContext* ic = nullptr;
  int videoStream = -1;
  AVCodecContext* pCodecCtx = nullptr;
  const AVCodec* pCodec = nullptr;
  AVFrame* pFrame = nullptr;
  AVFrame* pFrameRGB = nullptr;
  uint8_t* buf_to_free = nullptr;
  SwsContext* pSwsCtx = nullptr;
  AVPacket* pPacket = nullptr;
  int64_t FStartTime = 0;
  double FDuration = 0;
  bool FDisableInterpolation = false;
  TImageWrapMode FWrapMode = TImageWrapMode::Fit;
  QMarginsF FBitmapMargins;
};
