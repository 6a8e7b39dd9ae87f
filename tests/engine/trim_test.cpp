// A trimmed conversion starts at its start point and lasts its recording
// time, audio to the sample and video to the frame, as the ffmpeg command
// does with the same input and times; a stream copy keeps its key-frame start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "media/errors.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"
#include "tests/support/fixtures.h"

namespace {
const double kFrame = 0.04;  // one frame of the 25 fps clips

// 3 s of video and a tone; key frames only at the start, or every second.
// The transport stream is sought by decoding time, and its B-frames decode
// each key frame before the time it shows.
std::string Clip(bool oneKey, const std::string& container = "mp4") {
  const std::string gop = oneKey ? "-g 1000 -keyint_min 1000" : "-g 25 -keyint_min 25";
  const std::string reorder = container == "ts" ? " -bf 3" : "";
  return MakeMedia(std::string(oneKey ? "trim_onekey." : "trim_keys1s.") + container,
                   "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -f lavfi -i sine=frequency=440:duration=3 "
                   "-c:v libx264 -preset ultrafast -sc_threshold 0 " + gop + reorder + " -c:a aac");
}

struct TrimCase {
  const char* name;
  bool oneKey;
  int64_t start;     // microseconds
  int64_t duration;  // microseconds, 0 for none
  const char* ext;
  const char* container = "mp4";  // of the source clip
};

void PrintTo(const TrimCase& k, std::ostream* os) { *os << k.name; }

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, StartsAndEndsWhereTheFfmpegCommandDoes) {
  const TrimCase& k = GetParam();
  const std::string in = Clip(k.oneKey, k.container);
  const std::string out = OutPath(std::string("trim_") + k.name + k.ext);
  ConvertRecord rec = RunConvert({in}, out, [&k](TAVConverter& c) { SetSpan(c, k.start, k.duration); });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;

  const std::string ref =
      FfmpegConvert(SpanInputArgs(in, k.start, k.duration), OutPath(std::string("trim_ref_") + k.name + k.ext));
  for (const char* kind : {"v", "a"}) {
    const StreamTimeline ours = ProbeTimeline(out, kind);
    const StreamTimeline want = ProbeTimeline(ref, kind);
    ASSERT_EQ(ours.present, want.present) << kind;
    if (!want.present) continue;
    EXPECT_NEAR(ours.start, want.start, kFrame / 2) << kind;
    EXPECT_NEAR(ours.end, want.end, kFrame / 2) << kind;
    EXPECT_NEAR(ours.frames, want.frames, 1) << kind;
    // Audio is cut to the sample: the same encoder gets the same samples.
    EXPECT_EQ(ours.samples, want.samples) << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TrimTest,
    ::testing::Values(TrimCase{"onekey_mkv", true, 1000000, 0, ".mkv"},  // no audio before the first picture
                      TrimCase{"keys_mp3", false, 1300000, 0, ".mp3"},   // no audio from the key frame on
                      TrimCase{"keys_wav", false, 700000, 1200000, ".wav"},
                      TrimCase{"onekey_mp4", true, 1300000, 1000000, ".mp4"},
                      TrimCase{"keys_webm", false, 1300000, 1000000, ".webm"},
                      TrimCase{"limit_mp3", false, 0, 1200000, ".mp3"},
                      // Just after a key frame, with and without a recording time.
                      TrimCase{"ts_after_key_mkv", false, 1050000, 1000000, ".mkv", "ts"},
                      TrimCase{"ts_late_mkv", false, 2050000, 0, ".mkv", "ts"},
                      // Before the file's start: the whole file, that much
                      // later, as the command gives it.
                      TrimCase{"before_file_start_mkv", false, -2000000, 0, ".mkv"},
                      TrimCase{"before_file_start_ts_mp4", true, -500000, 1000000, ".mp4", "ts"}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

// A start at or beyond the end leaves nothing to convert, encoded or copied
// (the ffmpeg command writes no frame, or copies only a last fragment before
// the start): the failure names both times and no file is left.
TEST(TrimConversion, AStartBeyondTheEndIsAnEmptyOutput) {
  const std::string song = MakeMedia("trim_song.mp3", "-f lavfi -i sine=duration=3 -c:a libmp3lame");
  // Matroska written to a pipe tells no length: it ends where its packets do.
  const std::string piped =
      MakeMedia("trim_piped.mkv", "-i " + ShellQuote(Clip(false)) + " -c copy -f matroska - >");
  const int64_t largest = std::numeric_limits<int64_t>::max();
  const struct {
    std::string in;
    const char* ext;
    bool copy;
    int64_t start;  // microseconds; 0: the input's own length
  } cases[] = {{Clip(false), ".mkv", false, 5000000}, {Clip(false), ".flac", false, 5000000},
               {Clip(false), ".mp4", false, 5000000}, {Clip(false), ".mkv", true, 5000000},
               {song, ".mp3", true, 20000000},         {song, ".mp3", false, 20000000},
               {song, ".mka", true, 0},                {Clip(true), ".mp4", true, 0},
               {Clip(false), ".mkv", false, largest},  {Clip(false), ".mkv", true, largest},
               {piped, ".mkv", false, 5000000},        {piped, ".mkv", true, 5000000}};
  int n = 0;
  for (const auto& k : cases) {
    const std::string out = OutPath("beyond" + std::to_string(n++) + k.ext);
    // The piped file's length is that of the same written to a file.
    const double length = ProbeDuration(
        k.in == piped ? MakeMedia("trim_indexed.mkv", "-i " + ShellQuote(Clip(false)) + " -c copy") : k.in);
    const int64_t start = k.start ? k.start : static_cast<int64_t>(std::llround(length * 1e6));
    ConvertRecord rec = RunConvert({k.in}, out, [&k, start](TAVConverter& c) {
      c.ConvertOptions().SetStartTime(start);
      c.ConvertOptions().AudioOptions().SetAudioStreamCopy(k.copy);
      c.ConvertOptions().VideoOptions().SetVideoStreamCopy(k.copy);
    });
    SCOPED_TRACE(out);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"}));
    // The start as given, however far.
    const std::string named = start == largest ? "9223372036854.776" : Format("%0.3f", start / 1e6);
    const std::string head = "Output file " + out + " is empty: the start time " + named + " s lies past the end of ";
    ASSERT_EQ(rec.error.rfind(head + k.in + " (", 0), 0u) << rec.error;
    EXPECT_NEAR(std::atof(rec.error.c_str() + head.size() + k.in.size() + 2), length, 0.0006) << rec.error;
    EXPECT_EQ(rec.error.substr(rec.error.size() - 3), " s)");
    EXPECT_FALSE(std::filesystem::exists(out)) << "a file without anything of the input stays";
    if (k.copy || start > 100000000) continue;
    const std::string ref = FfmpegConvert(SpanInputArgs(k.in, start, 0),
                                          OutPath("beyond_ref" + std::to_string(n) + k.ext));
    EXPECT_EQ(ProbeTimeline(ref, "a").frames + ProbeTimeline(ref, "v").frames, 0);
  }
  // A negative recording time set through the options is an empty span too.
  const std::string out = OutPath("negative.mkv");
  ConvertRecord rec = RunConvert({Clip(false)}, out, [](TAVConverter& c) { SetSpan(c, 0, -500000); });
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(rec.error,
            "Output file " + out + " is empty: nothing was encoded because the duration -0.500 s is negative");
}

// A start so far before the file's start that no time of it would hold
// fails, naming the start given; one just within converts the whole file
// that much later.
TEST(TrimConversion, AStartFurtherBackThanAnyTimeFails) {
  const int64_t smallest = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t start;
    const char* named;  // in the failure; nullptr where it converts
  } cases[] = {{smallest, "-9223372036854.776"},
               {-TAVConvertOptions::FarTime - 1, "-2305843009213.694"},
               {-TAVConvertOptions::FarTime, nullptr}};
  int n = 0;
  for (const auto& k : cases) {
    const std::string out = OutPath("far_back" + std::to_string(n++) + ".mkv");
    ConvertRecord rec =
        RunConvert({Clip(false)}, out, [&k](TAVConverter& c) { c.ConvertOptions().SetStartTime(k.start); });
    SCOPED_TRACE(k.start);
    if (!k.named) {
      ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
      EXPECT_GT(ProbeTimeline(out, "a").start, 2305843009213.0);
      continue;
    }
    EXPECT_EQ(rec.events, std::vector<std::string>{"error"});
    EXPECT_EQ(rec.error,
              std::string("The start time ") + k.named + " s lies too far before the start of " + Clip(false));
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A raw stream carries no times: they come from its frame rate as it is read
// from its start, and a seek finds nothing. It is read from its start and cut
// at the start point, as the ffmpeg command does with "-ss" after the input.
TEST(TrimConversion, ARawStreamIsCutAtTheStartPoint) {
  for (const char* raw : {"h264", "hevc"}) {
    const std::string encoder = std::string(raw) == "h264" ? "libx264" : "libx265 -x265-params log-level=none";
    const std::string in = MakeMedia(std::string("trim_raw.") + raw,
                                     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v " + encoder +
                                         " -preset ultrafast -f " + raw);
    const std::string out = OutPath(std::string("trim_raw_") + raw + ".mkv");
    ConvertRecord rec = RunConvert({in}, out, [](TAVConverter& c) { c.ConvertOptions().SetStartTime(1000000); });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << raw << ": " << rec.error;
    const std::string ref =
        FfmpegConvert("-i " + ShellQuote(in) + " -ss 1", OutPath(std::string("trim_raw_ref_") + raw + ".mkv"));
    const StreamTimeline ours = ProbeTimeline(out, "v"), want = ProbeTimeline(ref, "v");
    ASSERT_GT(want.frames, 0) << raw;
    EXPECT_EQ(ours.frames, want.frames) << raw;
    EXPECT_NEAR(ours.start, want.start, kFrame / 2) << raw;
    EXPECT_LT(MeanDifference(ReadFrame(out, 0), ReadFrame(ref, 0)), 6.0) << raw << ": another first picture";
  }
}

// A start between key frames far apart, in every container: decoding begins
// at the key frame at or before it, whatever the demuxer's seek lands on, so
// the first picture written is the one ffmpeg's libraries give at the start
// when they decode the whole input, and every picture of the range is there.
const char* const kFarPictures = "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i sine=d=12 ";
// x264's own key-frame spacing, 250 pictures: 10 s.
const char* const kFarKeys = "-c:v libx264 -preset ultrafast -x264-params keyint=250:min-keyint=250:scenecut=0 ";

std::string FarKeysTs() {
  return MakeMedia("start_far_keys.ts", std::string(kFarPictures) + kFarKeys + "-c:a mp2 -shortest");
}

std::string FarKeysMp4() { return MakeMedia("start_far_keys.mp4", "-i " + ShellQuote(FarKeysTs()) + " -c copy"); }

// The transport stream cut between its key frames, as a recording that
// starts late is: its first key frame comes 8.8 s after its start.
std::string CutTs() {
  const std::string whole = FarKeysTs(), cut = TestTempDir() + "/start_cut.ts";
  RunCommand("tail -c +$((($(stat -c%s " + ShellQuote(whole) + ")/10/188)*188+1)) " + ShellQuote(whole) + " > " +
             ShellQuote(cut));
  return cut;
}

struct KeyStartCase {
  const char* name;
  std::string (*file)();
  int64_t start;     // microseconds
  int64_t duration;  // microseconds, 0 for none
};

void PrintTo(const KeyStartCase& k, std::ostream* os) { *os << k.name; }

class KeyFrameStartTest : public ::testing::TestWithParam<KeyStartCase> {};

TEST_P(KeyFrameStartTest, FirstPictureIsTheOneAtTheStart) {
  const KeyStartCase& k = GetParam();
  const std::string in = k.file();
  const std::string out = OutPath(std::string("keystart_") + k.name + ".mkv");
  ConvertRecord rec = RunConvert({in}, out, [&k](TAVConverter& c) { SetSpan(c, k.start, k.duration); });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;

  // The command's -ss after the input decodes the whole input and drops
  // what comes before the start.
  std::string args = "-i " + ShellQuote(in) + " -ss " + std::to_string(k.start / 1e6);
  if (k.duration) args += " -t " + std::to_string(k.duration / 1e6);
  const std::string ref = FfmpegConvert(args, OutPath(std::string("keystart_ref_") + k.name + ".mkv"));
  const StreamTimeline ours = ProbeTimeline(out, "v"), want = ProbeTimeline(ref, "v");
  ASSERT_TRUE(want.present);
  ASSERT_TRUE(ours.present) << "the pictures of the range are missing";
  EXPECT_NEAR(ours.frames, want.frames, 1);
  EXPECT_NEAR(ours.start, want.start, kFrame / 2);
  const RGBFrame first = ReadFrame(out, 0);
  const double same = MeanDifference(first, ReadFrame(ref, 0));
  EXPECT_LT(same, 6.0) << "another picture than the one at the start";
  EXPECT_LT(same, MeanDifference(first, ReadFrame(ref, 1))) << "the picture after the one at the start";
  const StreamTimeline sound = ProbeTimeline(out, "a"), wantSound = ProbeTimeline(ref, "a");
  EXPECT_NEAR(sound.start, wantSound.start, kFrame / 2);
  EXPECT_NEAR(static_cast<double>(sound.samples), static_cast<double>(wantSound.samples), 1152);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, KeyFrameStartTest,
    ::testing::Values(
        KeyStartCase{"ts_far_keys", FarKeysTs, 5000000, 1000000},
        // Past the last key frame's interval start: the range's pictures
        // all come from the key frame before it.
        KeyStartCase{"ts_after_last_key", FarKeysTs, 10500000, 1000000},
        KeyStartCase{"ps_far_keys",
                     [] {
                       return MakeMedia("start_far_keys.mpg",
                                        std::string(kFarPictures) + "-c:v mpeg2video -g 250 -b:v 1M -c:a mp2 -shortest");
                     },
                     5000000, 1000000},
        KeyStartCase{"ts_hevc_b_frames",
                     [] {
                       return MakeMedia("start_hevc.ts", std::string(kFarPictures) +
                                                             "-c:v libx265 -preset ultrafast -x265-params "
                                                             "keyint=100:min-keyint=100:scenecut=0:bframes=3:"
                                                             "log-level=none -c:a mp2 -shortest");
                     },
                     6500000, 1000000},
        KeyStartCase{"ts_cut_between_key_frames", CutTs, 9000000, 1500000},
        KeyStartCase{"ts_first_key_without_decoding_time",
                     [] { return FirstKeyFrameWithoutDecodingTime("start_no_dts.ts"); }, 1000000, 1000000},
        // Frame 50 of 24 a second starts 2.083333.. s after a start of
        // 26.459722.. s: neither is a whole microsecond.
        KeyStartCase{"ts_start_not_a_whole_microsecond",
                     [] {
                       return MakeMedia("start_odd.ts", "-f lavfi -i testsrc2=s=160x120:r=24:d=6 -f lavfi -i sine=d=6 "
                                                        "-c:v libx264 -preset ultrafast -c:a mp2 -muxdelay 0 "
                                                        "-muxpreload 0 -output_ts_offset 26.459722 -shortest");
                     },
                     2083333, 1000000},
        KeyStartCase{"mp4", FarKeysMp4, 5000000, 1000000}),
    [](const ::testing::TestParamInfo<KeyStartCase>& info) { return std::string(info.param.name); });

// A copy with a start keeps the pictures from the key frame before it on,
// decodable from its first packet, from a transport stream as from the same
// pictures in MP4: into MP4 through the edit list, into MKV from the key frame.
TEST(KeyFrameStartCopy, StartsAtTheKeyFrameAsFromMp4) {
  for (const char* ext : {".mp4", ".mkv"}) {
    SCOPED_TRACE(ext);
    std::string outs[2];
    int n = 0;
    for (const std::string& in : {FarKeysTs(), FarKeysMp4()}) {
      outs[n] = OutPath("keystart_copy" + std::to_string(n) + ext);
      ConvertRecord rec = RunCopy(in, outs[n], [](TAVConverter& c) { SetSpan(c, 5000000, 2000000); });
      ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
      ++n;
    }
    const std::string flags = ProbeEntry(outs[0], "packet=flags", "v:0");
    ASSERT_FALSE(flags.empty()) << "no picture was copied";
    EXPECT_EQ(flags[0], 'K') << "the copy does not start at a key frame";
    EXPECT_EQ(FrameCount(outs[0], "v:0"), FrameCount(outs[1], "v:0"));
    EXPECT_LT(MeanDifference(ReadFrame(outs[0], 0), ReadFrame(outs[1], 0)), 1.0);
  }
}

// A DVD program stream packs several pictures in one packet, whose time the
// first of them alone carries: a key frame read from the middle of such a
// packet has lost its presentation time, and Matroska refuses a picture
// without one. The copy starts at a key frame that kept it, as the ffmpeg
// command's own copy of the same span does.
TEST(KeyFrameStartCopy, ProgramStreamStartsAtAKeyFrameThatKeptItsTime) {
  const std::string vob = MakeMedia("start_dvd.vob", std::string(kFarPictures) +
                                                         "-c:v mpeg2video -g 15 -c:a mp2 -shortest -f vob");
  const std::string out = OutPath("keystart_copy_dvd.mkv");
  ConvertRecord rec = RunCopy(vob, out, [](TAVConverter& c) { SetSpan(c, 3000000, 2000000); });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  const std::string flags = ProbeEntry(out, "packet=flags", "v:0");
  ASSERT_FALSE(flags.empty()) << "no picture was copied";
  EXPECT_EQ(flags[0], 'K');
  const std::string ref = FfmpegConvert("-ss 3 -i " + ShellQuote(vob) + " -t 2 -c copy",
                                        OutPath("keystart_copy_dvd_ref.mkv"));
  EXPECT_GE(FrameCount(out, "v:0"), FrameCount(ref, "v:0"));
}
}  // namespace
