#include "app/qt_bitmap.h"

namespace {
QImage Resized(int w, int h) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(Qt::transparent);
  return img;
}
}  // namespace

void TQImageBitmap::SetWidth(int w) {
  w_ = w;
  image_ = Resized(w_, h_);
}

void TQImageBitmap::SetHeight(int h) {
  h_ = h;
  image_ = Resized(w_, h_);
}

uint8_t* TQImageBitmap::Map(bool write, int& pitch) {
  if (image_.isNull() || image_.width() <= 0 || image_.height() <= 0) return nullptr;
  if (image_.format() != QImage::Format_RGBA8888) image_.convertTo(QImage::Format_RGBA8888);
  pitch = static_cast<int>(image_.bytesPerLine());
  return write ? image_.bits() : const_cast<uint8_t*>(image_.constBits());
}
