#include "media/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/avlib.h"
#include "media/named_file.h"

namespace {
// How long one wait for the other side lasts before the interrupt callback
// is asked again.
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

// Writes without the signal that a pipe without reader raises (it would end
// the process): the write answers EPIPE instead.
ssize_t WriteWithoutSignal(int fd, const uint8_t* buf, size_t size) {
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  const ssize_t n = write(fd, buf, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

int Pipe_Write(void* opaque, uint8_t* buf, int size) {
  auto& d = *static_cast<PipeData*>(opaque);
  int done = 0;
  while (done < size) {
    pollfd p{d.fd, POLLOUT, 0};
    const int ready = poll(&p, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return AVERROR(errno);
    if (ready <= 0) {
      // The reader takes nothing: only then may a stop give up what is left,
      // so that a stopped conversion still finishes a pipe that is read.
      if (Interrupted(d.interrupt)) return AVERROR_EXIT;
      continue;
    }
    const ssize_t n = WriteWithoutSignal(d.fd, buf + done, static_cast<size_t>(size - done));
    if (n > 0) done += static_cast<int>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return AVERROR(errno);
  }
  return size;
}

// The descriptor a "pipe:" name uses, as FFmpeg's protocol takes it:
// "pipe:N" is descriptor N, "pipe:" alone the standard input or output.
int PipeDescriptor(const std::string& url, bool write) {
  const char* digits = url.c_str() + url.find(':') + 1;
  char* end = nullptr;
  const long fd = std::strtol(digits, &end, 10);
  if (end == digits || *end || fd < 0 || fd > INT32_MAX) return write ? 1 : 0;
  return static_cast<int>(fd);
}

// Opens a named pipe without waiting in the kernel. Reading, that is at once;
// writing, the open fails until a reader has the pipe open, and is repeated
// until then or until the interrupt callback says stop.
int OpenNamedPipe(const std::string& path, bool write, const AVIOInterruptCB& interrupt) {
  for (;;) {
    const int fd = open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (!write || errno != ENXIO) return AVERROR(errno);
    if (Interrupted(interrupt)) return AVERROR_EXIT;
    usleep(kWaitSliceMs * 1000);
  }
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
  auto d = std::make_unique<PipeData>();
  if (interrupt) d->interrupt = *interrupt;
  if (IsPipeProtocol(url)) {
    d->fd = PipeDescriptor(url, write);
  } else {
    d->fd = OpenNamedPipe(LocalFilePath(url), write, d->interrupt);
    if (d->fd < 0) return d->fd;
    d->owned = true;
  }
  *pb = AllocSchemeContext(write, d.get(), Pipe_Read, Pipe_Write, nullptr);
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
  // What is still buffered is written first.
  FreeSchemeContext(pb);
  if (d->owned) close(d->fd);
  delete d;
}

const TAVUrlScheme pipe_io{"pipe", Pipe_Open, Pipe_Close};
}  // namespace

const TAVUrlScheme* PipeSchemeFor(const std::string& url) {
  if (IsPipeProtocol(url) || IsNamedPipe(LocalFilePath(url))) return &pipe_io;
  return nullptr;
}

const TAVUrlScheme* FindOwnIO(const std::string& url) {
  if (const TAVUrlScheme* own = FindOwnUrlScheme(url)) return own;
  return PipeSchemeFor(url);
}
