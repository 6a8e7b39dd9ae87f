// QImage (RGBA8888) as the GUI bitmap of the frame copies.
#pragma once

#include <QImage>

#include "media/avhelpers.h"

class TQImageBitmap : public IGUIBitmap {
 public:
  explicit TQImageBitmap(QImage& image) : image_(image), w_(image.width()), h_(image.height()) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  void SetWidth(int w) override;
  void SetHeight(int h) override;
  uint8_t* Map(bool write, int& pitch) override;
  void Unmap() override {}

 private:
  void Resize();
  QImage& image_;
  int w_, h_;  // the size asked for, kept while one side is still 0
};
