#include "media/pipe_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/avlib.h"
#include "media/named_file.h"

namespace {
// How long one wait for the writer lasts before the interrupt callback is
// asked again.
constexpr int kWaitSliceMs = 50;

struct PipeData {
  int fd = -1;
  bool owned = false;  // opened here; a "pipe:" descriptor stays the process's
  AVIOInterruptCB interrupt{};
};

bool Interrupted(const AVIOInterruptCB& cb) { return cb.callback && cb.callback(cb.opaque); }

int Pipe_Read(void* opaque, uint8_t* buf, int size) {
  auto& d = *static_cast<PipeData*>(opaque);
  for (;;) {
    if (Interrupted(d.interrupt)) return AVERROR_EXIT;
    pollfd p{d.fd, POLLIN, 0};
    const int ready = poll(&p, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return AVERROR(errno);
    if (ready <= 0) continue;
    // Readable, or the writer has gone (then read answers the end).
    const ssize_t got = read(d.fd, buf, static_cast<size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EAGAIN && errno != EINTR) return AVERROR(errno);
  }
}

// The descriptor a "pipe:" name reads, as FFmpeg's protocol takes it:
// "pipe:N" is descriptor N, "pipe:" alone the standard input.
int PipeDescriptor(const std::string& url) {
  const char* digits = url.c_str() + url.find(':') + 1;
  char* end = nullptr;
  const long fd = std::strtol(digits, &end, 10);
  return end == digits || *end || fd < 0 || fd > INT32_MAX ? 0 : static_cast<int>(fd);
}

bool IsPipeProtocol(const std::string& url) {
  const char* proto = av::avio_find_protocol_name(url.c_str());
  return proto && std::strcmp(proto, "pipe") == 0;
}

bool IsNamedPipe(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

int Pipe_Open(const std::string& url, bool write, AVIOContext** pb, const AVIOInterruptCB* interrupt) {
  if (write) return AVERROR(ENOSYS);
  auto d = std::make_unique<PipeData>();
  if (interrupt) d->interrupt = *interrupt;
  if (IsPipeProtocol(url)) {
    d->fd = PipeDescriptor(url);
  } else {
    // Without O_NONBLOCK the open itself waits for a writer.
    d->fd = open(LocalFilePath(url).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d->fd < 0) return AVERROR(errno);
    d->owned = true;
  }
  *pb = AllocSchemeContext(false, d.get(), Pipe_Read, nullptr, nullptr);
  if (!*pb) {
    if (d->owned) close(d->fd);
    return AVERROR(ENOMEM);
  }
  d.release();
  return 0;
}

void Pipe_Close(AVIOContext* pb) {
  if (!pb) return;
  auto* d = static_cast<PipeData*>(pb->opaque);
  if (d->owned) close(d->fd);
  delete d;
  FreeSchemeContext(pb);
}

const TAVUrlScheme pipe_reader{"pipe", Pipe_Open, Pipe_Close};
}  // namespace

const TAVUrlScheme* PipeReaderFor(const std::string& url) {
  if (IsPipeProtocol(url) || IsNamedPipe(LocalFilePath(url))) return &pipe_reader;
  return nullptr;
}

const TAVUrlScheme* FindOwnReader(const std::string& url) {
  if (const TAVUrlScheme* own = FindOwnUrlScheme(url)) return own;
  return PipeReaderFor(url);
}
