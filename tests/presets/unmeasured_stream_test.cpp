// A stream whose size or sample format the prober could not tell (a
// transport stream cut between two key frames, pictures or sound that begin
// long after the rest) is converted from its first frame, not left out while
// the conversion says it finished. Each row converts an input made at test
// time with a built-in preset, or with maps or a copy, and compares the
// output with the ffmpeg command's. Where the command leaves such a stream
// out because its prober read too little, the command is given a prober that
// reads the whole input.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "engine/AVConverter.h"
#include "tests/engine/quiet_pipe.h"
#include "tests/engine/transcode_support.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

// A transport stream without its first tenths, cut at a packet's edge.
std::string CutTs(const std::string& whole, const std::string& name, int tenths) {
  const std::string cut = TestTempDir() + "/" + name + ".ts";
  if (!std::filesystem::exists(cut)) {
    const auto packets = std::filesystem::file_size(whole) * tenths / 10 / 188;
    RunCommand("tail -c +" + std::to_string(packets * 188 + 1) + " " + ShellQuote(whole) + " > " + ShellQuote(cut));
  }
  return cut;
}

// 12 s with key frames 10 s apart, the first tenth cut off: what is left
// starts inside a group of pictures whose key frame comes 9 s later.
std::string CutBetweenKeyFrames(const std::string& name, const std::string& codec) {
  const std::string whole = MakeMedia(name + "_whole.ts", "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i "
                                                          "sine=d=12 " + codec + " -c:a aac -shortest");
  return CutTs(whole, name, 1);
}
std::string CutH264() {
  return CutBetweenKeyFrames("unmeasured_h264", "-c:v libx264 -preset ultrafast -x264-params "
                                                "keyint=250:min-keyint=250:scenecut=0");
}
std::string CutMpeg2() { return CutBetweenKeyFrames("unmeasured_mpeg2", "-c:v mpeg2video -g 250 -bf 0"); }
std::string CutHevc() {
  return CutBetweenKeyFrames("unmeasured_hevc", "-c:v libx265 -preset ultrafast -x265-params "
                                                "keyint=250:min-keyint=250:scenecut=0:log-level=error");
}
// Pictures that start 12 s after a sound in more than 8,192 small packets:
// Matroska states their size, not their pixel format.
std::string LatePicturesMkv() {
  return MakeMedia("unmeasured_late12.mkv",
                   "-f lavfi -i sine=d=13:samples_per_frame=64 -f lavfi -i testsrc2=s=160x120:r=25:d=1 "
                   "-filter_complex [1:v]setpts=PTS+12/TB[v] -map [v] -map 0:a -c:v libx264 -preset ultrafast "
                   "-c:a pcm_s16le");
}
// Pictures that start 9 s after the sound, in a transport stream: its prober
// sees neither their size nor a packet of them.
std::string LatePicturesTs() {
  return MakeMedia("unmeasured_late9.ts",
                   "-f lavfi -i sine=d=12 -f lavfi -i testsrc2=s=160x120:r=25:d=2 -filter_complex "
                   "[1:v]setpts=PTS+9/TB[v] -map [v] -map 0:a -c:v libx264 -preset ultrafast -c:a aac");
}
// A stereo sound in a file of its own, read beside them.
std::string Tone() { return MakeMedia("unmeasured_tone.wav", "-f lavfi -i sine=d=11 -ac 2"); }
// Sound that starts 9 s after the pictures: its rate and channels unknown.
std::string LateSoundTs() {
  return MakeMedia("unmeasured_late_sound.ts",
                   "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i sine=d=2 -filter_complex "
                   "[1:a]asetpts=PTS+9/TB[a] -map 0:v -map [a] -c:v libx264 -preset ultrafast -c:a aac");
}
// MPEG-2 pictures with 2 s of sound that starts delay seconds in.
std::string DelayedSoundTs(const std::string& name, int delay, const std::string& codecs) {
  const std::string d = std::to_string(delay);
  return MakeMedia(name, "-f lavfi -i testsrc2=s=160x120:r=25:d=" + std::to_string(delay + 2) +
                             " -f lavfi -i sine=d=2 -filter_complex [1:a]adelay=" + d + "000:all=1,atrim=start=" +
                             d + "[a] -map 0:v -map [a] -c:v mpeg2video " + codecs);
}
// MPEG audio that starts 12 s after the pictures: listed as MP3 by the
// prober, its packets turn out MP2.
std::string LateMp2Ts() { return DelayedSoundTs("unmeasured_late_mp2.ts", 12, "-c:a mp2"); }
// AC-3 sound 12 s after the pictures, one picture of which has a damaged
// time an hour ahead (its PES header's times shifted in place).
std::string LateSoundDamagedTimeTs() {
  const std::string whole = DelayedSoundTs("unmeasured_late_ac3.ts", 12, "-c:a ac3");
  const std::string damaged = TestTempDir() + "/unmeasured_late_ac3_damaged.ts";
  if (std::filesystem::exists(damaged)) return damaged;
  std::ifstream in(whole, std::ios::binary);
  std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr int kPicturePid = 0x100, kDamagedPicture = 100;
  constexpr int64_t kHour = 3600LL * 90000;
  int pictures = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    auto* p = reinterpret_cast<unsigned char*>(&ts[at]);
    const bool starts = p[1] & 0x40;
    if (p[0] != 0x47 || !starts || (((p[1] & 0x1f) << 8) | p[2]) != kPicturePid) continue;
    size_t pes = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (pes + 19 > 188 || p[pes] || p[pes + 1] || p[pes + 2] != 1 || ++pictures != kDamagedPicture) continue;
    // The presentation time, then the decoding time when there is one: 33
    // bits in five bytes with marker bits.
    for (int i = 0; i < ((p[pes + 7] & 0x40) ? 2 : 1); ++i) {
      unsigned char* b = p + pes + 9 + 5 * i;
      int64_t t = (int64_t{b[0] & 0x0e} << 29) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1);
      t = (t + kHour) & ((int64_t{1} << 33) - 1);
      b[0] = static_cast<unsigned char>((b[0] & 0xf1) | ((t >> 29) & 0x0e));
      b[1] = static_cast<unsigned char>(t >> 22);
      b[2] = static_cast<unsigned char>(((t >> 14) & 0xfe) | 1);
      b[3] = static_cast<unsigned char>(t >> 7);
      b[4] = static_cast<unsigned char>(((t << 1) & 0xfe) | 1);
    }
    break;
  }
  std::ofstream(damaged, std::ios::binary) << ts;
  return damaged;
}
// Sound alone, in a programme that lists pictures it never fills.
std::string SoundListingPicturesTs(const std::string& name, int seconds) {
  return MakeMedia(name, "-f lavfi -i sine=d=" + std::to_string(seconds) +
                             " -f lavfi -i testsrc2=s=160x120:r=25:d=2 -filter_complex [1:v]trim=start=100[v] "
                             "-map [v] -map 0:a -c:v libx264 -preset ultrafast -c:a aac");
}
std::string NeverFilledTs() { return SoundListingPicturesTs("unmeasured_never_filled.ts", 3); }
// Pictures that start `late` seconds after the sound, longer than the span
// the other streams may run while a stream is looked for: Matroska states
// their size, not their pixel format, so the automatic choice takes them and
// their first frame is looked for.
std::string PicturesLate(const std::string& name, int late) {
  const std::string l = std::to_string(late);
  return MakeMedia(name, "-f lavfi -i sine=d=" + std::to_string(late + 2) +
                             " -f lavfi -i testsrc2=s=160x120:r=25:d=2 -filter_complex [1:v]setpts=PTS+" + l +
                             "/TB[v] -map [v] -map 0:a -c:v libx264 -preset ultrafast -x264-params "
                             "keyint=50:min-keyint=50:scenecut=0 -c:a aac");
}
std::string PicturesLate16Mkv() { return PicturesLate("unmeasured_late16.mkv", 16); }
std::string PicturesLate60Mkv() { return PicturesLate("unmeasured_late60.mkv", 60); }
std::string PicturesLate16Mp4() {
  return MakeMedia("unmeasured_late16.mp4", "-i " + ShellQuote(PicturesLate16Mkv()) + " -map 0 -c copy");
}
std::string PicturesLate60Mp4() {
  return MakeMedia("unmeasured_late60.mp4", "-i " + ShellQuote(PicturesLate60Mkv()) + " -map 0 -c copy");
}
// Sound that starts 16 s after the pictures, in a transport stream.
std::string SoundLate16Ts() {
  return MakeMedia("unmeasured_late_sound16.ts",
                   "-f lavfi -i testsrc2=s=160x120:r=25:d=20 -f lavfi -i sine=d=3:f=660 -filter_complex "
                   "[1:a]asetpts=PTS+16/TB[a] -map 0:v -map [a] -c:v libx264 -preset ultrafast -c:a aac");
}

struct Case {
  const char* name;
  std::vector<std::string (*)()> inputs;
  int preset;          // -1: the engine's own choice of encoders
  const char* engine;  // words: maps ("0:v 0:a"), "vcopy" / "acopy", a start in seconds ("+2")
  const char* command; // the ffmpeg command's options for the same conversion
  const char* ext;
  bool whole_probe;    // the command's prober reads the whole input
  const char* graph = "";  // a complex graph of the engine's and the command's
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* const kMp4 = "-c:v libx264 -b:v 2000k -c:a aac -b:a 128k -ar 44100 -ac 2 -f mp4";
const char* const kWebm = "-c:v libvpx -b:v 2000k -c:a libvorbis -b:a 128k -ar 44100 -ac 2 -f webm";
const char* const kMp3 = "-vn -c:a libmp3lame -b:a 128k -ar 44100 -ac 2";

// The words of a row's engine settings.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The engine's settings besides the preset, written as the row gives them.
void ApplySettings(TAVConverter& c, const char* engine, const char* graph) {
  TAVConvertOptions& o = c.ConvertOptions();
  if (*graph) o.FilterOptions().ComplexFilters().Add(graph);
  for (const std::string& word : Words(engine)) {
    if (word == "vcopy") {
      o.VideoOptions().SetEncoderVideoCodecName("copy");
      o.AudioOptions().SetEncoderAudioCodecName("aac");
    } else if (word == "acopy") {
      o.VideoOptions().SetEncoderVideoCodecName("libx264");
      o.AudioOptions().SetEncoderAudioCodecName("copy");
    } else if (word[0] == '+') {
      o.SetStartTime(std::stoll(word.substr(1)) * 1000000);
    } else {
      o.StreamMaps().Add(word);
    }
  }
}

// The command's option that starts its input where the row's start does.
std::string CommandStart(const Case& row) {
  for (const std::string& word : Words(row.engine))
    if (word[0] == '+') return "-ss " + word.substr(1) + " ";
  return "";
}

std::string Convert(const Case& row, const std::string& out) {
  TAVConverter c;
  if (row.preset >= 0) {
    EXPECT_TRUE(Builtins().Profiles(row.preset)->ApplyProfile(c));
  }
  ApplySettings(c, row.engine, row.graph);
  std::vector<std::string> inputs;
  for (auto input : row.inputs) inputs.push_back(input());
  return RunConversion(c, inputs, out);
}

class UnmeasuredStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnmeasuredStreamTest, ConvertsAsTheCommand) {
  const Case& row = GetParam();
  if (std::string(row.name).find("hevc") != std::string::npos &&
      CommandOutput("ffmpeg -hide_banner -encoders 2>/dev/null").find(" libx265 ") == std::string::npos)
    GTEST_SKIP() << "this FFmpeg has no libx265 encoder";
  const std::string out = OutPath(std::string("unmeasured_") + row.name + row.ext);
  std::filesystem::remove(out);
  ASSERT_EQ(Convert(row, out), "");

  std::string args;
  for (auto input : row.inputs)
    args += std::string(row.whole_probe ? "-analyzeduration 100M -probesize 100M " : "") + "-i " +
            ShellQuote(input()) + " ";
  args = CommandStart(row) + args;
  if (*row.graph) args += "-filter_complex " + ShellQuote(row.graph) + " ";
  const std::string want = FfmpegConvert(args + row.command, OutPath(std::string("unmeasured_tool_") + row.name +
                                                                     row.ext));
  const int streams = ProbeStreamCount(want);
  ASSERT_GT(streams, 0) << args << row.command;
  ASSERT_EQ(ProbeStreamCount(out), streams);
  for (const char* kind : {"v", "a"}) {
    ASSERT_EQ(ProbeStreamCount(out, kind), ProbeStreamCount(want, kind)) << kind;
    if (!ProbeStreamCount(want, kind)) continue;
    const std::string s = std::string(kind) + ":0";
    const char* entries = "stream=codec_name,width,height,sample_rate,channels,start_time";
    EXPECT_EQ(ProbeEntry(out, entries, s), ProbeEntry(want, entries, s)) << s;
    EXPECT_NEAR(StreamDuration(out, s), StreamDuration(want, s), 0.05) << s;
    EXPECT_EQ(FrameCount(out, s), FrameCount(want, s)) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnmeasuredStreamTest,
    ::testing::Values(
        // Cut between key frames: the prober saw packets but no size.
        Case{"cut_h264_mp4", {CutH264}, 7, "", kMp4, ".mp4", false},
        Case{"cut_h264_webm", {CutH264}, 8, "", kWebm, ".webm", false},
        Case{"cut_h264_maps", {CutH264}, -1, "0:v 0:a", "-map 0:v -map 0:a", ".mkv", false},
        Case{"cut_h264_start", {CutH264}, 7, "+2", kMp4, ".mp4", false},
        Case{"cut_h264_sound_copied", {CutH264}, -1, "acopy", "-c:v libx264 -c:a copy", ".mkv", false},
        // A graph of its own learns the picture's format before the sound
        // has an output: the sound read ahead meanwhile is kept.
        Case{"cut_h264_complex", {CutH264}, 7, "", kMp4, ".mp4", false, "[0:v]scale=80:60"},
        Case{"late_pictures_ts_complex", {LatePicturesTs}, 7, "", kMp4, ".mp4", true, "[0:v]scale=80:60"},
        Case{"cut_mpeg2_mp4", {CutMpeg2}, 7, "", kMp4, ".mp4", false},
        Case{"cut_hevc_mp4", {CutHevc}, 7, "", kMp4, ".mp4", false},
        // Matroska pictures after more small sound packets than any count
        // of packets read ahead would allow.
        Case{"late_pictures_mkv", {LatePicturesMkv}, 7, "", kMp4, ".mp4", false},
        // Pictures or sound the command's prober does not read far enough to see.
        Case{"late_pictures_ts_mp4", {LatePicturesTs}, 7, "", kMp4, ".mp4", true},
        Case{"late_pictures_ts_webm", {LatePicturesTs}, 8, "", kWebm, ".webm", true},
        Case{"late_pictures_ts_copied", {LatePicturesTs}, -1, "vcopy", "-c:v copy -c:a aac", ".mkv", true},
        Case{"late_pictures_ts_alone", {LatePicturesTs}, 7, "0:v",
             "-map 0:v -c:v libx264 -b:v 2000k -f mp4", ".mp4", true},
        Case{"late_pictures_ts_start", {LatePicturesTs}, 7, "0:v +7",
             "-map 0:v -c:v libx264 -b:v 2000k -f mp4", ".mp4", true},
        Case{"late_pictures_two_inputs", {Tone, LatePicturesTs}, 7, "", kMp4, ".mp4", true},
        Case{"late_sound_ts_mp4", {LateSoundTs}, 7, "", kMp4, ".mp4", true},
        Case{"late_sound_ts_mp3", {LateSoundTs}, 10, "", kMp3, ".mp3", true},
        Case{"late_sound_ts_copied", {LateSoundTs}, -1, "acopy", "-c:v libx264 -c:a copy", ".mkv", true},
        // The decoder is the one of the codec the packets carry.
        Case{"late_mp2_ts_mp4", {LateMp2Ts}, 7, "", kMp4, ".mp4", true},
        Case{"late_mp2_ts_mp3", {LateMp2Ts}, 10, "", kMp3, ".mp3", true},
        // A damaged time ahead on the pictures is no sign of how far they ran.
        Case{"late_sound_damaged_time", {LateSoundDamagedTimeTs}, 10, "", kMp3, ".mp3", true},
        // A stream that never carries a packet is left out, as the command leaves it.
        Case{"never_filled_ts", {NeverFilledTs}, 7, "", kMp4, ".mp4", false},
        // Later than the span the others may run while a stream is looked
        // for: a file is looked through further, holding nothing more.
        Case{"pictures_16s_late_mkv", {PicturesLate16Mkv}, 7, "", kMp4, ".mp4", false},
        Case{"pictures_60s_late_mkv", {PicturesLate60Mkv}, 7, "", kMp4, ".mp4", false},
        Case{"pictures_16s_late_mp4", {PicturesLate16Mp4}, 7, "", kMp4, ".mp4", false},
        Case{"pictures_60s_late_mp4", {PicturesLate60Mp4}, 7, "", kMp4, ".mp4", false},
        Case{"sound_16s_late_ts_mapped", {SoundLate16Ts}, 7, "0:a",
             "-map 0:a -c:a aac -b:a 128k -ar 44100 -ac 2 -f mp4", ".mp4", false},
        // The command's prober stops before the sound and leaves it out: the
        // reference reads the whole input, as the build before the span did.
        Case{"sound_16s_late_ts_chosen", {SoundLate16Ts}, 7, "", kMp4, ".mp4", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Pictures cut after their last key frame: no picture decodes, the
// conversion fails saying so and leaves no file, as the command fails.
TEST(UnmeasuredStreamFailureTest, NoPictureDecodedFailsNamingTheStream) {
  CutH264();
  const std::string cut = CutTs(TestTempDir() + "/unmeasured_h264_whole.ts", "unmeasured_no_key_frame", 9);
  const std::string out = OutPath("unmeasured_no_key_frame.mp4");
  std::filesystem::remove(out);
  TAVConverter c;
  ASSERT_TRUE(Builtins().Profiles(7)->ApplyProfile(c));
  const std::string error = RunConversion(c, cut, out);
  EXPECT_NE(error.find("No frame could be decoded from input stream #0:0, so its format is unknown"),
            std::string::npos)
      << error;
  EXPECT_FALSE(std::ifstream(out).good()) << "no file is left";
  EXPECT_EQ(ProbeStreamCount(FfmpegConvert("-i " + ShellQuote(cut) + " " + kMp4,
                                           OutPath("unmeasured_tool_no_key_frame.mp4"))),
            0);
}

// A programme listing a sound track it never fills (one off the air) beside
// pictures and sound.
std::string ListedSoundNeverFilledTs() {
  return MakeMedia("unmeasured_listed_ac3.ts",
                   "-f lavfi -i testsrc2=s=160x120:r=25:d=30 -f lavfi -i sine=d=30 -f lavfi -i sine=d=3:f=880 "
                   "-filter_complex [2:a]atrim=start=100[e] -map 0:v -map 1:a -map [e] -c:v libx264 -preset "
                   "ultrafast -c:a:0 aac -c:a:1 ac3");
}
std::string LongSoundListingPicturesTs() {
  return SoundListingPicturesTs("unmeasured_sound_listing_pictures.ts", 30);
}
// Intra pictures whose sound starts 20 s in.
std::string SoundAfter20sTs() { return DelayedSoundTs("unmeasured_sound_after_20s.ts", 20, "-g 1 -c:a mp2"); }

// A stream that may never come holds the conversion back no further than a
// span of the other streams: the input is a live one (a pipe that sends
// part of a recording and then goes quiet), so reading ahead to the end of
// what was sent, or to the memory bound, would wait for ever.
struct LiveCase {
  const char* name;
  std::string (*input)();
  double sent;          // the share of the recording the pipe sends
  const char* engine;   // as Case::engine; preset 7 without maps
  const char* ext;
  double converted;     // seconds converted before the Stop
  const char* streams;  // the kinds the output holds ("va", "a", "v")
  // The stream left out, as the conversion's errors name it: one that did
  // not come within the span.
  const char* left_out = "";
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveStreamThatNeverComes : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveStreamThatNeverComes, DoesNotHoldTheOutputBack) {
  const LiveCase& row = GetParam();
  const std::string recording = row.input();
  QuietPipe pipe(recording, static_cast<long>(std::filesystem::file_size(recording) * row.sent), false);
  const std::string out = OutPath(std::string("unmeasured_live_") + row.name + row.ext);
  std::filesystem::remove(out);
  TAVConverter c;
  ConvertRecord rec;
  Record(c, rec);
  if (!*row.engine) {
    ASSERT_TRUE(Builtins().Profiles(7)->ApplyProfile(c));
  }
  ApplySettings(c, row.engine, "");
  c.InputFiles().Add(pipe.Url());
  c.OutputFiles().Add(out);
  c.Convert();
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.ConvertedDuration() >= row.converted; }, 60000))
      << "nothing converted: " << rec.error;
  c.Stop();
  ASSERT_TRUE(WaitIdle(c, 10000));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  const std::string kinds = row.streams;
  for (const char* kind : {"v", "a"})
    EXPECT_EQ(ProbeStreamCount(out, kind), kinds.find(kind[0]) != std::string::npos ? 1 : 0) << kind;
  for (char kind : kinds)
    EXPECT_GE(StreamDuration(out, std::string(1, kind) + ":0"), row.converted - 0.5) << kind;
  const TAVConversionErrors errors = c.ConversionErrors();
  EXPECT_EQ(errors.StreamsLeftOut, *row.left_out ? 1 : 0);
  if (*row.left_out) {
    EXPECT_EQ(errors.LastReason.rfind(row.left_out, 0), 0u) << errors.LastReason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LiveStreamThatNeverComes,
    ::testing::Values(
        // The track off the air cannot win the automatic choice over the
        // sound that is there: nothing is read ahead for it, so the output
        // starts before the span has been sent.
        LiveCase{"listed_sound_never_filled", ListedSoundNeverFilledTs, 0.4, "", ".mp4", 5, "va"},
        // Pictures that never come could win it: they are looked for over
        // the span, then the sound converts alone.
        LiveCase{"sound_listing_pictures", LongSoundListingPicturesTs, 1.0, "", ".mp4", 10, "a"},
        // A stream asked for whose first frame lies past the span: the
        // output goes on without it, and the conversion names it.
        LiveCase{"sound_past_the_span", SoundAfter20sTs, 1.0, "0:v 0:a vcopy", ".mkv", 5, "v",
                 "No frame of input stream #0:1 came within the 15 s that may be read ahead of the other streams"},
        // Pictures that come 16 s after the sound, chosen by their stated size.
        LiveCase{"pictures_past_the_span", PicturesLate16Mkv, 1.0, "", ".mp4", 10, "a",
                 "No frame of input stream #0:0 came within the 15 s that may be read ahead of the other streams"}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

}  // namespace
