// A loopback TCP server that sends the start of a clip and then goes quiet,
// for tests of inputs that stall.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/engine/engine_support.h"

// Serves the start of the transport-stream clip to the first connection on a loopback port the
// system picks, then holds that connection open, silent, until the object goes.
class QuietServer {
 public:
  explicit QuietServer(size_t bytes) {
    std::ifstream in(ClipTs(), std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    data_.resize(std::min(bytes, data_.size()));
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the system for a free one; getsockname then reads which it chose.
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~QuietServer() {
    done_ = true;
    // Shutting the listening socket makes a waiting accept return, so the join does not hang when
    // no client came.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE.
    ssize_t sent = send(fd, data_.data(), data_.size(), MSG_NOSIGNAL);
    (void)sent;
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
  }
  std::string data_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};
