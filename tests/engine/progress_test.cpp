// Progress figures: the percentage and time estimates, and the figures a
// stream copy leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/engine/engine_support.h"

namespace {
struct ProgressCase {
  int64_t start, recording;
  double duration, converted;
  int32_t progress;
};

TEST(ProgressFigures, PercentageFollowsStartRecordingTimeAndDuration) {
  const ProgressCase cases[] = {
      {0, INT64_MAX, 120, 30, 25},        // plain: 30 s of 120 s
      {10000000, 20000000, 120, 5, 25},   // the recording time is the divisor
      {0, 0, 120, 5, 0},                  // recording time 0: divisor 0
      {0, INT64_MAX, 0, 0, 0},            // duration unknown
      {130000000, INT64_MAX, 120, 1, -10},  // start beyond the end
  };
  TAVConverter c;
  for (const ProgressCase& k : cases) {
    c.ConvertOptions().SetStartTime(k.start);
    c.ConvertOptions().SetRecordingTime(k.recording);
    c.FDuration = k.duration;
    c.FConvertedDuration = k.converted;
    EXPECT_EQ(c.GetProgress(), k.progress) << k.start << " " << k.recording << " " << k.converted;
  }
}

TEST(ProgressFigures, LeftTimeFromProgressAndUsedTime) {
  TAVConverter c;
  c.FDuration = 100;
  c.FConvertedDuration = 20;
  c.timer_start = 5000000;
  c.last_time = 15000000;
  EXPECT_EQ(c.GetUsedTime(), 10);
  EXPECT_EQ(c.GetLeftTime(), 40);
  c.FDuration = 0;
  EXPECT_EQ(c.GetLeftTime(), 362439);
}

// A copy reports video statistics with real numbers, and leaves sizes and
// bit rate of its last report while position and clocks return to zero.
TEST(ProgressFigures, StreamCopyStatisticsAndReport) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  std::string out = OutPath("stats.mkv");
  SetupCopy(c, ClipMp4(), out);
  int calls = 0, lastFrame = -1;
  bool allFinite = true;
  c.OnVideoStats = [&](void*, int w, int h, double bitrate, double avg, int frame, double elapse) {
    ++calls;
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    allFinite = allFinite && std::isfinite(bitrate) && std::isfinite(avg) && std::isfinite(elapse) && bitrate > 0;
    EXPECT_GT(frame, lastFrame);
    lastFrame = frame;
  };
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(calls, 50);
  EXPECT_TRUE(allFinite);
  EXPECT_NEAR(c.Duration(), 2.0, 0.1);
  EXPECT_EQ(c.TargetFileSize(), static_cast<int64_t>(std::filesystem::file_size(out)));
  EXPECT_EQ(c.SourceFileSize(), static_cast<int64_t>(std::filesystem::file_size(ClipMp4())));
  EXPECT_GT(c.Bitrate(), 0);
  EXPECT_EQ(c.Progress(), 0);
  EXPECT_EQ(c.GetUsedTime(), 0);
  EXPECT_EQ(c.VideoSize(), 0);
}
}  // namespace
