// Video presets write pictures that devices play: 8-bit 4:2:0, whatever the
// source's chroma layout, depth or transparency, wherever the encoder can.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/AVConverter.h"
#include "media/av_headers.h"
#include "presets/AVCustomProfile.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

struct FormatCase {
  const char* name;
  const char* source_format;  // pixel format of the lossless source
  int preset;                 // built-in preset index, -1 for the HEVC preset below
  const char* pix_fmt;        // what ffprobe reports for the output
  const char* profile;        // "" when not checked
};

const FormatCase kCases[] = {
    {"Yuv444_To_GeneralMP4", "yuv444p", 7, "yuv420p", "High"},
    {"Yuv422_To_GeneralMP4", "yuv422p", 7, "yuv420p", "High"},
    {"TenBit_To_GeneralMP4", "yuv420p10le", 7, "yuv420p", "High"},
    {"Yuv444_To_AppleIPod", "yuv444p", 48, "yuv420p", "High"},
    {"TenBit_To_SamsungNexus", "yuv420p10le", 153, "yuv420p", "High"},
    {"Yuv444_To_AndroidMPEG4", "yuv444p", 31, "yuv420p", ""},
    {"Transparent_To_WebM", "yuva420p", 8, "yuv420p", ""},
    {"Yuv444_To_CustomHEVC", "yuv444p", -1, "yuv420p", "Main"},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// A custom preset as a user makes one: not in the built-in table, applied
// the same way.
TAVCustomVideoProfile& HevcPreset() {
  static TAVCustomVideoProfile p;
  p.SetDescription("HEVC test preset");
  p.SetExtension(".mkv");
  p.SetFormat(TCustomAVFormat::F_MKV);
  p.SetVideoEncoder(TCustomVideoEncoder::HEVC);
  p.SetVideoBitrate(500);
  p.SetAudioEncoder(TCustomAudioEncoder::AAC);
  p.SetSampleRate(44100);
  return p;
}

class PlayableFormat : public ::testing::TestWithParam<FormatCase> {};

}  // namespace

TEST_P(PlayableFormat, OutputIsEightBit420) {
  const FormatCase& c = GetParam();
  const std::string input =
      MakeMedia(std::string("src_") + c.source_format + ".mkv",
                std::string("-f lavfi -i testsrc2=size=160x120:rate=10:duration=0.3 -pix_fmt ") +
                    c.source_format + " -c:v ffv1");
  TAVProfile& preset = c.preset < 0 ? HevcPreset() : *Builtins().Profiles(c.preset);
  TAVConverter converter;
  ASSERT_TRUE(preset.ApplyProfile(converter));
  const std::string output = TestTempDir() + "/playable_" + c.name + preset.GetExtension();
  ASSERT_EQ(RunConversion(converter, input, output), "");
  EXPECT_EQ(ProbeEntry(output, "stream=pix_fmt", "v:0"), c.pix_fmt);
  if (*c.profile) {
    EXPECT_EQ(ProbeEntry(output, "stream=profile", "v:0"), c.profile);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, PlayableFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Decided from each encoder's own list: its first 8-bit 4:2:0 format (full
// range first for JPEG), none where 4:2:0 is not the encoder's (pictures,
// raw video), which leaves FFmpeg's own choice.
TEST(PlayableFormat, FollowsTheEncodersList) {
  TAVConverter loads_ffmpeg;
  struct Case {
    const char* encoder;
    int32_t format;
  } cases[] = {
      {"libx264", AV_PIX_FMT_YUV420P}, {"libx265", AV_PIX_FMT_YUV420P},   {"libvpx", AV_PIX_FMT_YUV420P},
      {"mpeg4", AV_PIX_FMT_YUV420P},   {"mpeg2video", AV_PIX_FMT_YUV420P}, {"mjpeg", AV_PIX_FMT_YUVJ420P},
      {"png", AV_PIX_FMT_NONE},        {"gif", AV_PIX_FMT_NONE},           {"rawvideo", AV_PIX_FMT_NONE},
      {"no_such_encoder", AV_PIX_FMT_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(PlayablePixelFormat(c.encoder), c.format) << c.encoder;
  // Every encoder a preset can name has one.
  for (const char* encoder : AVVideoCodecNames)
    if (CommandOutput(std::string("ffmpeg -hide_banner -h encoder=") + encoder + " 2>&1").find("is not recognized") ==
        std::string::npos) {
      EXPECT_NE(PlayablePixelFormat(encoder), AV_PIX_FMT_NONE) << encoder;
    }
}
