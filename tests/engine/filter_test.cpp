// Filter graphs end to end: filter texts as given, complex graphs, rebuilds
// on a change of the input's format, and descriptions that are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "media/av_headers.h"
#include "media/errors.h"
#include "tests/engine/transcode_support.h"

namespace {
// The event list of a run that completes without error.
const std::vector<std::string> kComplete = {"complete"};

// Treats the three bytes at p as red when the first is above 200 and the other two are below 60.
// The margins allow for lossy encoding shifting a pure red.
bool IsRed(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

// A still red picture, size w by h.
std::string RedPicture(const std::string& name, int w, int h) {
  // One frame only, so the picture can be used as a still logo.
  return MakeMedia(name, Format("-f lavfi -i color=c=red:s=%dx%d -frames:v 1", w, h));
}

TEST(FilterConversion, VolumeFilterHalvesTheLevel) {
  const std::string plain = OutPath("plain.wav");
  const std::string half = OutPath("half.wav");
  // The unfiltered run is the reference, so the check compares the two levels instead of relying
  // on the clip's absolute volume.
  ASSERT_EQ(RunConvert({ClipMp4()}, plain).events, kComplete);
  ConvertRecord rec = RunConvert({ClipMp4()}, half, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().SetAudioFilters("volume=0.5");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  // Halving the amplitude changes the level by 20·log10(0.5) ≈ -6.02 dB, so the peak difference
  // should be about -6.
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
    // The logo path is pasted into the filter text unquoted. The movie source reads it, and
    // overlay places its top-left corner at (10,10).
    c.ConvertOptions().FilterOptions().SetVideoFilters("movie=" + logo + "[logo];[in][logo]overlay=10:10");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  // 50 frames is 2 s at 25 fps, with one frame of slack.
  EXPECT_NEAR(FrameCount(out, "v:0"), 50, 1);
  for (int n : {0, 40}) {
    RGBFrame f = ReadFrame(out, n);
    ASSERT_FALSE(f.bytes.empty());
    // The 32x32 logo at (10,10) covers x and y from 10 to 41, so (26,26) is inside it and (60,60)
    // is outside; frames 0 and 40 show it stays for the whole clip.
    EXPECT_TRUE(IsRed(f.At(26, 26))) << "frame " << n;
    EXPECT_FALSE(IsRed(f.At(60, 60))) << "frame " << n;
  }
}

TEST(FilterConversion, DrawsACaption) {
  const std::string black =
      MakeMedia("black.mp4", "-f lavfi -i color=c=black:s=160x120:r=25:d=1 -c:v libx264 -preset ultrafast");
  const std::string out = OutPath("caption.mp4");
  ConvertRecord rec = RunConvert({black}, out, [](TAVConverter& c) {
    // drawtext needs a font file at this path on the test machine.
    c.ConvertOptions().FilterOptions().SetVideoFilters(
        "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text=HELLO:fontcolor=white:"
        "fontsize=30:x=10:y=10");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  RGBFrame f = ReadFrame(out, 5);
  ASSERT_FALSE(f.bytes.empty());
  int bright_in_caption = 0, bright_elsewhere = 0;
  // Counts pixels whose first channel is above 200, inside the top-left 130x50 box that holds the
  // caption and everywhere else. The background is black, so no bright pixel may appear outside
  // the box.
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      if (f.At(x, y)[0] > 200) ++(y < 50 && x < 130 ? bright_in_caption : bright_elsewhere);
  EXPECT_GT(bright_in_caption, 100);
  EXPECT_EQ(bright_elsewhere, 0);
}

TEST(FilterConversion, ComplexGraphOverlaysOneInputOnAnother) {
  // A 40x30 red clip overlaid at (20,20) covers x 20 to 59 and y 20 to 49.
  const std::string red = MakeMedia("red.mp4", "-f lavfi -i color=c=red:s=40x30:r=25:d=2 -c:v libx264 -preset ultrafast");
  const std::string out = OutPath("complex.mp4");
  ConvertRecord rec = RunConvert({ClipMp4(), red}, out, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().ComplexFilters().Add("[0:v][1:v]overlay=20:20");
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  // The graph takes both video streams and yields one, and the first input's audio still gets its
  // own stream.
  EXPECT_EQ(ProbeStreamCount(out, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(out, "a"), 1);
  // The output keeps the main input's 160 px width.
  EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "160");
  EXPECT_NEAR(FrameCount(out, "v:0"), 50, 1);
  RGBFrame f = ReadFrame(out, 25);
  ASSERT_FALSE(f.bytes.empty());
  // (40,35) lies inside the red area and (100,100) lies outside it.
  EXPECT_TRUE(IsRed(f.At(40, 35)));
  EXPECT_FALSE(IsRed(f.At(100, 100)));
}

// An unlabelled pad takes the first free stream of its kind; a graph's audio
// output replaces the automatic audio stream.
TEST(FilterConversion, ComplexGraphsBindUnlabelledInputsAndAudio) {
  const std::string out = OutPath("complex_av.mp4");
  const std::string plain = OutPath("complex_plain.mp4");
  ASSERT_EQ(RunConvert({ClipMp4()}, plain).events, kComplete);
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [](TAVConverter& c) {
    // hflip has no input label, so it binds to the first free video stream, input 0's video.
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
  // A flipped picture read right to left matches the original, so mirrored stays small while same
  // grows.
  double mirrored = 0, same = 0;
  for (int y = 0; y < flipped.height; ++y)
    for (int x = 0; x < flipped.width; ++x)
      for (int c = 0; c < 3; ++c) {
        mirrored += std::abs(flipped.At(x, y)[c] - original.At(flipped.width - 1 - x, y)[c]);
        same += std::abs(flipped.At(x, y)[c] - original.At(x, y)[c]);
      }
  // The mirrored total must be less than a quarter of the direct one.
  EXPECT_LT(mirrored * 4, same);
}

TEST(FilterConversion, RebuildsTheGraphWhenTheInputSizeChanges) {
  const std::string out = OutPath("resized.mp4");
  // The output keeps the first part's 160x120 size, and about 50 frames cover both parts.
  ConvertRecord rec = RunConvert({SizeChangingInput()}, out);
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "160");
  EXPECT_EQ(ProbeEntry(out, "stream=height", "v:0"), "120");
  EXPECT_NEAR(FrameCount(out, "v:0"), 50, 2);
  EXPECT_NEAR(StreamDuration(out, "v:0"), 2.0, 0.1);
  // The larger pictures are scaled down whole, not cut.
  const std::string small_b = MakeMedia("part_b_small.mp4", "-i " + ShellQuote(TestTempDir() + "/sizes_b.ts") +
                                                                " -vf scale=160:120 -c:v libx264 -preset ultrafast");
  // Frame 40 of the output is compared with frame 15 of the second part, scaled to 160x120 by
  // ffmpeg. A mean difference under 12 means the larger pictures were scaled whole.
  EXPECT_LT(MeanDifference(ReadFrame(out, 40), ReadFrame(small_b, 15)), 12);
}

// complex is empty for cases that test only the simple video filter text.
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
    // A complex graph is added only when the case gives one.
    if (*k.complex) c.ConvertOptions().FilterOptions().ComplexFilters().Add(k.complex);
  });
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.front(), "error");
  EXPECT_NE(rec.error.find(k.message), std::string::npos) << rec.error;
}

// split gives a simple graph two outputs. [2:v] names a third input when only one exists. [in] is
// not a stream specifier. The second overlay pad finds no free video stream. [out] labels an
// output the engine does not take.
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

// 320x240 pictures for 1 s, then 160x120 for 1 s, both MPEG-2, so the decoder reports a size
// change halfway.
std::string ShrinkingInput() {
  return ChangingInput("shrinking", "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v mpeg2video",
                       "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v mpeg2video");
}

// A picture two lines high: too small to be deinterlaced.
std::string FlatClip() {
  return MakeMedia("flat.mp4", "-f lavfi -i testsrc=s=16x2:r=25:d=1 -c:v libx264 -preset ultrafast");
}

// setup is a plain function pointer, so only captureless lambdas convert to it.
struct BuildFailure {
  const char* name;
  std::string (*input)();
  const char* output;  // file name: its extension chooses the format
  void (*setup)(TAVConvertOptions&);
  const char* command;  // the same settings as ffmpeg output options
  const char* message;  // the converter's message
  const char* reason;   // FFmpeg's words, in our report and in the command's output
  bool mid_stream;      // fails when the input changes, after media was written
};

class GraphBuildFailureTest : public ::testing::TestWithParam<BuildFailure> {};

// A graph that cannot be built or rebuilt ends the conversion as failed, with
// FFmpeg's reason (the one the command gives); a file that got no media is
// removed, one that did is finished up to the failure; the same converter
// then converts again.
TEST_P(GraphBuildFailureTest, FailsWithTheReasonAndConvertsAgain) {
  const BuildFailure& k = GetParam();
  const std::string input = k.input();
  const std::string out = OutPath(std::string("unbuilt_") + k.output);
  // Removing any leftover file first lets the existence check below reflect this run only.
  std::filesystem::remove(out);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  c.InputFiles().Add(input);
  c.OutputFiles().Add(out);
  k.setup(c.ConvertOptions());
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.front(), "error");
  EXPECT_EQ(c.Outcome(), coFailed);
  EXPECT_EQ(rec.error, k.message);
  // The reason is looked for in the message and the last error line together, because in some
  // cases the reason is the message itself.
  EXPECT_NE((rec.error + "\n" + rec.lastError).find(k.reason), std::string::npos) << rec.lastError;

  const std::string tool_out = OutPath(std::string("unbuilt_tool_") + k.output);
  // The same settings go through the ffmpeg command. "echo exit=$?" appends its exit status, so
  // the test can require both the same reason and a non-zero exit.
  const std::string tool = CommandOutput("ffmpeg -nostdin -y -loglevel error -i " + ShellQuote(input) + " " +
                                         k.command + " " + ShellQuote(tool_out) + " 2>&1; echo exit=$?");
  EXPECT_NE(tool.find(k.reason), std::string::npos) << tool;
  EXPECT_EQ(tool.find("exit=0"), std::string::npos) << tool;

  // Mid-stream cases fail at the 1 s change, so the output must hold about that first second.
  if (k.mid_stream) {
    // What came before the change is a whole file.
    EXPECT_NEAR(ProbeDuration(out), 1.0, 0.15);
  } else {
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  // The options are reset to a default-constructed set, the kept output parameters are forgotten,
  // and both file lists are replaced. The rerun then carries none of the failing settings.
  rec = {};
  const TAVConvertOptions startup;
  c.ConvertOptions().Assign(&startup);
  c.ForgetKeptOutputParams();
  c.InputFiles().Clear();
  c.InputFiles().Add(ClipMp4());
  c.OutputFiles().Clear();
  const std::string again = OutPath(std::string("rebuilt_") + k.name + ".mkv");
  c.OutputFiles().Add(again);
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  // 2.0 s is the whole MP4 clip, showing the converter works again after the failure.
  EXPECT_NEAR(ProbeDuration(again), 2.0, 0.1);
}

// -1 matches the command's "-ar -1".
void RateMinusOne(TAVConvertOptions& o) { o.AudioOptions().SetAudioSampleRate(-1); }

INSTANTIATE_TEST_SUITE_P(
    Steps, GraphBuildFailureTest,
    ::testing::Values(
        // The audio sink's format filter refuses the rate: its sink is never linked.
        BuildFailure{"audio_format_mp4", ClipMp4, "rate.mp4", RateMinusOne, "-ar -1", "Error opening filters",
                     "Error parsing sample rate: -1", false},
        BuildFailure{"audio_format_mp3", ClipMp4, "rate.mp3", RateMinusOne, "-ar -1", "Error opening filters",
                     "Error parsing sample rate: -1", false},
        BuildFailure{"complex_one_output", ClipMp4, "complex_rate.mp4",
                     [](TAVConvertOptions& o) {
                       RateMinusOne(o);
                       o.FilterOptions().ComplexFilters().Add("[0:a]volume=0.5");
                     },
                     "-filter_complex [0:a]volume=0.5 -ar -1", "Error configuring filter.",
                     "Error parsing sample rate: -1", false},
        // The video output is linked, the audio output is not.
        BuildFailure{"complex_two_outputs", ClipMp4, "concat_rate.mp4",
                     [](TAVConvertOptions& o) {
                       RateMinusOne(o);
                       o.FilterOptions().ComplexFilters().Add("[0:v][0:a]concat=n=1:v=1:a=1");
                     },
                     "-filter_complex [0:v][0:a]concat=n=1:v=1:a=1 -ar -1", "Error configuring filter.",
                     "Error parsing sample rate: -1", false},
        BuildFailure{"audio_channels", ClipMp4, "channels.mp4",
                     [](TAVConvertOptions& o) { o.AudioOptions().SetAudioChannels(100); }, "-ac 100",
                     "Error opening filters", "Failed to configure output pad on auto_aresample_0", false},
        BuildFailure{"video_format", ClipMp4, "vaapi.nut",
                     [](TAVConvertOptions& o) {
                       o.VideoOptions().SetEncoderVideoCodecName("rawvideo");
                       // rawvideo is asked to output a hardware pixel format; the expected reason
                       // is that format negotiation fails.
                       o.VideoOptions().SetFramePixFormat(AV_PIX_FMT_VAAPI);
                       o.AudioOptions().SetAudioDisable(true);
                     },
                     "-c:v rawvideo -pix_fmt vaapi -an", "Error opening filters",
                     "Impossible to convert between the formats supported by the filter", false},
        // A filter text of the other kind of stream.
        BuildFailure{"audio_filter_on_video", ClipMp4, "volume_on_video.mp4",
                     [](TAVConvertOptions& o) { o.FilterOptions().SetVideoFilters("volume=0.5"); },
                     "-vf volume=0.5", "Cannot connect audio filter to non audio input",
                     "Cannot connect audio filter to non audio input", false},
        BuildFailure{"video_filter_on_audio", ClipMp4, "hflip_on_audio.mp4",
                     [](TAVConvertOptions& o) { o.FilterOptions().SetAudioFilters("hflip"); }, "-af hflip",
                     "Cannot connect video filter to audio input", "Cannot connect video filter to audio input",
                     false},
        // Filters the engine puts behind the buffer source, and the user's own.
        BuildFailure{"deinterlace", FlatClip, "flat.mp4",
                     [](TAVConvertOptions& o) { o.VideoOptions().SetDeinterlace(true); }, "-vf yadif",
                     "Error opening filters", "Video of less than 3 columns or lines is not supported", false},
        BuildFailure{"crop", ClipMp4, "crop.mp4",
                     [](TAVConvertOptions& o) { o.FilterOptions().SetVideoFilters("crop=400:300"); },
                     "-vf crop=400:300", "Error opening filters",
                     "Invalid too big or non positive size for width '400' or height '300'", false},
        BuildFailure{"complex_crop", ClipMp4, "complex_crop.mp4",
                     [](TAVConvertOptions& o) { o.FilterOptions().ComplexFilters().Add("[0:v]crop=400:300"); },
                     "-filter_complex [0:v]crop=400:300", "Error configuring filters.",
                     "Invalid too big or non positive size for width '400' or height '300'", false},
        // Rebuilt when the input changes.
        BuildFailure{"rebuild_size", ShrinkingInput, "shrunk.mkv",
                     [](TAVConvertOptions& o) {
                       o.VideoOptions().SetEncoderVideoCodecName("mpeg4");
                       // 200x150 fits inside the first 320x240 part but not inside the later
                       // 160x120 part, so building succeeds and the rebuild at 1 s fails.
                       o.FilterOptions().SetVideoFilters("crop=200:150");
                     },
                     "-c:v mpeg4 -vf crop=200:150", "Error reinitializing filters",
                     "Invalid too big or non positive size for width '200' or height '150'", true},
        BuildFailure{"rebuild_size_complex", ShrinkingInput, "shrunk_complex.mkv",
                     [](TAVConvertOptions& o) {
                       o.VideoOptions().SetEncoderVideoCodecName("mpeg4");
                       o.FilterOptions().ComplexFilters().Add("[0:v]crop=200:150");
                     },
                     "-c:v mpeg4 -filter_complex [0:v]crop=200:150", "Error reinitializing filters",
                     "Invalid too big or non positive size for width '200' or height '150'", true},
        BuildFailure{"rebuild_layout", StereoThenMonoInput, "mono.mka",
                     [](TAVConvertOptions& o) {
                       o.AudioOptions().SetEncoderAudioCodecName("pcm_s16le");
                       // map=1-0 takes input channel 1, which the stereo part has and the later
                       // mono part does not.
                       o.FilterOptions().SetAudioFilters("channelmap=map=1-0");
                     },
                     "-c:a pcm_s16le -af channelmap=map=1-0", "Error reinitializing filters",
                     "input channel 'FL' not available from input layout 'mono'", true}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
