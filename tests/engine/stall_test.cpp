// Stop ends a conversion whose input has gone quiet: a loopback TCP server
// sends the start of a clip and then nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/engine/engine_support.h"
#include "tests/engine/quiet_server.h"

namespace {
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
  // A stop, not a failure: no error, and the usual stop notifications.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(c.Outcome(), coStopped);
}
}  // namespace
