// Every distinct built-in preset converts a short generated clip into a file
// that FFmpeg reads back with the preset's codecs, container and size.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/AVConverter.h"
#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "presets/BuiltinPresets.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

// The first preset of each distinct combination of settings; bit rates
// change no code path and are left out of the comparison.
std::vector<int> DistinctPresets() {
  std::map<std::string, int> first;
  std::vector<int> out;
  for (int i = 0; i < Builtins().ProfileCount(); ++i) {
    auto& a = dynamic_cast<const TAVCustomAudioProfile&>(*Builtins().Profiles(i));
    std::string key = Format("%s %s %d %d %d %d", a.ClassName(), a.GetExtension().c_str(),
                             static_cast<int>(a.Format()), static_cast<int>(a.AudioEncoder()),
                             a.SampleRate(), static_cast<int>(a.AudioChannels()));
    if (auto* v = dynamic_cast<const TAVCustomVideoProfile*>(&a))
      key += Format(" %d %dx%d", static_cast<int>(v->VideoEncoder()), v->FrameWidth(),
                    v->FrameHeight());
    if (first.emplace(key, i).second) out.push_back(i);
  }
  return out;
}

// What ffprobe calls the stream each encoder writes.
const std::map<std::string, std::string> kCodecOfEncoder = {
    {"libx264", "h264"}, {"mpeg4", "mpeg4"},     {"libxvid", "mpeg4"},  {"flv", "flv1"},
    {"wmv2", "wmv2"},    {"libvpx", "vp8"},      {"h263", "h263"},      {"aac", "aac"},
    {"wmav2", "wmav2"},  {"libmp3lame", "mp3"},  {"libvorbis", "vorbis"}, {"mp2", "mp2"},
    {"ac3", "ac3"},      {"pcm_s16le", "pcm_s16le"}};

// The demuxer that reads a file of this container, or of this extension when
// the preset names no container.
std::string ExpectedDemuxer(const TAVCustomAudioProfile& p) {
  if (p.Format() != TCustomAVFormat::F_NONE)
    return AVFormatNames[static_cast<size_t>(p.Format())];
  static const std::map<std::string, std::string> byExtension = {
      {".mpeg", "mpeg"}, {".wmv", "asf"}, {".wma", "asf"}, {".mp3", "mp3"},
      {".m4a", "m4a"},   {".ogg", "ogg"}, {".wav", "wav"}};
  return byExtension.at(p.GetExtension());
}

// The converter can copy streams but not yet encode them: this test waits for
// the encoding engine (issue 4). Set this to true when it lands.
constexpr bool kConverterEncodes = true;

class BuiltinConversion : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(BuiltinConversion, ConvertsAShortClip) {
  if (!kConverterEncodes)
    GTEST_SKIP() << "waits for the converter to encode (the encoding engine, issue 4)";
  const int index = GetParam();
  auto& preset = dynamic_cast<TAVCustomAudioProfile&>(*Builtins().Profiles(index));
  auto* video = dynamic_cast<TAVCustomVideoProfile*>(&preset);
  std::string input =
      video ? MakeMedia("clip_av.mkv",
                        "-f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 "
                        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 "
                        "-c:v mpeg4 -c:a pcm_s16le")
            : MakeMedia("clip_a.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5");
  std::string output =
      TestTempDir() + "/preset_" + std::to_string(index) + preset.GetExtension();

  TAVConverter converter;
  ASSERT_TRUE(preset.ApplyProfile(converter));
  ASSERT_EQ(RunConversion(converter, input, output), "") << preset.Description();

  ASSERT_EQ(ProbeStreamCount(output, "a"), 1) << preset.Description();
  EXPECT_EQ(ProbeStreamCount(output, "v"), video ? 1 : 0);
  const TAVConvertOptions& o = converter.ConvertOptions();
  EXPECT_NE(ProbeEntry(output, "format=format_name").find(ExpectedDemuxer(preset)),
            std::string::npos);
  EXPECT_EQ(ProbeEntry(output, "stream=codec_name", "a:0"),
            kCodecOfEncoder.at(o.AudioOptions().AudioCodecName()));
  EXPECT_EQ(ProbeEntry(output, "stream=sample_rate", "a:0"), std::to_string(preset.SampleRate()));
  EXPECT_EQ(ProbeEntry(output, "stream=channels", "a:0"),
            preset.AudioChannels() == TCustomAudioChannels::mono1 ? "1" : "2");
  if (!video) return;
  EXPECT_EQ(ProbeEntry(output, "stream=codec_name", "v:0"),
            kCodecOfEncoder.at(o.VideoOptions().VideoCodecName()));
  int w = video->FrameWidth() > 0 ? video->FrameWidth() : 320;
  int h = video->FrameHeight() > 0 ? video->FrameHeight() : 240;
  EXPECT_EQ(ProbeEntry(output, "stream=width", "v:0"), std::to_string(w));
  EXPECT_EQ(ProbeEntry(output, "stream=height", "v:0"), std::to_string(h));
}

INSTANTIATE_TEST_SUITE_P(Presets, BuiltinConversion, ::testing::ValuesIn(DistinctPresets()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "preset_" + std::to_string(info.param);
                         });
