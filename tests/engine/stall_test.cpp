// Stop ends a conversion whose input has gone quiet: a loopback TCP server
// sends the start of a clip and then nothing more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/engine/engine_support.h"

namespace {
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
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~QuietServer() {
    done_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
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

// Stops the converter and answers how long it took to become idle, in ms.
long StopAndTime(TAVConverter& c) {
  auto t0 = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_TRUE(WaitIdle(c, 10000));
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST(StalledInput, StopEndsTheLoopWithinASecond) {
  QuietServer server(100000);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  std::string out = OutPath("stalled.mkv");
  c.InputFiles().Add(server.Url());
  c.OutputFiles().Add(out);
  // Transport streams probe ten times these limits.
  c.ConvertOptions().SetInputOption("probesize", "6000");
  c.ConvertOptions().SetInputOption("analyzeduration", "100000");
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(true);
  std::atomic<int> steps{0};
  c.OnProgress = [&](void*) { ++steps; };
  c.Convert();
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return steps.load() > 0; }, 10000));
  // Let the loop run into the silence.
  TestHost().ProcessUntil([] { return false; }, 300);
  EXPECT_LT(StopAndTime(c), 1000);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(c.Outcome(), coStopped);
  EXPECT_GE(ProbeStreamCount(out), 1);
}

TEST(StalledInput, StopEndsAStalledOpening) {
  QuietServer server(2000);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  c.InputFiles().Add(server.Url());
  c.OutputFiles().Add(OutPath("stalled-open.mkv"));
  c.Convert();
  TestHost().ProcessUntil([] { return false; }, 300);
  EXPECT_LT(StopAndTime(c), 1000);
  EXPECT_EQ(c.State(), csNone);
}
}  // namespace
