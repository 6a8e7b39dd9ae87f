/*
 * Implements the "buffer:" URL scheme. Buffer_Open drops the seven-character prefix and opens the
 * rest through FindOwnIO's scheme or avio_open2, then wraps it in a read-only context. Buffer_Read
 * repeats partial reads until the block is full, and Buffer_Seek forwards seeks.
 * BufferProtocolData is the context's opaque state; only Buffer_Close frees it, closing the inner
 * URL the way it was opened.
 */
#include "inputs/BufferProtocol.h"

#include <memory>

#include "inputs/StreamProtocol.h"
#include "inputs/capture_common.h"
#include "media/avlib.h"
#include "media/pipe_io.h"

namespace {
struct BufferProtocolData {
  int word = 0;  // cleared by every read
  AVIOContext* inner = nullptr;
  const TAVUrlScheme* inner_scheme = nullptr;  // when the inner URL is one of ours
};

int Buffer_Read(void* opaque, uint8_t* buf, int size) {
  auto& d = *static_cast<BufferProtocolData*>(opaque);
  d.word = 0;
  int left = size;
  while (left > 0) {
    int n = av::avio_read_partial(d.inner, buf + (size - left), left);
    // A zero or EOF stops the loop, and whatever was gathered so far is still returned.
    if (n == 0 || n == AVERROR_EOF) break;
    if (n < 0) return -1;
    left -= n;
  }
  const int gathered = size - left;
  // EOF is returned only when nothing arrived; 3000 of 4096 bytes returns 3000.
  return gathered > 0 ? gathered : AVERROR_EOF;
}

int64_t Buffer_Seek(void* opaque, int64_t pos, int whence) {
  AVIOContext* inner = static_cast<BufferProtocolData*>(opaque)->inner;
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return av::avio_size(inner);
  // The inner context gets an absolute target: with a size of 1000 and pos -10 it seeks to 990.
  if (whence == SEEK_END) {
    const int64_t size = av::avio_size(inner);
    if (size < 0) return size;
    return av::avio_seek(inner, size + pos, SEEK_SET);
  }
  return av::avio_seek(inner, pos, whence);
}

void CloseInner(BufferProtocolData& d) {
  if (d.inner_scheme)
    d.inner_scheme->close(d.inner);
  else
    av::avio_closep(&d.inner);
  d.inner = nullptr;
}

int Buffer_Open(const std::string& url, bool write, AVIOContext** pb, const AVIOInterruptCB* interrupt) {
  if (write) return AVERROR(ENOSYS);
  return GuardCallback([&] {
    auto d = std::make_unique<BufferProtocolData>();
    const std::string inner_url = url.size() > 7 ? url.substr(7) : std::string();
    d->inner_scheme = FindOwnIO(inner_url);
    // The inner URL gets the caller's interrupt callback, so that a stalled
    // network read ends when the conversion is stopped.
    int err = d->inner_scheme ? d->inner_scheme->open(inner_url, false, &d->inner, interrupt)
                              : av::avio_open2(&d->inner, inner_url.c_str(), AVIO_FLAG_READ, interrupt, nullptr);
    if (err < 0) return err;
    *pb = AllocSchemeContext(false, d.get(), Buffer_Read, nullptr, Buffer_Seek);
    if (!*pb) {
      CloseInner(*d);
      return AVERROR(ENOMEM);
    }
    (*pb)->max_packet_size = 65536;
    // From here the context's opaque pointer owns the data, and Buffer_Close deletes it.
    d.release();
    return 0;
  });
}

void Buffer_Close(AVIOContext* pb) {
  if (!pb) return;
  auto* d = static_cast<BufferProtocolData*>(pb->opaque);
  CloseInner(*d);
  delete d;
  FreeSchemeContext(pb);
}
}  // namespace

const TAVUrlScheme buffer_protocol{"buffer", Buffer_Open, Buffer_Close};
