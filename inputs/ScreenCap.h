// The input "gdi": the X11 screen ($DISPLAY), or a rectangle of it that a
// region object describes, as raw RGBA video. The file name is 0 for the whole
// screen, or the handle (RegisterObjectHandle) of a TScreenRegion*. Every read
// grabs the rectangle (XShm where the server offers it, XGetImage otherwise)
// and scales what it got to the frame size fixed at open; a failed grab sends
// the previous frame again. Grabs are spaced at the stream's rate (25 a
// second): a faster reader waits for the next one.
#pragma once

#include "media/av_headers.h"

// A moving capture rectangle. Width and height are read once, at open; left and
// top (screen coordinates) before every grab, on the reading thread.
class TScreenRegion {
 public:
  virtual ~TScreenRegion() = default;
  virtual int RegionWidth() = 0;
  virtual int RegionHeight() = 0;
  virtual int RegionLeft() = 0;
  virtual int RegionTop() = 0;
};

extern const AVInputFormat gdi_demuxer;
