// How a video stream's pictures are turned to be seen upright, as its display
// matrix says (a phone held upright records its pictures sideways). The
// converter turns the pictures it encodes and the preview the one it shows
// by this one rule, so both show the same picture.
#pragma once

#include <cstdint>

#include "media/av_headers.h"

struct TPictureTurn {
  // A quarter turn swaps the axes: which of the four ways, named after the
  // transpositions of FFmpeg's "transpose" filter.
  enum class Transpose { None, Clock, CClock, ClockFlip, CClockFlip };
  Transpose transpose = Transpose::None;
  // Mirrors, when the axes stay (both: half a turn).
  bool hflip = false, vflip = false;
  // Any other angle, clockwise in whole degrees (1 to 359): the picture turns
  // inside a frame of its own size, the corners filled with black.
  int degrees = 0;

  bool Upright() const { return transpose == Transpose::None && !hflip && !vflip && degrees == 0; }
  bool SwapsAxes() const { return transpose != Transpose::None; }
};

// The turn a stream's display matrix asks for; none without a matrix.
TPictureTurn StreamPictureTurn(const AVStream* st);

// Copies a packed 32-bit picture (width x height, rows pitch bytes apart)
// turned by a quarter-turn or mirror (not degrees) into dst, whose size is
// the turned one (axes swapped for a transposition).
void TurnPicture(const TPictureTurn& turn, const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst,
                 int dstPitch);
