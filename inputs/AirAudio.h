// The input "air": ALAC packets that another part of the process receives and
// puts into a TAVPacketQueue, read as an audio stream. The file name is the
// handle (RegisterObjectHandle) of an AirAudioParams; its format line gives
// twelve numbers: payload type (96), frame length, compatible version, bit
// depth, pb, mb, kb, channels, max run, max frame bytes, average bit rate and
// sample rate. A read blocks while the queue is empty; aborting the queue ends
// every read. Record and queue stay the caller's and must live until close.
#pragma once

#include "media/AVPacketQue.h"
#include "media/av_headers.h"

struct AirAudioParams {
  const char* FormatLine = nullptr;  // null reads as an empty line
  TAVPacketQueue* Queue = nullptr;
};

extern const AVInputFormat air_demuxer;
