// Stop ends a conversion promptly whatever it waits for: an input gone quiet
// (a loopback TCP server, a named or anonymous pipe that sends the start of a
// clip and then nothing more, or has no writer at all), or a long run of
// frames that fill a gap in the time stamps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/engine/engine_support.h"
#include "tests/engine/quiet_pipe.h"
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

// A pipe that blocks the input at a chosen moment of the conversion: before
// anything arrives (the open), after the first bytes (the probing of the
// format and of the streams), or after part of the clip (the packet loop).
struct QuietPipeCase {
  const char* name;
  long bytes;          // what the writer sends before it pauses; < 0: no writer
  bool anonymous;      // read as "pipe:N" instead of a named pipe
  const char* prefix;  // put before the named pipe's path ("file:")
  bool inLoop;         // Stop once the loop runs (with short probing)
  bool encode;
  bool secondInput;    // the pipe gives the audio, a file the video (reader threads)
  bool paused = false;  // Pause before the Stop
};

class StopWhileAPipeBlocks : public ::testing::TestWithParam<QuietPipeCase> {};

TEST_P(StopWhileAPipeBlocks, EndsAsAStopWithinAFewSeconds) {
  const QuietPipeCase& k = GetParam();
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  // Gone before the converter: a read still waiting then sees the end.
  QuietPipe pipe(ClipMkv(), k.bytes, k.anonymous);
  const std::string out = OutPath(std::string("blocked-") + k.name + (k.encode ? ".mp4" : ".mkv"));
  std::filesystem::remove(out);
  if (k.secondInput) {
    c.InputFiles().Add(ClipMp4());
    c.ConvertOptions().StreamMaps().Add("0:v");
    c.ConvertOptions().StreamMaps().Add("1:a");
  }
  c.InputFiles().Add(k.prefix + pipe.Url());
  c.OutputFiles().Add(out);
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(!k.encode);
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(!k.encode);
  if (k.inLoop) {
    c.ConvertOptions().SetInputOption("probesize", "6000");
    c.ConvertOptions().SetInputOption("analyzeduration", "100000");
  }
  std::atomic<int> steps{0};
  c.OnProgress = [&](void*) { ++steps; };
  c.Convert();
  if (k.bytes > 0) {
    ASSERT_TRUE(TestHost().ProcessUntil([&] { return pipe.Sent(); }, 10000));
  }
  if (k.inLoop) {
    ASSERT_TRUE(TestHost().ProcessUntil([&] { return steps.load() > 0; }, 10000));
  }
  // Let the conversion run into the silence.
  TestHost().ProcessUntil([] { return false; }, 300);
  if (k.paused) c.Pause();
  EXPECT_LT(StopAndTime(c), 3000);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(c.Outcome(), coStopped);
  // What was written is a finished file with media in it, or no file at all.
  if (k.inLoop) {
    EXPECT_TRUE(std::filesystem::exists(out));
  }
  if (std::filesystem::exists(out)) {
    EXPECT_GT(PacketCount(out, k.secondInput ? "v:0" : "a:0"), 0);
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -i " + ShellQuote(out) + " -f null -"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StopWhileAPipeBlocks,
    ::testing::Values(QuietPipeCase{"no_writer", -1, false, "", false, false, false},
                      QuietPipeCase{"no_data", 0, true, "", false, false, false},
                      QuietPipeCase{"format_probe", 1000, false, "", false, false, false},
                      QuietPipeCase{"stream_probe", 6000, false, "", false, true, false},
                      QuietPipeCase{"loop_copy", 40000, false, "", true, false, false},
                      QuietPipeCase{"loop_encode", 40000, false, "", true, true, false},
                      QuietPipeCase{"loop_file_url", 40000, false, "file:", true, false, false},
                      QuietPipeCase{"loop_anonymous", 40000, true, "", true, true, false},
                      QuietPipeCase{"loop_second_input", 40000, false, "", true, false, true},
                      QuietPipeCase{"loop_paused", 40000, false, "", true, true, false, true},
                      QuietPipeCase{"second_input_no_writer", -1, false, "", false, false, true}),
    [](const ::testing::TestParamInfo<QuietPipeCase>& info) { return std::string(info.param.name); });

// An output into a named pipe whose reader never comes, or takes the start
// and then nothing more: a Stop ends the wait for it.
TEST(StopWhileAnOutputPipeBlocks, EndsAsAStopWithinAFewSeconds) {
  for (long bytes : {-1L, 3000L}) {
    ConvertRecord rec;
    TAVConverter c;
    Record(c, rec);
    // Gone before the converter: a write still waiting then goes on.
    QuietReader reader("quiet-output-" + std::to_string(bytes) + ".mkv", bytes);
    SetupCopy(c, ClipMkv(), reader.Path());
    c.Convert();
    if (bytes > 0) {
      ASSERT_TRUE(TestHost().ProcessUntil([&] { return reader.Taken(); }, 10000));
    }
    TestHost().ProcessUntil([] { return false; }, 300);
    EXPECT_LT(StopAndTime(c), 3000) << bytes;
    EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << bytes << ": " << rec.error;
    EXPECT_EQ(c.Outcome(), coStopped);
  }
}

// A pipe whose writer sends the whole clip and closes is read to its end,
// and an output pipe that is read receives the whole conversion.
TEST(PipeInput, AWholeClipConvertsCompletely) {
  {
    QuietReader reader("whole-output.mkv", QuietPipe::kWholeClip);
    ConvertRecord rec = RunCopy({ClipMkv()}, reader.Path());
    EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    const std::string out = OutPath("whole-output-received.mkv");
    std::ofstream(out, std::ios::binary) << reader.Finish();
    EXPECT_EQ(PacketCount(out, "v:0"), PacketCount(ClipMkv(), "v:0"));
    EXPECT_EQ(PacketCount(out, "a:0"), PacketCount(ClipMkv(), "a:0"));
  }
  for (bool anonymous : {false, true}) {
    QuietPipe pipe(ClipMkv(), QuietPipe::kWholeClip, anonymous, false);
    const std::string out = OutPath(anonymous ? "whole-anonymous.mkv" : "whole-named.mkv");
    TAVConvertOutcome outcome = coNone;
    ConvertRecord rec = RunConversion({pipe.Url()}, {out}, {}, &outcome);
    EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    EXPECT_EQ(outcome, coFinished);
    EXPECT_EQ(PacketCount(out, "v:0"), PacketCount(ClipMkv(), "v:0"));
    EXPECT_EQ(PacketCount(out, "a:0"), PacketCount(ClipMkv(), "a:0"));
  }
}

// A damaged time stamp that opens a gap of 3000 s in the pictures: a fixed
// frame rate fills it with copies of the last picture (the encoder's frame
// rate in an mp4, the fps filter in a Matroska file), as FFmpeg's own tool
// does. A Stop in the middle of the copies ends the conversion promptly.
struct GapCase {
  const char* name;
  const char* videoFilter;
};

class StopInATimeStampGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(StopInATimeStampGap, EndsWithinAFewSeconds) {
  const std::string gap =
      MakeMedia("stamp-gap.mkv", "-i " + ShellQuote(ClipMkv()) +
                               " -c copy -bsf:v " + ShellQuote("setts=ts='if(gte(TS,1/TB),TS+3000/TB,TS)'"));
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  const std::string out = OutPath(std::string("gap-") + GetParam().name);
  c.InputFiles().Add(gap);
  c.OutputFiles().Add(out);
  c.ConvertOptions().FilterOptions().SetVideoFilters(GetParam().videoFilter);
  std::atomic<bool> asked{false};
  std::chrono::steady_clock::time_point stopAt;
  // The clip has 50 pictures: 200 encoded frames lie inside the gap.
  c.OnVideoStats = [&](void*, int, int, double, double, int frame, double) {
    if (frame < 200 || asked) return;
    stopAt = std::chrono::steady_clock::now();
    asked = true;
    c.Stop();
  };
  c.Convert();
  ASSERT_TRUE(WaitIdle(c, 120000));
  ASSERT_TRUE(asked.load()) << rec.error;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt);
  EXPECT_LT(took.count(), 5000);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -i " + ShellQuote(out) + " -f null -"), 0);
  EXPECT_LT(PacketCount(out, "v:0"), 2000);
}

INSTANTIATE_TEST_SUITE_P(Duplication, StopInATimeStampGap,
                         ::testing::Values(GapCase{"fixed_rate.mp4", ""}, GapCase{"fps_filter.mkv", "fps=25"}),
                         [](const ::testing::TestParamInfo<GapCase>& info) {
                           std::string n = info.param.name;
                           return n.substr(0, n.find('.'));
                         });
}  // namespace
