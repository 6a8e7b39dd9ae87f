// A complex graph with several inputs is rebuilt when one input changes its
// format mid-stream. Inputs that have already ended must be ended in the new
// graph too, or the conversion waits for them for ever. Each row converts
// with the engine and with the ffmpeg command and compares what they wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/transcode_support.h"

namespace {
// The inputs, short and long, that the graphs mix.
std::string ShortSound() { return MakeMedia("rebuild_short.wav", "-f lavfi -i sine=d=0.4 -ac 2"); }
std::string SilentSound() { return MakeMedia("rebuild_silent.wav", "-f lavfi -i sine -t 0 -ac 2 -c:a pcm_s16le"); }
std::string ShortPictures() {
  return MakeMedia("rebuild_short.mp4",
                   "-f lavfi -i testsrc2=s=160x120:r=25:d=0.4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}
// The same change of layout in AAC sound, and one of rate.
std::string AacStereoThenMono() {
  return ChangingInput("rebuild_aac_layout", "-f lavfi -i sine=d=1 -ac 2 -c:a aac",
                       "-f lavfi -i sine=d=1 -ac 1 -c:a aac");
}
std::string AacRateChange() {
  return ChangingInput("rebuild_aac_rate", "-f lavfi -i sine=d=1:sample_rate=44100 -ac 2 -c:a aac",
                       "-f lavfi -i sine=d=1:sample_rate=48000 -ac 2 -c:a aac");
}
// 4:2:0 pictures, then 4:4:4 ones of the same size.
std::string PixelFormatChange() {
  return ChangingInput("rebuild_pix_fmt",
                       "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p",
                       "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv444p");
}

struct RebuildCase {
  const char* name;
  std::vector<std::string (*)()> inputs;
  std::vector<const char*> graphs;  // one complex graph a line
  const char* output;               // file name: its extension chooses the format
  const char* vcodec;               // "" for no video
  const char* acodec;               // "" for no audio
};

// The ffmpeg command's arguments for the same conversion.
std::string CommandArgs(const RebuildCase& k) {
  std::string args;
  for (auto input : k.inputs) args += "-i " + ShellQuote(input()) + " ";
  for (const char* g : k.graphs) args += "-filter_complex " + ShellQuote(g) + " ";
  args += *k.vcodec ? std::string("-c:v ") + k.vcodec + " " : std::string("-vn ");
  args += *k.acodec ? std::string("-c:a ") + k.acodec : std::string("-an");
  return args;
}

// Runs the conversion; one that has not ended by itself after a generous
// deadline is stopped, and the row fails.
ConvertRecord ConvertWithDeadline(const RebuildCase& k, const std::string& out, bool& ended) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  for (auto input : k.inputs) c.InputFiles().Add(input());
  c.OutputFiles().Add(out);
  TAVConvertOptions& o = c.ConvertOptions();
  for (const char* g : k.graphs) o.FilterOptions().ComplexFilters().Add(g);
  if (*k.vcodec)
    o.VideoOptions().SetEncoderVideoCodecName(k.vcodec);
  else
    o.VideoOptions().SetVideoDisable(true);
  if (*k.acodec)
    o.AudioOptions().SetEncoderAudioCodecName(k.acodec);
  else
    o.AudioOptions().SetAudioDisable(true);
  c.Convert();
  ended = WaitIdle(c, 30000);
  if (!ended) {
    c.Stop();
    WaitIdle(c);
  }
  return rec;
}

void PrintTo(const RebuildCase& k, std::ostream* os) { *os << k.name; }

class RebuildEndedInputTest : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(RebuildEndedInputTest, EndsWithTheCommandsLength) {
  const RebuildCase& k = GetParam();
  const std::string out = OutPath(std::string("rebuilt_") + k.output);
  std::filesystem::remove(out);
  bool ended = false;
  ConvertRecord rec = ConvertWithDeadline(k, out, ended);
  ASSERT_TRUE(ended) << "the conversion did not end by itself";
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;

  const std::string want = FfmpegConvert(CommandArgs(k), OutPath(std::string("rebuilt_tool_") + k.output));
  const int streams = ProbeStreamCount(want);
  ASSERT_GT(streams, 0) << CommandArgs(k);
  ASSERT_EQ(ProbeStreamCount(out), streams);
  for (int i = 0; i < streams; ++i) {
    const std::string s = std::to_string(i);
    for (const char* entry : {"stream=codec_name", "stream=width", "stream=height", "stream=sample_rate",
                              "stream=channels"})
      EXPECT_EQ(ProbeEntry(out, entry, s), ProbeEntry(want, entry, s)) << entry << " of stream " << s;
    // Not a frame less: a rebuild that loses what an input already gave
    // the old graph shows here.
    EXPECT_NEAR(StreamDuration(out, s), StreamDuration(want, s), 0.01) << "stream " << s;
    EXPECT_EQ(FrameCount(out, s), FrameCount(want, s)) << "stream " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, RebuildEndedInputTest,
    ::testing::Values(
        // The input that ended first is the first one, then the second; the
        // other changes its layout, its rate, its picture size or format.
        RebuildCase{"amix_layout_ended_first", {ShortSound, StereoThenMonoInput}, {"[0:a][1:a]amix"},
                    "amix_first.mka", "", "pcm_s16le"},
        RebuildCase{"amix_layout_ended_second", {AacStereoThenMono, ShortSound}, {"[0:a][1:a]amix"},
                    "amix_second.m4a", "", "aac"},
        RebuildCase{"amix_rate", {ShortSound, AacRateChange}, {"[0:a][1:a]amix"}, "amix_rate.mp3", "", "libmp3lame"},
        // Ended before it gave a single frame.
        RebuildCase{"amix_no_frame", {SilentSound, AacStereoThenMono}, {"[0:a][1:a]amix"}, "amix_empty.ogg", "",
                    "libvorbis"},
        // The same inputs feed two graphs, both rebuilt.
        RebuildCase{"two_graphs", {ShortSound, AacStereoThenMono}, {"[0:a][1:a]amix", "[0:a][1:a]amerge"},
                    "two_graphs.mka", "", "pcm_s16le"},
        RebuildCase{"overlay_size_ended_second", {ShrinkingWithSoundInput, ShortPictures},
                    {"[0:v][1:v]overlay=eof_action=pass"}, "overlay_second.mp4", "mpeg4", "aac"},
        RebuildCase{"overlay_size_ended_first", {ShortPictures, ShrinkingWithSoundInput}, {"[1:v][0:v]overlay"},
                    "overlay_first.mp4", "libx264", "aac"},
        RebuildCase{"overlay_size_grows", {SizeChangingInput, ShortPictures}, {"[0:v][1:v]overlay"},
                    "overlay_grows.mp4", "mpeg4", ""},
        RebuildCase{"overlay_pixel_format", {PixelFormatChange, ShortPictures}, {"[0:v][1:v]overlay"},
                    "overlay_pix_fmt.webm", "libvpx", ""},
        // The ended input is the first pad.
        RebuildCase{"hstack_ended_first_pad", {ShortPictures, ShrinkingWithSoundInput},
                    {"[1:v]scale=160:120[b];[0:v][b]hstack"}, "hstack.mp4", "libx264", ""},
        // Rebuilt while every input still goes on.
        RebuildCase{"amerge_neither_ended", {ClipMp4, StereoThenMonoInput}, {"[0:a][1:a]amerge"}, "amerge.mka", "",
                    "pcm_s16le"},
        RebuildCase{"amix_neither_ended", {ClipMp4, AacStereoThenMono}, {"[0:a][1:a]amix"}, "amix_going.m4a", "",
                    "aac"},
        RebuildCase{"overlay_neither_ended", {ShrinkingWithSoundInput, ClipMp4},
                    {"[1:v]scale=80:60[o];[0:v][o]overlay"}, "overlay_going.webm", "libvpx", ""}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
