// An output that gets no media is a failure whose message says why: nothing
// could be read, or the input was read and nothing was encoded, with the
// cause the engine knows (filters that pass nothing, a span that keeps
// nothing). The ffmpeg command with the same settings encodes no frame either.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"

namespace {
// Two seconds of pictures with one second of sound.
std::string ShortSound() {
  return MakeMedia("short_sound.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=d=1 -c:v libx264 "
                                      "-preset ultrafast -c:a aac");
}

struct EmptyCase {
  const char* name;
  std::string (*input)();
  const char* output;  // file name: its extension chooses the format and the encoders
  void (*setup)(TAVConvertOptions&);
  const char* seek;     // the same settings as the command's options before the input,
  const char* command;  // and after it; null where the command has none
  const char* reason;   // after "Output file <name> is empty: "
};

class EmptyOutputTest : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyOutputTest, SaysWhyNothingWasEncoded) {
  const EmptyCase& k = GetParam();
  const std::string input = k.input();
  const std::string out = OutPath(std::string("empty_") + k.output);
  ConvertRecord rec = RunConvert({input}, out, [&k](TAVConverter& c) { k.setup(c.ConvertOptions()); });
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(rec.error, "Output file " + out + " is empty: " + k.reason);
  EXPECT_FALSE(std::filesystem::exists(out));
  if (!k.command) return;

  // The command reads the same input and encodes no frame either.
  const std::string ref = OutPath(std::string("empty_ref_") + k.output);
  ASSERT_EQ(RunCommand(std::string("ffmpeg -nostdin -y -v error ") + k.seek + " -i " + ShellQuote(input) + " " +
                       k.command + " " + ShellQuote(ref)),
            0);
  EXPECT_EQ(ProbeTimeline(ref, "a").frames + ProbeTimeline(ref, "v").frames, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EmptyOutputTest,
    ::testing::Values(
        EmptyCase{"aselect", ClipMp4, "aselect.wav",
                  [](TAVConvertOptions& o) { o.FilterOptions().SetAudioFilters("aselect=0"); }, "", "-af aselect=0",
                  "nothing was encoded because the filters passed no frame"},
        EmptyCase{"atrim_past_the_end", ClipMp4, "atrim.mp3",
                  [](TAVConvertOptions& o) { o.FilterOptions().SetAudioFilters("atrim=start=100"); },
                  "", "-af atrim=start=100", "nothing was encoded because the filters passed no frame"},
        EmptyCase{"select_pictures", ClipMp4, "select.mp4",
                  [](TAVConvertOptions& o) {
                    o.FilterOptions().SetVideoFilters("select=0");
                    o.AudioOptions().SetAudioDisable(true);
                  },
                  "", "-vf select=0 -an", "nothing was encoded because the filters passed no frame"},
        EmptyCase{"complex_aselect", ClipMp4, "complex_aselect.wav",
                  [](TAVConvertOptions& o) { o.FilterOptions().ComplexFilters().Add("[0:a]aselect=0"); },
                  "", "-filter_complex '[0:a]aselect=0'", "nothing was encoded because the filters passed no frame"},
        // The file lasts past the start point, its sound does not.
        EmptyCase{"start_past_the_sound", ShortSound, "after_the_sound.wav",
                  [](TAVConvertOptions& o) { o.SetStartTime(1500000); }, "-ss 1.5", "",
                  "nothing was encoded because the input has no frame after the start time 1.500 s"},
        // The start is cut before any filter of the user's: they get nothing to pass.
        EmptyCase{"start_past_the_pictures_flipped", ClipMp4, "flipped.mp4",
                  [](TAVConvertOptions& o) {
                    o.SetStartTime(1999000);
                    o.FilterOptions().SetVideoFilters("hflip");
                    o.AudioOptions().SetAudioDisable(true);
                  },
                  "-ss 1.999", "-vf hflip -an",
                  "nothing was encoded because the input has no frame after the start time 1.999 s"},
        EmptyCase{"start_past_the_sound_complex", ShortSound, "after_the_sound_complex.wav",
                  [](TAVConvertOptions& o) {
                    o.SetStartTime(1500000);
                    o.FilterOptions().ComplexFilters().Add("[0:a]volume=0.5");
                  },
                  "-ss 1.5", "-filter_complex '[0:a]volume=0.5'",
                  "nothing was encoded because the input has no frame after the start time 1.500 s"},
        // The command refuses a negative length; the converter keeps nothing.
        EmptyCase{"negative_duration", ClipMp4, "negative.wav",
                  [](TAVConvertOptions& o) { o.SetRecordingTime(-500000); }, "", nullptr,
                  "nothing was encoded because the duration -0.500 s is negative"},
        EmptyCase{"negative_duration_copy", ClipMp4, "negative_copy.mkv",
                  [](TAVConvertOptions& o) {
                    o.SetRecordingTime(-500000);
                    o.AudioOptions().SetAudioStreamCopy(true);
                    o.VideoOptions().SetVideoStreamCopy(true);
                  },
                  "", nullptr, "nothing was encoded because the duration -0.500 s is negative"}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
