// Every frame and every sample of the source reaches the output: the frames
// decoders hand out only when drained at the end, and the last samples of
// encoders that take fixed-size frames, as with the ffmpeg command.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/engine_support.h"
#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"

namespace {
struct RawCase {
  const char* name;
  const char* encode;  // ffmpeg arguments making a raw stream of 100 frames
};

void PrintTo(const RawCase& k, std::ostream* os) { *os << k.name; }

class DrainVideoTest : public ::testing::TestWithParam<RawCase> {};

// Raw streams: the frames a decoder keeps back for reordering come out
// without time stamps of their own.
TEST_P(DrainVideoTest, KeepsEveryFrameOfARawStream) {
  const RawCase& k = GetParam();
  const std::string in = MakeMedia(std::string("drain_") + k.name,
                                   std::string("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 100 ") + k.encode);
  const std::string out = OutPath(std::string("drained_") + k.name + ".mkv");
  ConvertRecord rec = RunConvert({in}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  const std::string ref = FfmpegConvert("-i " + ShellQuote(in), OutPath(std::string("drained_ref_") + k.name + ".mkv"));
  EXPECT_EQ(ProbeTimeline(ref, "v").frames, 100);
  EXPECT_EQ(ProbeTimeline(out, "v").frames, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Raw, DrainVideoTest,
    ::testing::Values(RawCase{"h264", "-c:v libx264 -preset ultrafast -bf 3 -f h264"},
                      RawCase{"hevc", "-c:v libx265 -preset ultrafast -x265-params log-level=none -f hevc"},
                      RawCase{"m4v", "-c:v mpeg4 -bf 2 -f m4v"}, RawCase{"vp9", "-c:v libvpx-vp9 -f ivf"}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// The TAK decoder gives frames that name only their channel count, and its
// last frames only when drained; encoders of fixed frame sizes regroup them.
TEST(DrainConversion, KeepsEverySampleThroughFixedSizeEncoders) {
  const std::string in = CommittedFixture("real/silence-44-s.tak");
  ASSERT_EQ(ProbeTimeline(in, "a").samples, 162496);
  struct Case {
    const char* ext;
    const char* ffmpegArgs;  // the command's AAC encoder wants the layout named
  };
  for (const Case& k : {Case{".flac", ""}, Case{".mp3", ""}, Case{".mp2", ""}, Case{".ac3", ""}, Case{".ogg", ""},
                        Case{".opus", ""}, Case{".m4a", " -channel_layout stereo"}, Case{".wav", ""}}) {
    const char* ext = k.ext;
    const std::string out = OutPath(std::string("tak") + ext);
    ConvertRecord rec = RunConvert({in}, out);
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << ext << rec.error;
    const std::string ref = FfmpegConvert("-i " + ShellQuote(in) + k.ffmpegArgs, OutPath(std::string("tak_ref") + ext));
    const StreamTimeline ours = ProbeTimeline(out, "a");
    const StreamTimeline want = ProbeTimeline(ref, "a");
    EXPECT_EQ(ours.samples, want.samples) << ext;
    EXPECT_NEAR(ours.start, want.start, 1e-3) << ext;
    EXPECT_NEAR(ours.end, want.end, 1e-3) << ext;
  }
}
}  // namespace
