/*
 * Adapts a TStream found from the URL to FFmpeg's I/O callbacks. Stream_Open resolves the stream
 * with GetStreamFromUrl, rewinds it and allocates a context whose opaque pointer is the stream
 * itself. The read, write and seek callbacks forward to the stream. Stream_Close frees only the
 * context.
 */
#include "inputs/StreamProtocol.h"

#include "inputs/capture_common.h"
#include "media/avhelpers.h"
#include "media/avlib.h"

namespace {
int Stream_Read(void* opaque, uint8_t* buf, int size) {
  return GuardCallback([&] {
    int n = static_cast<TStream*>(opaque)->Read(buf, size);
    // TStream reports the end as 0, which FFmpeg expects as AVERROR_EOF.
    return n == 0 ? AVERROR_EOF : n;
  });
}

int Stream_Write(void* opaque, uint8_t* buf, int size) {
  return GuardCallback([&] { return static_cast<TStream*>(opaque)->Write(buf, size); });
}

int64_t Stream_Seek(void* opaque, int64_t pos, int whence) {
  auto* stream = static_cast<TStream*>(opaque);
  try {
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: return stream->Seek(pos, TStream::soBeginning);
      case SEEK_CUR: return stream->Seek(pos, TStream::soCurrent);
      case SEEK_END: return stream->Seek(pos, TStream::soEnd);
      case AVSEEK_SIZE: return stream->Size();
      // Any other origin reports position 0.
      default: return 0;
    }
  } catch (...) {
    return AVERROR(EIO);
  }
}

int Stream_Open(const std::string& url, bool write, AVIOContext** pb, const AVIOInterruptCB*) {
  return GuardCallback([&] {
    void* obj;
    try {
      obj = GetStreamFromUrl(url);
    } catch (const std::exception&) {
      return AVERROR(EINVAL);
    }
    if (!obj) return AVERROR(ENOENT);
    auto* stream = static_cast<TStream*>(obj);
    // Every open starts at the beginning, whatever position the caller left.
    stream->SetPosition(0);
    *pb = AllocSchemeContext(write, stream, Stream_Read, Stream_Write, Stream_Seek);
    return *pb ? 0 : AVERROR(ENOMEM);
  });
}

// The stream stays the caller's.
void Stream_Close(AVIOContext* pb) { FreeSchemeContext(pb); }
}  // namespace

const TAVUrlScheme stream_protocol{"stream", Stream_Open, Stream_Close};
