#include "app/AVPreview.h"

#include <QMetaObject>
#include <QPainter>
#include <QThread>

#include <cmath>
#include <limits>

#include "app/qt_bitmap.h"
#include "media/avlib.h"
#include "media/host.h"

namespace {
// Seconds to whole microseconds, cut toward zero and kept inside 64 bits.
int64_t TruncUs(double seconds) {
  double us = std::trunc(seconds * 1000000.0);
  if (std::isnan(us)) return 0;
  if (us >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (us <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}
}  // namespace

TAVPreview::TAVPreview(QWidget* AOwner) : QWidget(AOwner) { LoadLibs(); }

TAVPreview::~TAVPreview() {
  if (ic || pCodecCtx || pFrame || pFrameRGB || buf_to_free || pSwsCtx || pPacket) CloseFile();
}

bool TAVPreview::OpenFile() {
  LoadLibs();
  if (av::avformat_open_input(&ic, FInputFile.c_str(), nullptr, nullptr) != 0) return false;
  if (av::avformat_find_stream_info(ic, nullptr) < 0) return false;
  videoStream = av::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  FDuration = static_cast<double>(ic->duration) / 1000000.0;
  if (videoStream < 0) return false;
  AVStream* st = ic->streams[videoStream];
  FFrameRate = st->r_frame_rate.den ? av_q2d(st->r_frame_rate) : 0;
  pCodec = av::avcodec_find_decoder(st->codecpar->codec_id);
  if (!pCodec) return false;
  pCodecCtx = av::avcodec_alloc_context3(pCodec);
  if (!pCodecCtx || av::avcodec_parameters_to_context(pCodecCtx, st->codecpar) < 0) return false;
  pCodecCtx->pkt_timebase = st->time_base;
  if (av::avcodec_open2(pCodecCtx, pCodec, nullptr) < 0) return false;
  pFrame = av::av_frame_alloc();
  pFrameRGB = av::av_frame_alloc();
  pPacket = av::av_packet_alloc();
  if (!pFrame || !pFrameRGB || !pPacket) return false;
  const int w = pCodecCtx->width, h = pCodecCtx->height;
  int size = av::av_image_get_buffer_size(AV_PIX_FMT_RGBA, w, h, 1);
  if (size <= 0) return false;
  buf_to_free = static_cast<uint8_t*>(av::av_malloc(static_cast<size_t>(size)));
  if (!buf_to_free) return false;
  if (av::av_image_fill_arrays(pFrameRGB->data, pFrameRGB->linesize, buf_to_free, AV_PIX_FMT_RGBA, w, h, 1) < 0)
    return false;
  pSwsCtx = av::sws_getContext(w, h, pCodecCtx->pix_fmt, w, h, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr,
                               nullptr);
  if (!pSwsCtx) return false;
  if (ic->start_time != AV_NOPTS_VALUE) FStartTime = ic->start_time;
  return true;
}

void TAVPreview::CloseFile() {
  if (pSwsCtx) av::sws_freeContext(pSwsCtx);
  pSwsCtx = nullptr;
  av::av_frame_free(&pFrame);
  av::av_frame_free(&pFrameRGB);
  av::av_packet_free(&pPacket);
  av::avcodec_free_context(&pCodecCtx);
  pCodec = nullptr;
  if (ic) av::avformat_close_input(&ic);
  if (buf_to_free) av::av_free(buf_to_free);
  buf_to_free = nullptr;
  FActive = false;
  Ftimestamp = 0;
}

void TAVPreview::NextFrame() {
  if (ic && DecodeNextFrame()) FActive = true;
}

bool TAVPreview::DecodeNextFrame() {
  while (av::av_read_frame(ic, pPacket) >= 0) {
    if (pPacket->stream_index != videoStream) {
      av::av_packet_unref(pPacket);
      continue;
    }
    int ret = av::avcodec_send_packet(pCodecCtx, pPacket);
    bool resend = ret == AVERROR(EAGAIN);  // a frame waits: take it, then send again
    bool got = av::avcodec_receive_frame(pCodecCtx, pFrame) >= 0;
    if (resend) av::avcodec_send_packet(pCodecCtx, pPacket);
    // A frame whose size or format differs from the scaler's is not shown.
    if (got && (pFrame->width != pCodecCtx->width || pFrame->height != pCodecCtx->height ||
                pFrame->format != pCodecCtx->pix_fmt))
      got = false;
    if (got) ShowFrame(pPacket);
    av::av_frame_unref(pFrame);
    av::av_packet_unref(pPacket);
    if (got) return true;
  }
  return false;
}

void TAVPreview::ShowFrame(const AVPacket* pkt) {
  av::sws_scale(pSwsCtx, pFrame->data, pFrame->linesize, 0, pCodecCtx->height, pFrameRGB->data,
                pFrameRGB->linesize);
  SaveAsBmp(pFrameRGB, pCodecCtx->width, pCodecCtx->height);
  if (pkt->pts != AV_NOPTS_VALUE)
    Ftimestamp = TruncUs(static_cast<double>(pkt->pts) * av_q2d(ic->streams[videoStream]->time_base));
}

void TAVPreview::SaveAsBmp(AVFrame* frame, int width, int height) {
  TQImageBitmap bmp(FBitmap);
  bmp.SetHeight(height);
  bmp.SetWidth(width);
  CopyDataToBmp(frame->data[0], bmp, width, height);
  DoBitmapChanged();
}

void TAVPreview::SeekFrameByTime() {
  if (!ic) return;
  Ftimestamp += FStartTime;
  if (Ftimestamp != 0) {
    if (av::av_seek_frame(ic, -1, Ftimestamp, AVSEEK_FLAG_BACKWARD) < 0) return;
    av::avcodec_flush_buffers(pCodecCtx);
  }
  NextFrame();
}

double TAVPreview::Gettimestamp() const { return static_cast<double>(Ftimestamp) / 1000000.0; }

void TAVPreview::Settimestamp(double Value) {
  if (TruncUs(Value) == Ftimestamp) return;
  if (!FActive) return;
  if (Value > FDuration) {
    Host().ShowMessage("timestamp can not be large than stream duration!");
    return;
  }
  Ftimestamp = TruncUs(Value);
  RunOnGuiThread([this] { SeekFrameByTime(); });
}

void TAVPreview::SeekToFrame(int32_t FrameNumber) {
  if (!FActive || FFrameRate <= 0) return;
  double T = FrameNumber / FFrameRate;
  Settimestamp(T);
  // Step on until the frame is reached; the end of the stream ends it too.
  while (ic && T - Gettimestamp() > 0.01)
    if (!DecodeNextFrame()) break;
}

void TAVPreview::ReleaseDecoder() {
  if (!ic || !pCodecCtx) return;
  const AVStream* st = ic->streams[videoStream];
  AVCodecContext* fresh = av::avcodec_alloc_context3(pCodec);
  if (fresh && av::avcodec_parameters_to_context(fresh, st->codecpar) >= 0) {
    fresh->pkt_timebase = st->time_base;
    if (av::avcodec_open2(fresh, pCodec, nullptr) >= 0) {
      av::avcodec_free_context(&pCodecCtx);
      pCodecCtx = fresh;
      av::av_seek_frame(ic, -1, Ftimestamp, AVSEEK_FLAG_BACKWARD);
      return;
    }
  }
  av::avcodec_free_context(&fresh);
}

void TAVPreview::PreviewImage() {
  RunOnGuiThread([this] {
    FActive = false;
    if (OpenFile()) {
      SeekFrameByTime();
      FActive = true;
      if (OnActive) OnActive(this);
    } else {
      CloseFile();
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
