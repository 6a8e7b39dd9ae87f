// What a converted picture keeps of its colour: the source's primaries,
// transfer, matrix and range reach the encoder and the container as they do
// with the ffmpeg command, in presets of different containers and encoders,
// re-encoded or copied, scaled or not; where the range is converted (a
// full-range source into the presets' limited-range format) the output tells
// the range it holds.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/AVConverter.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

// A 0.4 s test picture of 160x120 and the encoder arguments that describe it.
std::string Pictures(const std::string& encoding) {
  return "-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 " + encoding;
}

struct ColourSource {
  const char* name;
  const char* file;
  std::string args;
  // What the MKV H.264 preset's output must tell: ffprobe's range, matrix,
  // transfer and primaries, whatever the command does.
  const char* mkv_tags;
};

const ColourSource kSources[] = {
    {"HlgHevc10Bit", "colour_hlg.mov",
     Pictures("-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 "
              "-colorspace bt2020nc -x265-params log-level=error"),
     "tv,bt2020nc,arib-std-b67,bt2020"},
    {"PqHevc10Bit", "colour_pq.mkv",
     Pictures("-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 "
              "-colorspace bt2020nc -x265-params log-level=error"),
     "tv,bt2020nc,smpte2084,bt2020"},
    {"Bt709", "colour_709.mp4",
     Pictures("-c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709"),
     "tv,bt709,bt709,bt709"},
    // Full range, as cameras and phones write JPEG pictures: made limited by
    // the presets' yuv420p, and told so.
    {"FullRangeJpeg", "colour_jpeg.avi", Pictures("-c:v mjpeg -pix_fmt yuvj420p -color_range pc"),
     "tv,bt470bg,unknown,unknown"},
    {"Untagged", "colour_plain.mp4", Pictures("-c:v libx264 -pix_fmt yuv420p"), "unknown,unknown,unknown,unknown"},
};

struct ColourOutput {
  int preset;
  bool copy;
  const char* command;  // the ffmpeg command's arguments that do what the preset does to the pictures
};

constexpr int kMkvH264 = 5;
const ColourOutput kOutputs[] = {
    {7, false, "-c:v libx264 -pix_fmt yuv420p"},              // MP4, H.264
    {kMkvH264, false, "-c:v libx264 -pix_fmt yuv420p"},       // MKV, H.264
    {8, false, "-c:v libvpx -pix_fmt yuv420p"},               // WebM, VP8
    {89, false, "-c:v libx264 -pix_fmt yuv420p -s 320x240"},  // MKV, H.264, scaled
    {kMkvH264, true, "-c:v copy"},                            // MKV, copied
    {7, true, "-c:v copy"},                                   // MP4, copied
};

// ffprobe's range, matrix, transfer and primaries of the first picture stream.
std::string Tags(const std::string& file) {
  std::string out = CommandOutput(
      "ffprobe -v error -select_streams v:0 -show_entries stream=color_range,color_space,color_transfer,"
      "color_primaries -of csv=p=0 " +
      ShellQuote(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void PrintTo(const ColourSource& s, std::ostream* os) { *os << s.name; }

class ColourDescription : public ::testing::TestWithParam<ColourSource> {};

}  // namespace

TEST_P(ColourDescription, ReachesTheOutputAsWithTheCommand) {
  const ColourSource& s = GetParam();
  const std::string input = MakeMedia(s.file, s.args);
  for (const ColourOutput& o : kOutputs) {
    const std::string ext = Builtins().Profiles(o.preset)->GetExtension();
    const std::string stem =
        TestTempDir() + "/colour_" + s.name + "_" + std::to_string(o.preset) + (o.copy ? "_copy" : "");
    SCOPED_TRACE(stem + ext);
    const std::string want = stem + "_tool" + ext;
    ASSERT_EQ(RunCommand("ffmpeg -y -loglevel error -i " + ShellQuote(input) + " " + o.command + " " +
                         ShellQuote(want)),
              0);

    TAVConverter converter;
    ASSERT_TRUE(Builtins().Profiles(o.preset)->ApplyProfile(converter));
    if (o.copy) converter.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
    const std::string out = stem + ext;
    ASSERT_EQ(RunConversion(converter, input, out), "");
    EXPECT_EQ(Tags(out), Tags(want));
    if (o.preset == kMkvH264 && !o.copy) {
      EXPECT_EQ(Tags(out), s.mkv_tags);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ColourDescription, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<ColourSource>& info) { return info.param.name; });
