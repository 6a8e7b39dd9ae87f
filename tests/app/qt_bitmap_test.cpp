#include "app/qt_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

TEST(QtBitmap, FrameToQImageAndBackWithPaddedRows) {
  const int w = 5, h = 3, pitch = 32;  // rows padded beyond w * 4
  std::vector<uint8_t> frame(w * h * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i + 3);
  std::vector<uint8_t> storage(pitch * h, 0xAB);
  QImage padded(storage.data(), w, h, pitch, QImage::Format_RGBA8888);
  TQImageBitmap bmp(padded);
  TAVBitmap view(frame.data(), w, h);
  view.CopyDataToBitmap(bmp);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(0, memcmp(storage.data() + y * pitch, frame.data() + y * w * 4, w * 4));
    EXPECT_EQ(storage[y * pitch + w * 4], 0xAB);
  }
  EXPECT_EQ(QColor(padded.pixel(1, 0)).red(), frame[4]);
  // Back from the padded rows: each row of the frame from its own row.
  padded.setPixelColor(2, 1, QColor(7, 8, 9, 10));
  view.CopyDataFromBitmap(bmp);
  for (int y = 0; y < h; ++y) EXPECT_EQ(0, memcmp(frame.data() + y * w * 4, storage.data() + y * pitch, w * 4));

  QImage empty;
  TQImageBitmap fresh(empty);
  view.CopyDataToBitmap(fresh);
  ASSERT_EQ(empty.size(), QSize(w, h));
  empty.setPixelColor(0, 0, QColor(10, 20, 30, 40));
  view.CopyDataFromBitmap(fresh);
  EXPECT_EQ(frame[0], 10);
  EXPECT_EQ(frame[3], 40);

  // A frame of the same size is copied into the same pixels: no new picture.
  const uchar* pixels = empty.constBits();
  view.CopyDataToBitmap(fresh);
  TQImageBitmap again(empty);
  again.SetHeight(h);
  again.SetWidth(w);
  EXPECT_EQ(empty.constBits(), pixels);
  EXPECT_EQ(empty.pixelColor(0, 0), QColor(frame[0], frame[1], frame[2], frame[3]));
}
