// The audio presets carry a song's tags into the converted file, and, as
// they write no video, no picture.
#include <gtest/gtest.h>

#include <string>

#include "engine/AVConverter.h"
#include "presets/AVCustomProfile.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

class AudioPresetTags : public ::testing::TestWithParam<int> {};

TEST_P(AudioPresetTags, KeepTheSongsTagsWithoutItsPicture) {
  const std::string song = MakeMedia(
      "preset_cover.mp3",
      "-f lavfi -i sine=duration=1 -f lavfi -i testsrc2=size=64x48:duration=0.04 -map 0 -map 1 -frames:v 1 "
      "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -metadata title='My Song' -metadata artist='The Band'");
  auto& preset = dynamic_cast<TAVCustomAudioProfile&>(*Builtins().Profiles(GetParam()));
  const std::string out = TestTempDir() + "/tags_preset" + std::to_string(GetParam()) + preset.GetExtension();
  TAVConverter converter;
  ASSERT_TRUE(preset.ApplyProfile(converter));
  ASSERT_EQ(RunConversion(converter, song, out), "");
  // Ogg keeps tags with each stream, the other containers with the file.
  const std::string tags = CommandOutput(
      "ffprobe -v error -show_entries format_tags=title,artist:stream_tags=title,artist -of default=nw=1:nk=1 " +
      ShellQuote(out));
  EXPECT_NE(tags.find("My Song"), std::string::npos) << tags;
  EXPECT_NE(tags.find("The Band"), std::string::npos) << tags;
  EXPECT_EQ(ProbeStreamCount(out, "v"), 0);
}

// MP3, M4A, OGG and WAV presets.
INSTANTIATE_TEST_SUITE_P(Presets, AudioPresetTags, ::testing::Values(10, 14, 17, 20));

}  // namespace
