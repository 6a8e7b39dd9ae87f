// The converter's control: pause, resume, stop, the shared semaphore, the
// outcome, and what the state machine ignores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/engine/engine_support.h"

namespace {
TEST(ConverterControl, IdleConverterIgnoresPauseResumeStop) {
  TAVConverter c;
  c.Pause();
  c.Resume();
  c.Stop();
  EXPECT_EQ(c.State(), csNone);
  EXPECT_EQ(c.Outcome(), coNone);
}

TEST(ConverterControl, PauseHoldsTheLoopUntilResume) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  std::string out = OutPath("paused.mkv");
  SetupCopy(c, ClipMp4(), out);
  std::atomic<int> steps{0};
  c.OnProgress = [&](void*) {
    if (++steps == 5) c.Pause();
  };
  c.Convert();
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.State() == csPaused; }, 10000));
  int seen = steps.load();
  TestHost().ProcessUntil([] { return false; }, 100);
  EXPECT_EQ(steps.load(), seen);
  c.Resume();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(c.Outcome(), coFinished);
  EXPECT_EQ(PacketCount(out, "v:0"), 50);
}

TEST(ConverterControl, StopFinishesAPlayableFile) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  std::string out = OutPath("stopped.mp4");
  SetupCopy(c, ClipMp4(), out);
  std::atomic<int> steps{0};
  TAVConvertOutcome atComplete = coNone;
  c.OnProgress = [&](void*) {
    if (++steps == 40) c.Stop();
  };
  c.OnComplete = [&](void*) {
    rec.events.push_back("complete");
    atComplete = c.Outcome();
  };
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(atComplete, coStopped);
  int packets = PacketCount(out, "v:0");
  EXPECT_GT(packets, 0);
  EXPECT_LT(packets, 50);
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -i " + ShellQuote(out) + " -f null -"), 0);
}

TEST(ConverterControl, PauseThenStopLeavesTheSemaphoreBalanced) {
  TAVSemaphore sem(1);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("pausestop.mkv"));
  std::atomic<int> steps{0};
  c.OnProgress = [&](void*) {
    if (++steps == 3) c.Pause();
  };
  c.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.State() == csPaused; }, 10000));
  EXPECT_EQ(sem.Available(), 1);
  c.Stop();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"}));
  EXPECT_EQ(sem.Available(), 1);
}

// A Stop right after Convert, before the worker waits for its slot, is a
// stop and no failure; the semaphore ends as it began.
TEST(ConverterControl, StopBeforeTheSlotIsAStop) {
  TAVSemaphore sem(1);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("stop-before-slot.mkv"));
  c.Convert(&sem);
  c.Stop();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(c.Outcome(), coStopped);
  EXPECT_EQ(sem.Available(), 1);
}

// The first converter holds the only slot: the second waits, and converts
// once the first one has ended.
TEST(ConverterControl, SharedSemaphoreRunsOneConversionAtATime) {
  TAVSemaphore sem(1);
  ConvertRecord r1, r2;
  TAVConverter first, second;
  Record(first, r1);
  Record(second, r2);
  SetupCopy(first, ClipMp4(), OutPath("sem1.mkv"));
  SetupCopy(second, ClipMp4(), OutPath("sem2.mkv"));
  std::atomic<bool> release{false};
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondRanBeforeFirstEnded{false};
  first.OnProgress = [&](void*) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  first.OnComplete = [&](void*) {
    r1.events.push_back("complete");
    firstDone = true;
  };
  second.OnProgress = [&](void*) {
    if (!firstDone) secondRanBeforeFirstEnded = true;
  };
  first.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return sem.Available() == 0; }, 10000));
  second.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return second.State() == csWaiting; }, 10000));
  release = true;
  ASSERT_TRUE(WaitIdle(first));
  ASSERT_TRUE(WaitIdle(second));
  EXPECT_FALSE(secondRanBeforeFirstEnded);
  EXPECT_EQ(r1.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(r2.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(sem.Available(), 1);
}

// While the first converter is paused, its slot lets the waiting one run.
TEST(ConverterControl, PauseGivesTheSlotToAWaitingConverter) {
  TAVSemaphore sem(1);
  ConvertRecord r1, r2;
  TAVConverter first, second;
  Record(first, r1);
  Record(second, r2);
  SetupCopy(first, ClipMp4(), OutPath("semp1.mkv"));
  SetupCopy(second, ClipMp4(), OutPath("semp2.mkv"));
  std::atomic<int> steps{0};
  first.OnProgress = [&](void*) {
    if (++steps == 2) first.Pause();
  };
  first.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return first.State() == csPaused; }, 10000));
  second.Convert(&sem);
  ASSERT_TRUE(WaitIdle(second));
  EXPECT_EQ(r2.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(first.State(), csPaused);
  first.Resume();
  ASSERT_TRUE(WaitIdle(first));
  EXPECT_EQ(r1.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(sem.Available(), 1);
}

TEST(ConverterControl, ConvertWhileRunningIsIgnored) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("twice.mkv"));
  std::atomic<bool> release{false};
  c.OnProgress = [&](void*) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  c.Convert();
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.State() == csRunning; }, 10000));
  c.Convert();
  release = true;
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"});
}

// Destroying a converter mid-conversion stops it and waits for its worker
// while the worker's calls to the main thread are still served.
TEST(ConverterControl, DestroyWhileConvertingStopsAndWaits) {
  ConvertRecord rec;
  {
    TAVConverter c;
    Record(c, rec);
    SetupCopy(c, ClipMp4(), OutPath("destroyed.mkv"));
    std::atomic<bool> looping{false};
    c.OnProgress = [&](void*) {
      looping = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    c.Convert();
    ASSERT_TRUE(TestHost().ProcessUntil([&] { return looping.load(); }, 10000));
  }
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"}));
}
}  // namespace
