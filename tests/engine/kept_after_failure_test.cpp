// A conversion that fails mid-stream keeps what it converted up to the
// failure: the encoders that still hold frames (H.264 looks ahead a second
// or more, MP3, AAC and Vorbis keep their last frame) are drained before the
// trailer. The ffmpeg command with the same settings converts the part
// before the failure for comparison.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"

namespace {
// How many pictures FFmpeg decodes of the input before their width changes.
int PicturesBeforeTheChange(const std::string& input) {
  const std::string out = CommandOutput("ffprobe -v error -select_streams v:0 -show_entries frame=width -of csv=p=0 " +
                                        ShellQuote(input));
  std::istringstream lines(out);
  std::string line, first;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const std::string width = line.substr(0, line.find(','));
    if (first.empty()) first = width;
    if (width != first) break;
    ++count;
  }
  return count;
}

struct KeptCase {
  const char* name;
  std::string (*input)();
  const char* output;   // file name: its extension chooses the format and the encoders
  const char* filters;  // the ffmpeg command's filter option and text, the converter's too
  const char* kind;     // the stream the failure cuts: "v" or "a"
  bool sound;           // the file keeps an audio stream beside the video
  const char* reason;   // FFmpeg's words for the failure
};

class KeptAfterFailureTest : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptAfterFailureTest, HoldsWhatWasConvertedUpToTheFailure) {
  const KeptCase& k = GetParam();
  const std::string input = k.input();
  const std::string out = OutPath(std::string("kept_") + k.output);
  std::filesystem::remove(out);
  const std::string filters = k.filters;
  const size_t space = filters.find(' ');
  const std::string option = filters.substr(0, space), text = filters.substr(space + 1);
  ConvertRecord rec = RunConvert({input}, out, [&](TAVConverter& c) {
    TFilterOptions& f = c.ConvertOptions().FilterOptions();
    if (option == "-vf") f.SetVideoFilters(text);
    if (option == "-af") f.SetAudioFilters(text);
    if (option == "-filter_complex") f.ComplexFilters().Add(text);
  });
  ASSERT_EQ(rec.events, (std::vector<std::string>{"error", "complete"})) << rec.error;
  // The drain logs what it logs; the report keeps the failure's own reason.
  EXPECT_EQ(rec.error, "Error reinitializing filters");
  EXPECT_NE(rec.lastError.find(k.reason), std::string::npos) << rec.lastError;

  ASSERT_TRUE(std::filesystem::exists(out)) << "the frames encoded before the failure are lost";
  const StreamTimeline kept = ProbeTimeline(out, k.kind);
  ASSERT_TRUE(kept.present) << "no " << k.kind << " stream in " << out;
  EXPECT_NEAR(kept.start, 0, 0.05);
  // The command converts the part before the change with the same settings.
  const std::string first_part = input.substr(0, input.size() - 3) + "_a.ts";
  const std::string ref = OutPath(std::string("kept_ref_") + k.output);
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -y -v error -i " + ShellQuote(first_part) + " " + ShellQuote(option) + " " +
                       ShellQuote(text) + " " + ShellQuote(ref)),
            0);
  const StreamTimeline whole = ProbeTimeline(ref, k.kind);
  if (std::string(k.kind) == "v") {
    // Every picture decoded before the change; joined to the second part,
    // the first part's last picture is no longer decoded.
    EXPECT_EQ(kept.frames, PicturesBeforeTheChange(input));
    EXPECT_GE(kept.frames, whole.frames - 1);
    EXPECT_NEAR(kept.end, whole.end, 0.05);
  } else {
    // At most the samples that did not fill an encoder frame yet are missing.
    EXPECT_NEAR(static_cast<double>(kept.samples), static_cast<double>(whole.samples), 1152);
  }
  EXPECT_EQ(ProbeStreamCount(out, "a"), k.sound || std::string(k.kind) == "a" ? 1 : 0);
  if (k.sound) {
    EXPECT_GT(ProbeTimeline(out, "a").end, kept.end - 0.05) << "the sound ends before the pictures";
  }
}

const char* const kTooBig = "Invalid too big or non positive size for width '300' or height '200'";
const char* const kNoFront = "input channel 'FL' not available from input layout 'mono'";

INSTANTIATE_TEST_SUITE_P(
    Encoders, KeptAfterFailureTest,
    ::testing::Values(
        // H.264 had given no packet yet: the file kept the sound alone.
        KeptCase{"h264_aac", ShrinkingWithSoundInput, "shrunk.mp4", "-vf crop=300:200", "v", true, kTooBig},
        KeptCase{"h264_complex", ShrinkingWithSoundInput, "shrunk_complex.mkv",
                 "-filter_complex [0:v]crop=300:200", "v", true, kTooBig},
        KeptCase{"vp8_vorbis", ShrinkingWithSoundInput, "shrunk.webm", "-vf crop=300:200", "v", true, kTooBig},
        // Pictures alone: no file at all was kept.
        KeptCase{"h264_pictures_alone", SizeChangingInput, "grown.mp4", "-vf pad=200:150", "v", false,
                 "Padded dimensions cannot be smaller than input dimensions."},
        // The audio encoders' last frames.
        KeptCase{"mp3", StereoThenMonoInput, "mono.mp3", "-af channelmap=map=1-0", "a", false, kNoFront},
        KeptCase{"aac", StereoThenMonoInput, "mono.m4a", "-af channelmap=map=1-0", "a", false, kNoFront},
        KeptCase{"vorbis", StereoThenMonoInput, "mono.ogg", "-af channelmap=map=1-0", "a", false, kNoFront}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
