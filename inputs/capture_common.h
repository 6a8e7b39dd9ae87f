// What the system's own input formats share: the 32-bit numbers read from
// their file names, the record FFmpeg is handed, the one stream each input
// creates, wall-clock packet stamps and the guard that keeps exceptions out
// of FFmpeg's callbacks.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "media/av_headers.h"

// Reads a 32-bit number from a file name: leading blanks (code 32), one sign,
// then decimal digits in the signed 32-bit range or "$", "x", "X", "0x", "0X"
// and hexadecimal digits forming any 32-bit pattern. Nothing may follow.
bool ReadReferenceText(const std::string& text, int32_t& value);

// The object that a file name names through the handle registry. Returns 0 and
// sets obj, AVERROR(EINVAL) for a text that is no number, AVERROR(ENOENT) for a
// number that names no registered object.
int LookupReferencedObject(const std::string& text, void*& obj);

// A zero-filled input-format record with no probe and no extensions: FFmpeg
// only uses it when a caller names it. Every input keeps a pointer to its own
// state object in the private data FFmpeg allocates.
AVInputFormat MakeInputFormatRecord(const char* name, int (*read_header)(AVFormatContext*),
                                    int (*read_packet)(AVFormatContext*, AVPacket*),
                                    int (*read_close)(AVFormatContext*));

// The input's state object, kept in FFmpeg's private data of the context.
template <class T>
T*& InputState(AVFormatContext* s) {
  return *static_cast<T**>(s->priv_data);
}

// The read_close of every input: frees the state object (its destructor
// stops what the input started).
template <class T>
int CloseInputState(AVFormatContext* s) {
  delete InputState<T>(s);
  InputState<T>(s) = nullptr;
  return 0;
}

// The input's one stream, with 64-bit time stamps in microseconds; nullptr
// when FFmpeg cannot create it.
AVStream* NewCaptureStream(AVFormatContext* s);

// Raw video of one whole frame per packet at a named nominal rate ("ntsc",
// "pal"), which becomes the stream's real base frame rate.
void SetRawVideoParameters(AVStream* st, AVPixelFormat pix_fmt, int width, int height, const char* rate);

// Spaces the reads of a source that always has a picture to give (the
// screen, a bitmap) at its stream's frame rate, so that a grab is made for
// every frame of that rate rather than as often as the reader asks. The first
// read is due at once; a reader that falls behind gets its next frame at once
// but is not made up for with a burst.
class TFramePacer {
 public:
  // Frames per second as the stream declares them; none paces nothing.
  void SetRate(AVRational rate);
  // Waits until the next frame is due: 0, or AVERROR_EXIT when FFmpeg's
  // interrupt callback asks to give up meanwhile.
  int Wait(const AVIOInterruptCB& interrupt);

 private:
  int64_t period_ = 0;  // microseconds
  int64_t next_ = AV_NOPTS_VALUE;
};

// Audio parameters with a bare channel count (no layout).
void SetAudioParameters(AVStream* st, AVCodecID codec_id, int sample_rate, int channels);

// Marks a filled packet as the stream's next one, stamped with the wall-clock
// time it was captured (now, when not given); returns its size.
int StampPacket(AVPacket* pkt, int64_t captured = AV_NOPTS_VALUE);

// width * height * 4, or -1 when that is negative or does not fit an int.
int FrameBytes(int width, int height);

// Runs a callback body; an exception becomes an FFmpeg error code instead of
// crossing into FFmpeg.
template <class F>
int GuardCallback(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  } catch (...) {
    return AVERROR(EIO);
  }
}
