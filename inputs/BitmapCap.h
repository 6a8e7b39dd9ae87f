// The bitmap inputs "bmpcap" and "bmpcap2": frames from a bitmap that the
// calling process draws into, as raw RGBA video with wall-clock time stamps.
//
// "bmpcap": the file name is the handle (RegisterObjectHandle) of an
// IGUIBitmap*; every read copies its pixels as they are at that moment, the
// reads spaced at the stream's rate (30000/1001 a second).
// "bmpcap2": the file name is the handle of a BitmapCapParams; every read asks
// its callback for the bitmap of the next frame, polling every 20 ms until the
// callback reports one ready. Objects named this way stay the caller's and must
// live until the input is closed.
#pragma once

#include <cstdint>
#include <functional>

#include "media/av_headers.h"
#include "media/avhelpers.h"

// Hands over the bitmap of the next frame: sets Bitmap and Ready := true when a
// frame is ready; while Ready stays false, Bitmap is not used.
using TGetBitmapCallback = std::function<void(IGUIBitmap*& Bitmap, bool& Ready)>;

struct BitmapCapParams {
  IGUIBitmap* Bitmap = nullptr;  // sizes the frames, read at open only
  TGetBitmapCallback Callback;
  int32_t FrameSize = 0;  // not used: the input computes it from Bitmap
};

extern const AVInputFormat bmpcap_demuxer;
extern const AVInputFormat bmpcap2_demuxer;
