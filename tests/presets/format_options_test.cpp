// Option lines that fix an audio encoder's rate or channels (ar, ac,
// channel_layout, ch_layout) are what the filters deliver, as the ffmpeg
// command's -ar, -ac and -channel_layout: the file plays at its own speed with
// every channel, or the conversion fails naming the option and leaves no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "engine/AVConverter.h"
#include "presets/AVCustomProfile.h"
#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

std::string AvClip() {
  return MakeMedia("fmtopt_av.mp4",
                   "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=f=440:sample_rate=44100:d=2 "
                   "-ac 2 -c:v libx264 -c:a aac -shortest");
}

enum class Road { OptionLine, PresetOptions, ComplexGraph };

struct Case {
  const char* name;
  int preset;
  const char* option;  // name=value
  std::string (*input)();
  Road road;
  // The ffmpeg command's settings for the same preset and option; empty when
  // the conversion must fail.
  const char* command;
  const char* reason;  // a part of the failure message
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FormatOption : public ::testing::TestWithParam<Case> {};

// Applies the preset, with the option line given the way the row says.
void Apply(TAVConverter& c, const Case& row, const std::string& name, const std::string& value) {
  auto& builtin = dynamic_cast<TAVCustomAudioProfile&>(*Builtins().Profiles(row.preset));
  if (row.road != Road::PresetOptions) {
    ASSERT_TRUE(builtin.ApplyProfile(c));
    c.ConvertOptions().SetAdvancedOption(name, value);
  } else {
    // A custom preset of the same settings that carries the line itself.
    TAVCustomAudioProfile custom;
    custom.SetSampleRate(builtin.SampleRate());
    custom.SetAudioEncoder(builtin.AudioEncoder());
    custom.SetAudioChannels(builtin.AudioChannels());
    custom.SetAudioBitrate(builtin.AudioBitrate());
    custom.SetFormat(builtin.Format());
    custom.Options().Add(name + "=" + value);
    ASSERT_TRUE(custom.ApplyProfile(c));
  }
  if (row.road == Road::ComplexGraph) c.ConvertOptions().FilterOptions().ComplexFilters().Add("[0:a]volume=0.5");
}

TEST_P(FormatOption, GivesTheAskedFormatOrFailsNamingIt) {
  const Case& row = GetParam();
  const std::string input = row.input();
  const auto& preset = *Builtins().Profiles(row.preset);
  const std::string out = OutPath(std::string("fmtopt_") + row.name + preset.GetExtension());
  std::remove(out.c_str());
  const std::string line = row.option;
  const std::string name = line.substr(0, line.find('=')), value = line.substr(line.find('=') + 1);

  TAVConverter c;
  Apply(c, row, name, value);
  const std::string error = RunConversion(c, input, out);

  if (!*row.command) {
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    EXPECT_FALSE(std::ifstream(out).good()) << "no file is left";
    return;
  }
  ASSERT_EQ(error, "");
  const std::string want = ToolConvert(input, row.command, std::string("fmtopt_cmd_") + row.name + preset.GetExtension());
  ASSERT_NE(want, "");
  for (const char* entry : {"stream=sample_rate", "stream=channels"})
    EXPECT_EQ(ProbeEntry(out, entry, "a:0"), ProbeEntry(want, entry, "a:0")) << entry;
  EXPECT_NEAR(StreamDuration(out, "a:0"), StreamDuration(want, "a:0"), 0.05);
  // A stream written at another rate than its samples were made for has the
  // length its header says, but too few or too many samples.
  const long long samples = ProbeTimeline(out, "a").samples, wanted = ProbeTimeline(want, "a").samples;
  EXPECT_NEAR(samples, wanted, wanted / 50) << "samples";
  EXPECT_EQ(ProbeStreamCount(out), ProbeStreamCount(want));
}

INSTANTIATE_TEST_SUITE_P(
    Presets, FormatOption,
    ::testing::Values(
        // WAV (PCM): half the rate is half the samples, not an octave down.
        Case{"wav_ar", 20, "ar=22050", AvClip, Road::OptionLine, "-vn -c:a pcm_s16le -ar 22050 -ac 2", ""},
        Case{"wav_ac", 20, "ac=1", AvClip, Road::OptionLine, "-vn -c:a pcm_s16le -ar 44100 -ac 1", ""},
        // MP4 (H.264/AAC): no faster audio, no lost track.
        Case{"mp4_ar", 7, "ar=48000", AvClip, Road::OptionLine,
             "-c:v libx264 -b:v 2000k -c:a aac -b:a 128k -ac 2 -ar 48000", ""},
        Case{"mp4_channel_layout", 7, "channel_layout=5.1", AvClip, Road::OptionLine,
             "-c:v libx264 -b:v 2000k -c:a aac -b:a 128k -ar 44100 -channel_layout 5.1", ""},
        Case{"mp4_ch_layout", 7, "ch_layout=mono", AvClip, Road::OptionLine,
             "-c:v libx264 -b:v 2000k -c:a aac -b:a 128k -ar 44100 -ac 1", ""},
        // MP3 and Ogg Vorbis.
        Case{"mp3_ar", 10, "ar=22050", AvClip, Road::OptionLine, "-vn -c:a libmp3lame -b:a 128k -ar 22050 -ac 2", ""},
        Case{"ogg_ac", 17, "ac=1", AvClip, Road::OptionLine, "-vn -c:a libvorbis -b:a 128k -ar 44100 -ac 1", ""},
        // The line from a custom preset's own options.
        Case{"m4a_preset_options", 16, "ar=22050", AvClip, Road::PresetOptions,
             "-vn -c:a aac -b:a 320k -ar 22050 -ac 2", ""},
        // A complex graph's output stream.
        Case{"mp4_complex", 7, "ar=22050", AvClip, Road::ComplexGraph,
             "-filter_complex [0:a]volume=0.5 -map 0:v -c:v libx264 -b:v 2000k -c:a aac -b:a 128k -ac 2 -ar 22050", ""},
        // A graph rebuilt when the input turns from stereo to mono.
        Case{"wav_rebuilt", 20, "ac=1", StereoThenMonoInput, Road::OptionLine, "-c:a pcm_s16le -ar 44100 -ac 1", ""},
        // Values no encoder can take fail before any file is made.
        Case{"wav_negative_rate", 20, "ar=-1", AvClip, Road::OptionLine, "", "Error setting option ar to value -1."},
        Case{"mp4_unreadable_channels", 7, "ac=abc", AvClip, Road::OptionLine, "",
             "Error setting option ac to value abc."},
        // Values no resampler can make: the failure names the line and what it asks,
        // for each encoder and each road to the graph.
        Case{"mp4_channels_beyond_resampler", 7, "ac=99", AvClip, Road::OptionLine, "",
             "Option line ac=99: the filters cannot make 99 channels at 44100 Hz for output stream #0:1"},
        Case{"wav_rate_beyond_resampler", 20, "ar=2147483647", AvClip, Road::OptionLine, "",
             "Option line ar=2147483647: the filters cannot make stereo at 2147483647 Hz for output stream #0:0"},
        Case{"mp3_rate_beyond_resampler_complex", 10, "ar=2147483647", AvClip, Road::ComplexGraph, "",
             "Option line ar=2147483647: the filters cannot make stereo at 2147483647 Hz for output stream #0:0"},
        Case{"ogg_channels_beyond_resampler_preset", 17, "ac=99", AvClip, Road::PresetOptions, "",
             "Option line ac=99: the filters cannot make 99 channels at 44100 Hz for output stream #0:0"},
        // A layout the encoder does not have: its own reason, as the command gives.
        Case{"mp3_layout_refused", 10, "channel_layout=5.1", AvClip, Road::OptionLine, "",
             "Specified channel layout '5.1' is not supported"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
