#include "app/AVPreview.h"

#include <QMetaObject>
#include <QPainter>
#include <QThread>

#include <algorithm>

#include "app/qt_bitmap.h"
#include "media/avlib.h"
#include "media/host.h"
#include "media/orientation.h"

TAVPreview::TAVPreview(QWidget* AOwner) : QWidget(AOwner) {
  LoadLibs();
  // Called on the thread that runs the decoder, as it shows a picture: the
  // GUI thread's goes into the bitmap at once, the scrubbing thread's is
  // handed over.
  FDecoder.OnPicture = [this](const AVFrame* rgba) {
    if (QThread::currentThread() == thread()) {
      SaveAsBmp(rgba, rgba->width, rgba->height);
      return;
    }
    // Into the bitmap the screen showed before, given back: a picture of the
    // same size is written over, not allocated and cleared again.
    QImage image;
    {
      std::lock_guard<std::mutex> lock(FLock);
      image = std::move(FSpare);
    }
    TurnInto(image, rgba, rgba->width, rgba->height);
    {
      std::lock_guard<std::mutex> lock(FLock);
      FMadeImage = std::move(image);
      FMadeShown = FDecoder.Shown();
      FMade = true;
    }
    QMetaObject::invokeMethod(this, [this] { TakeMade(); }, Qt::QueuedConnection);
  };
}

TAVPreview::~TAVPreview() {
  if (FScrubber.joinable()) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FQuit = true;
      ++FJob;
    }
    FWake.notify_all();
    FScrubber.join();
  }
  CloseFile();
}

bool TAVPreview::OpenFile() {
  LoadLibs();
  StopScrub();
  const bool opened = FDecoder.Open(FInputFile);
  FStartTime = FDecoder.StartTime();
  return opened;
}

void TAVPreview::CloseFile() {
  StopScrub();
  FDecoder.Close();
  FActive = false;
  Ftimestamp = 0;
}

bool TAVPreview::PictureEndedBy(double Value) const {
  if (!FActive) return false;
  return FShown.EndedBy(TruncUs(Value) + FStartTime);
}

void TAVPreview::NextFrame() {
  StopScrub();
  if (!FDecoder.IsOpen()) return;
  if (!FDecoder.NextFrame()) return;
  TakeShown();
  FActive = true;
}

void TAVPreview::TakeShown() {
  FShown = FDecoder.Shown();
  Ftimestamp = FShown.timestamp;
  if (OnShown) OnShown(this);
}

void TAVPreview::Scrub(double Value) {
  if (!FActive) return;
  if (DurationKnown() && Value > Duration()) {
    Host().ShowMessage("timestamp can not be large than stream duration!");
    return;
  }
  // A time before the start shows the first frame.
  const int64_t target = std::max<int64_t>(TruncUs(Value), 0) + FStartTime;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Its picture is on screen, and nothing else is coming.
    if (!FQueued && !FRunning && FScrubbedTo == target) return;
    FQueuedTarget = target;
    FQueued = true;
    FScrubbedTo = AV_NOPTS_VALUE;
    ++FJob;
  }
  if (!FScrubber.joinable()) FScrubber = std::thread([this] { ScrubLoop(); });
  FWake.notify_one();
}

bool TAVPreview::ScrubPending() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FQueued || FRunning || FMade;
}

void TAVPreview::FinishScrub() {
  {
    std::unique_lock<std::mutex> lock(FLock);
    FRest.wait(lock, [this] { return !FQueued && !FRunning; });
  }
  TakeMade();
}

void TAVPreview::StopScrub() {
  {
    std::unique_lock<std::mutex> lock(FLock);
    if (FQueued || FRunning) {
      FQueued = false;
      ++FJob;
      FRest.wait(lock, [this] { return !FRunning; });
    }
    FScrubbedTo = AV_NOPTS_VALUE;
  }
  TakeMade();
}

void TAVPreview::TakeMade() {
  QImage image;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FMade) return;
    FMade = false;
    image = std::move(FMadeImage);
    FShown = FMadeShown;
    // The bitmap shown so far goes back to the scrubbing thread to be
    // written over.
    FSpare = std::move(FBitmap);
  }
  FBitmap = std::move(image);
  Ftimestamp = FShown.timestamp;
  DoBitmapChanged();
  if (OnShown) OnShown(this);
}

void TAVPreview::ScrubLoop() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FWake.wait(lock, [this] { return FQuit || FQueued; });
    if (FQuit) return;
    const int64_t target = FQueuedTarget;
    const uint64_t job = FJob;
    FQueued = false;
    FRunning = true;
    lock.unlock();
    ScrubTo(target, job);
    lock.lock();
    FRunning = false;
    // Its picture is the one on screen, unless a newer time came.
    if (FJob == job) FScrubbedTo = target;
    FRest.notify_all();
  }
}

void TAVPreview::ScrubTo(int64_t target, uint64_t job) {
  const auto abandon = [this, job] { return FJob.load() != job; };
  // At once what is near; then, while no newer time comes, the exact one.
  // A newer time gives up the seek to the key frame near an older one, so
  // that the time the slider rests at is sought at once; but not two seeks
  // in a row, so that key frames are still shown while it moves on faster
  // than one is sought.
  const bool shown = FDecoder.ShowNearFrameAt(target, FNearGivenUp ? TPreviewDecoder::TAbandon{} : abandon);
  FNearGivenUp = !shown && abandon();
  if (abandon()) return;
  FDecoder.ShowFrameAt(target, abandon);
}

void TAVPreview::SaveAsBmp(const AVFrame* frame, int width, int height) {
  TurnInto(FBitmap, frame, width, height);
  DoBitmapChanged();
}

void TAVPreview::TurnInto(QImage& image, const AVFrame* frame, int width, int height) const {
  // The picture as the conversion's output shows it: turned upright.
  const TPictureTurn& turn = FDecoder.Turn();
  const bool swap = turn.SwapsAxes();
  TQImageBitmap bmp(image);
  bmp.SetHeight(swap ? width : height);
  bmp.SetWidth(swap ? height : width);
  if (turn.Upright()) {
    CopyDataToBmp(frame->data[0], bmp, width, height, frame->linesize[0]);
  } else if (turn.degrees == 0) {
    int pitch = 0;
    if (uint8_t* pixels = bmp.Map(true, pitch))
      TurnPicture(turn, frame->data[0], frame->linesize[0], width, height, pixels, pitch);
  } else {
    // Turned about its centre inside a frame of its own size, the corners
    // black, as the converter's rotate filter does.
    const QImage picture(frame->data[0], width, height, frame->linesize[0], QImage::Format_RGBA8888);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(width / 2.0, height / 2.0);
    p.rotate(turn.degrees);
    p.translate(-width / 2.0, -height / 2.0);
    p.drawImage(0, 0, picture);
  }
}

void TAVPreview::SeekFrameByTime() {
  if (!FDecoder.IsOpen()) return;
  // A time before the start shows the first frame.
  const int64_t target = std::max<int64_t>(Ftimestamp, 0) + FStartTime;
  // Nothing to show: the frame shown stays, and so does its time.
  FDecoder.ShowFrameAt(target);
  TakeShown();
}

double TAVPreview::Gettimestamp() const { return static_cast<double>(Ftimestamp) / 1000000.0; }

void TAVPreview::Settimestamp(double Value) {
  // What a scrub was decoding gives way.
  StopScrub();
  // The time asked for counts from the file's start, the frame's own on the
  // container's time line.
  if (TruncUs(Value) + FStartTime == Ftimestamp) return;
  if (!FActive) return;
  // A file that does not tell its length is sought like any other: past its
  // end the last frame stays.
  if (DurationKnown() && Value > Duration()) {
    Host().ShowMessage("timestamp can not be large than stream duration!");
    return;
  }
  Ftimestamp = TruncUs(Value);
  RunOnGuiThread([this] { SeekFrameByTime(); });
}

void TAVPreview::SeekToFrame(int32_t FrameNumber) {
  StopScrub();
  const double rate = FActive ? av_q2d(FDecoder.PictureRate()) : 0;
  if (rate <= 0) return;
  double T = FrameNumber / rate;
  Settimestamp(T);
  // A time that rounds just below the frame's own: step on to it; the end of
  // the stream ends the steps.
  while (FDecoder.IsOpen() && T - (Gettimestamp() - FStartTime / 1000000.0) > 0.01) {
    const int64_t before = Ftimestamp;
    NextFrame();
    if (Ftimestamp == before) break;
  }
}

void TAVPreview::ReleaseDecoder() {
  StopScrub();
  FDecoder.ReleaseDecoder();
}

void TAVPreview::PreviewImage() {
  RunOnGuiThread([this] {
    FActive = false;
    if (OpenFile()) {
      TakeShown();
      FActive = true;
      if (OnActive) OnActive(this);
    } else {
      CloseFile();
      FShown = TShownPicture();
      // The file before's picture is not this one's.
      FBitmap = QImage();
      update();
      // A picture the control cannot show is said at once; a file without
      // one is left to the owner, which knows it from HasPicture.
      if (HasPicture()) Host().ShowMessage(ErrorMessage());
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
  // Qt hands a smooth draw of more than about a hundred rows to its thread
  // pool and waits: while the decoders keep every core busy, the window
  // waits with it, several milliseconds for a fraction of one. Drawn in
  // bands of fewer rows, each is drawn here at once, the same pixels.
  constexpr int kBand = 64;
  if (highSpeed || dst.height() <= kBand) {
    p.drawImage(dst, bmp, src);
    return;
  }
  // Bands on whole rows, so that neighbours meet without a seam.
  const QRect whole = dst.toAlignedRect();
  for (int top = whole.top(); top <= whole.bottom(); top += kBand) {
    p.save();
    p.setClipRect(QRect(whole.left(), top, whole.width(), std::min(kBand, whole.bottom() + 1 - top)), Qt::IntersectClip);
    p.drawImage(dst, bmp, src);
    p.restore();
  }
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
