// The URL scheme "stream:": FFmpeg reads, writes and seeks an in-process
// stream object. The URL is "stream:" and the handle (RegisterObjectHandle) of
// a TStream*, optionally followed by a file-name extension ("stream:12.mp4").
// The stream stays the caller's and must live until the URL is closed.
#pragma once

#include <cstdint>

#include "media/registry.h"

// The operations the scheme needs of a stream object.
class TStream {
 public:
  enum TSeekOrigin { soBeginning, soCurrent, soEnd };
  virtual ~TStream() = default;
  virtual int64_t Size() = 0;
  // Bytes moved; Read returns 0 at the end.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
};

extern const TAVUrlScheme stream_protocol;
