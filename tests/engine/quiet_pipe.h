// Pipes that go quiet, for tests of inputs and outputs that block.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/engine/engine_support.h"

// A pipe that receives the start of a clip and then goes quiet: a named pipe
// (FIFO) in the test folder, or an anonymous pipe read as "pipe:N". Its
// writing end closes when the object goes, so that a reader still waiting
// then sees the end instead of waiting for ever.
class QuietPipe {
 public:
  static constexpr long kWholeClip = LONG_MAX;
  // bytes < 0: no writer at all. hold: the writer keeps the pipe open after
  // its bytes (otherwise it closes it, and the reader sees the end).
  QuietPipe(const std::string& clip, long bytes, bool anonymous, bool hold = true) : hold_(hold) {
    std::ifstream in(clip, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes >= 0 && static_cast<size_t>(bytes) < data_.size()) data_.resize(static_cast<size_t>(bytes));
    writes_ = bytes >= 0;
    if (anonymous) {
      int fds[2] = {-1, -1};
      if (pipe2(fds, O_CLOEXEC) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
      }
      url_ = "pipe:" + std::to_string(read_fd_);
    } else {
      static std::atomic<int> counter{0};
      url_ = TestTempDir() + "/quiet-" + std::to_string(++counter) + ".pipe";
      mkfifo(url_.c_str(), 0600);
    }
    thread_ = std::thread([this] { Feed(); });
  }
  ~QuietPipe() {
    done_ = true;
    thread_.join();
    if (read_fd_ >= 0) close(read_fd_);
    else unlink(url_.c_str());
  }
  // The named pipe's path, or "pipe:N".
  const std::string& Url() const { return url_; }
  // The writer has written its bytes.
  bool Sent() const { return sent_.load(); }
  // Lets the writer close its end now, as when the object goes (from any
  // thread: a reader that waits on the pipe then sees the end).
  void Release() { done_ = true; }

 private:
  void Feed() {
    // A reader that went away answers EPIPE, not a signal that ends the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = write_fd_;
    if (fd < 0 && writes_) fd = OpenWhenRead();
    if (fd >= 0 && writes_) {
      for (size_t at = 0; at < data_.size();) {
        ssize_t n = write(fd, data_.data() + at, data_.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      sent_ = true;
    }
    while (hold_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A reader still waiting in its open of the named pipe is let go.
    if (fd < 0 && read_fd_ < 0) fd = open(url_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  // Opens the named pipe for writing once a reader has it open.
  int OpenWhenRead() {
    while (!done_) {
      int fd = open(url_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      if (errno != ENXIO) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  std::string data_;
  std::string url_;
  bool hold_;
  bool writes_ = true;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<bool> sent_{false};
  std::thread thread_;
};

// A named pipe for an output: its reader takes the first bytes and then
// nothing more (bytes < 0: no reader at all). When the object goes, the
// reader takes what still comes, so that a writer still waiting goes on and
// finishes.
class QuietReader {
 public:
  QuietReader(const std::string& name, long bytes) : bytes_(bytes) {
    path_ = TestTempDir() + "/" + name;
    mkfifo(path_.c_str(), 0600);
    thread_ = std::thread([this] { Take(); });
  }
  ~QuietReader() {
    Finish();
    unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  // Ends the reading and answers every byte read.
  const std::string& Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return data_;
  }
  // The reader has taken its bytes.
  bool Taken() const { return taken_.load(); }

 private:
  void Take() {
    int fd = -1;
    if (bytes_ >= 0) {
      fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
      for (long left = bytes_, n = 0; fd >= 0 && left > 0 && !done_ && n >= 0; left -= n) n = Read(fd, left);
      taken_ = true;
    }
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    // Up to the end, or until nothing has come for half a second.
    for (int quiet = 0, n = 0; fd >= 0 && n >= 0 && quiet < 10; quiet = n > 0 ? 0 : quiet + 1)
      n = static_cast<int>(Read(fd, 65536));
    if (fd >= 0) close(fd);
  }
  // Up to most bytes; 0 when nothing came for a while, -1 at the end.
  long Read(int fd, long most) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) return 0;
    char buf[65536];
    const ssize_t n = read(fd, buf, static_cast<size_t>(std::min(most, static_cast<long>(sizeof buf))));
    if (n > 0) {
      data_.append(buf, static_cast<size_t>(n));
      return n;
    }
    return n == 0 || errno != EAGAIN ? -1 : 0;
  }
  std::string path_;
  std::string data_;
  long bytes_;
  std::atomic<bool> done_{false};
  std::atomic<bool> taken_{false};
  std::thread thread_;
};
