/*
 * Tests the bridge that passes library log lines to per-thread receivers. LogCallback formats each
 * line and hands it to the IAVLogger that AVLoggers holds for the calling thread, subject to that
 * receiver's GetLogLevel threshold. Lines from threads with no receiver are dropped, and an
 * exception thrown by a receiver does not escape. Receiver records what it gets; Registered ties a
 * receiver to the current thread for one scope, and AVLoggers allows only one entry per thread.
 */
#include "media/avlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

#include "media/av_headers.h"

namespace {
struct Line {
  int level;
  std::string text;
};

class Receiver : public IAVLogger {
 public:
  // The threshold defaults to AV_LOG_DEBUG, so every level in these tests passes.
  explicit Receiver(int threshold = AV_LOG_DEBUG) : threshold_(threshold) {}
  void DoLog(int level, const std::string& text) override {
    // The throw comes before the lock, so a failing call leaves the mutex free.
    if (throws) throw std::runtime_error("handler failed");
    std::lock_guard<std::mutex> lock(m_);
    lines.push_back({level, text});
  }
  int GetLogLevel() override { return threshold_; }
  std::vector<Line> lines;
  bool throws = false;

 private:
  int threshold_;
  std::mutex m_;
};

// Builds a va_list and calls LogCallback with no context object, in the same form the library's
// own logging uses.
void Log(int level, const char* fmt, ...) {
  va_list vl;
  va_start(vl, fmt);
  LogCallback(nullptr, level, fmt, vl);
  va_end(vl);
}

// Registers r for the calling thread while the scope lasts.
struct Registered {
  explicit Registered(IAVLogger* r) { AVLoggers::Add(std::this_thread::get_id(), r); }
  ~Registered() { AVLoggers::Remove(std::this_thread::get_id()); }
};
}  // namespace

TEST(LogBridge, EachWorkerReceivesOnlyItsOwnLinesAndMainThreadIsDropped) {
  Receiver a, b;
  std::atomic<int> ready{0};
  // Each worker registers, waits until both have, logs 50 lines, then waits again so that neither
  // removes its entry before both are done.
  auto worker = [&](Receiver* r, const char* name) {
    Registered reg(r);
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) Log(AV_LOG_INFO, "%s %d\n", name, i);
    ++ready;
    while (ready < 4) std::this_thread::yield();
  };
  std::thread ta(worker, &a, "a"), tb(worker, &b, "b");
  while (ready < 2) std::this_thread::yield();
  Log(AV_LOG_ERROR, "from main\n");
  ta.join();
  tb.join();
  ASSERT_EQ(a.lines.size(), 50u);
  ASSERT_EQ(b.lines.size(), 50u);
  for (auto& l : a.lines) EXPECT_EQ(l.text[0], 'a');
  for (auto& l : b.lines) EXPECT_EQ(l.text[0], 'b');
  EXPECT_EQ(a.lines[3].text, "a 3\n");  // passed as formatted, line feed kept
  EXPECT_EQ(AVLoggers::Find(std::this_thread::get_id()), nullptr);
}

TEST(LogBridge, ThresholdTruncationAndThrowingReceiver) {
  // With the threshold at FATAL (8), PANIC (0) and FATAL pass and ERROR (16) is dropped.
  Receiver r(AV_LOG_FATAL);
  Registered reg(&r);
  Log(AV_LOG_PANIC, "panic");
  Log(AV_LOG_FATAL, "fatal");
  Log(AV_LOG_ERROR, "error");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1].level, AV_LOG_FATAL);

  std::string big(3000, 'x');
  Log(AV_LOG_PANIC, "%s", big.c_str());
  ASSERT_EQ(r.lines.size(), 3u);
  // A 3000-character line reaches the receiver cut to 2047 characters.
  EXPECT_EQ(r.lines[2].text.size(), 2047u);

  r.throws = true;
  Log(AV_LOG_PANIC, "lost");  // must return normally
  r.throws = false;
  // The bridge keeps working after a receiver has thrown.
  Log(AV_LOG_PANIC, "next");
  EXPECT_EQ(r.lines.back().text, "next");
}

TEST(LogBridge, RegistryRefusesASecondEntryForOneThread) {
  Receiver r;
  Registered reg(&r);
  // A second Add for the same thread throws while the first entry stays.
  EXPECT_ANY_THROW(AVLoggers::Add(std::this_thread::get_id(), &r));
  AVLoggers::Remove(std::thread::id());  // absent: nothing happens
}

TEST(LogBridge, LevelMapping) {
  const int expected[] = {0, 8, 16, 24, 32, 40, 48};
  // Levels 0 to 6 map to multiples of 8 from 0 to 48; anything outside that range, including -1,
  // maps to 48.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(GetLogLevel(i), expected[i]);
  EXPECT_EQ(GetLogLevel(7), 48);
  EXPECT_EQ(GetLogLevel(-1), 48);
}
