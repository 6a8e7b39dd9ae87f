#include "app/qt_bitmap.h"

void TQImageBitmap::Resize() {
  // A picture of the same size keeps its pixels: the frames that follow
  // overwrite them, so nothing is allocated or cleared per frame.
  if (image_.width() == w_ && image_.height() == h_ && image_.format() == QImage::Format_RGBA8888) return;
  image_ = QImage(w_, h_, QImage::Format_RGBA8888);
  image_.fill(Qt::transparent);
}

void TQImageBitmap::SetWidth(int w) {
  w_ = w;
  Resize();
}

void TQImageBitmap::SetHeight(int h) {
  h_ = h;
  Resize();
}

uint8_t* TQImageBitmap::Map(bool write, int& pitch) {
  if (image_.isNull() || image_.width() <= 0 || image_.height() <= 0) return nullptr;
  if (image_.format() != QImage::Format_RGBA8888) image_.convertTo(QImage::Format_RGBA8888);
  pitch = static_cast<int>(image_.bytesPerLine());
  return write ? image_.bits() : const_cast<uint8_t*>(image_.constBits());
}
