// The number sixteen grey bars across a picture spell (the test pictures of
// the table of input kinds), bit 0 at the left: each bar's mean grey along
// the middle row, lit from half way. -1 for a picture too small to hold them.
#pragma once

#include <QImage>

inline int Bars(const QImage& image) {
  if (image.width() < 16 || image.height() < 1) return -1;
  const int y = image.height() / 2, w = image.width();
  int number = 0;
  for (int bar = 0; bar < 16; ++bar) {
    const int from = bar * w / 16, to = (bar + 1) * w / 16;
    long sum = 0;
    for (int x = from; x < to; ++x) sum += qGray(image.pixel(x, y));
    if (sum >= 128L * (to - from)) number |= 1 << bar;
  }
  return number;
}
