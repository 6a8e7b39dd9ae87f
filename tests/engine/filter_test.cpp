// Filter graphs end to end: filter texts as given, complex graphs, rebuilds
// on a change of the input's format, and descriptions that are refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/errors.h"
#include "tests/engine/transcode_support.h"

namespace {
const std::vector<std::string> kComplete = {"complete"};

bool IsRed(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

// A still red picture, size w by h.
std::string RedPicture(const std::string& name, int w, int h) {
  return MakeMedia(name, Format("-f lavfi -i color=c=red:s=%dx%d -frames:v 1", w, h));
}

TEST(FilterConversion, VolumeFilterHalvesTheLevel) {
  const std::string plain = OutPath("plain.wav");
  const std::string half = OutPath("half.wav");
  ASSERT_EQ(RunConvert({ClipMp4()}, plain).events, kComplete);
  ConvertRecord rec = RunConvert({ClipMp4()}, half, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().SetAudioFilters("volume=0.5");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_NEAR(MaxVolume(half) - MaxVolume(plain), -6.0, 0.3);
}

TEST(FilterConversion, ScaleAndEchoTextsReachTheGraphs) {
  const std::string out = OutPath("echo.mp4");
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().SetVideoFilters("scale=80:60");
    c.ConvertOptions().FilterOptions().SetAudioFilters("aecho=0.8:0.9:100:0.3");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "80");
  EXPECT_EQ(ProbeEntry(out, "stream=height", "v:0"), "60");
  // The echo adds its 100 ms delay at the end.
  EXPECT_NEAR(StreamDuration(out, "a:0"), 2.1, 0.05);
}

TEST(FilterConversion, OverlaysAPictureThroughMovie) {
  const std::string logo = RedPicture("logo.png", 32, 32);
  const std::string out = OutPath("logo.mp4");
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [&logo](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().SetVideoFilters("movie=" + logo + "[logo];[in][logo]overlay=10:10");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_NEAR(FrameCount(out, "v:0"), 50, 1);
  for (int n : {0, 40}) {
    RGBFrame f = ReadFrame(out, n);
    ASSERT_FALSE(f.bytes.empty());
    EXPECT_TRUE(IsRed(f.At(26, 26))) << "frame " << n;
    EXPECT_FALSE(IsRed(f.At(60, 60))) << "frame " << n;
  }
}

TEST(FilterConversion, DrawsACaption) {
  const std::string black =
      MakeMedia("black.mp4", "-f lavfi -i color=c=black:s=160x120:r=25:d=1 -c:v libx264 -preset ultrafast");
  const std::string out = OutPath("caption.mp4");
  ConvertRecord rec = RunConvert({black}, out, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().SetVideoFilters(
        "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text=HELLO:fontcolor=white:"
        "fontsize=30:x=10:y=10");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  RGBFrame f = ReadFrame(out, 5);
  ASSERT_FALSE(f.bytes.empty());
  int bright_in_caption = 0, bright_elsewhere = 0;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      if (f.At(x, y)[0] > 200) ++(y < 50 && x < 130 ? bright_in_caption : bright_elsewhere);
  EXPECT_GT(bright_in_caption, 100);
  EXPECT_EQ(bright_elsewhere, 0);
}

TEST(FilterConversion, ComplexGraphOverlaysOneInputOnAnother) {
  const std::string red = MakeMedia("red.mp4", "-f lavfi -i color=c=red:s=40x30:r=25:d=2 -c:v libx264 -preset ultrafast");
  const std::string out = OutPath("complex.mp4");
  ConvertRecord rec = RunConvert({ClipMp4(), red}, out, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().ComplexFilters().Add("[0:v][1:v]overlay=20:20");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeStreamCount(out, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(out, "a"), 1);
  EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "160");
  EXPECT_NEAR(FrameCount(out, "v:0"), 50, 1);
  RGBFrame f = ReadFrame(out, 25);
  ASSERT_FALSE(f.bytes.empty());
  EXPECT_TRUE(IsRed(f.At(40, 35)));
  EXPECT_FALSE(IsRed(f.At(100, 100)));
}

double MeanDifference(const RGBFrame& a, const RGBFrame& b) {
  if (a.bytes.size() != b.bytes.size() || a.bytes.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) sum += std::abs(a.bytes[i] - b.bytes[i]);
  return sum / static_cast<double>(a.bytes.size());
}

// An unlabelled pad takes the first free stream of its kind; a graph's audio
// output replaces the automatic audio stream.
TEST(FilterConversion, ComplexGraphsBindUnlabelledInputsAndAudio) {
  const std::string out = OutPath("complex_av.mp4");
  const std::string plain = OutPath("complex_plain.mp4");
  ASSERT_EQ(RunConvert({ClipMp4()}, plain).events, kComplete);
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().ComplexFilters().Add("hflip");
    c.ConvertOptions().FilterOptions().ComplexFilters().Add("[0:a]volume=0.5");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeStreamCount(out, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(out, "a"), 1);
  EXPECT_NEAR(MaxVolume(out) - MaxVolume(plain), -6.0, 0.5);
  RGBFrame flipped = ReadFrame(out, 10), original = ReadFrame(plain, 10);
  ASSERT_FALSE(flipped.bytes.empty());
  ASSERT_FALSE(original.bytes.empty());
  double mirrored = 0, same = 0;
  for (int y = 0; y < flipped.height; ++y)
    for (int x = 0; x < flipped.width; ++x)
      for (int c = 0; c < 3; ++c) {
        mirrored += std::abs(flipped.At(x, y)[c] - original.At(flipped.width - 1 - x, y)[c]);
        same += std::abs(flipped.At(x, y)[c] - original.At(x, y)[c]);
      }
  EXPECT_LT(mirrored * 4, same);
}

// Two transport streams of different picture sizes, one after the other.
std::string SizeChangingInput() {
  const std::string a = MakeMedia("part_a.ts", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v mpeg2video");
  const std::string b =
      MakeMedia("part_b.ts", "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v mpeg2video -output_ts_offset 1");
  const std::string both = TestTempDir() + "/sizes.ts";
  RunCommand("cat " + ShellQuote(a) + " " + ShellQuote(b) + " > " + ShellQuote(both));
  return both;
}

TEST(FilterConversion, RebuildsTheGraphWhenTheInputSizeChanges) {
  const std::string out = OutPath("resized.mp4");
  ConvertRecord rec = RunConvert({SizeChangingInput()}, out);
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "160");
  EXPECT_EQ(ProbeEntry(out, "stream=height", "v:0"), "120");
  EXPECT_NEAR(FrameCount(out, "v:0"), 50, 2);
  EXPECT_NEAR(StreamDuration(out, "v:0"), 2.0, 0.1);
  // The larger pictures are scaled down whole, not cut.
  const std::string small_b = MakeMedia("part_b_small.mp4", "-i " + ShellQuote(TestTempDir() + "/part_b.ts") +
                                                                " -vf scale=160:120 -c:v libx264 -preset ultrafast");
  EXPECT_LT(MeanDifference(ReadFrame(out, 40), ReadFrame(small_b, 15)), 12);
}

struct RefusedCase {
  const char* name;
  const char* video_filters;
  const char* complex;
  const char* message;
};

class RefusedGraphTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedGraphTest, EndsInAnErrorWithItsMessage) {
  const RefusedCase& k = GetParam();
  ConvertRecord rec = RunConvert({ClipMp4()}, OutPath(std::string("refused_") + k.name + ".mp4"), [&k](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().SetVideoFilters(k.video_filters);
    if (*k.complex) c.ConvertOptions().FilterOptions().ComplexFilters().Add(k.complex);
  });
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.front(), "error");
  EXPECT_NE(rec.error.find(k.message), std::string::npos) << rec.error;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, RefusedGraphTest,
    ::testing::Values(
        RefusedCase{"two_outputs", "split[a][b]", "", "simple filtergraph does not have exactly one input and output"},
        RefusedCase{"file_index", "", "[2:v]null", "Invalid file index in filtergraph description"},
        RefusedCase{"no_such_stream", "", "[in]null", "Steram specifier in filtergraph description"},
        RefusedCase{"second_unlabelled", "", "[0:v]null[x];[x]overlay",
                    "cannot find a matching stream for unlabeled input pad on filter"},
        RefusedCase{"labelled_output", "", "[0:v]null[out]", "labelled"}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
