// A stream that starts late in a file: where it gives no frame in the whole
// file (its packets damaged, pictures without their parameter sets) the
// conversion goes on without it and says so; a start past its end converts
// the streams that have frames there; a start before, at or inside pictures
// that begin late gives the command's pictures and keeps the sound from the
// start; a Stop before it has begun names it. Each row is
// made at test time and checked against the ffmpeg command's output of the
// same input and start.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "media/errors.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/picture_identity.h"
#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"
#include "tests/support/fixtures.h"

namespace {
const char* const kX264 = "-c:v libx264 -preset ultrafast -x264-params keyint=50:min-keyint=50:scenecut=0 ";

// `seconds` of sound, and 8 s of pictures that begin `late` seconds in.
std::string LatePictures(const std::string& name, int seconds, int late, const std::string& audio) {
  return MakeMedia(name, "-f lavfi -i sine=d=" + std::to_string(seconds) +
                             " -f lavfi -i testsrc2=s=160x120:r=25:d=8 -filter_complex [1:v]setpts=PTS+" +
                             std::to_string(late) + "/TB[v] -map [v] -map 0:a " + kX264 + audio);
}

// 32 s of pictures, and 12 s of AC-3 sound that begins 20 s in.
std::string LateSoundTs() {
  return MakeMedia("late_ac3.ts", "-f lavfi -i testsrc2=s=160x120:r=25:d=32 -f lavfi -i sine=d=12:sample_rate=48000 "
                                  "-filter_complex [1:a]asetpts=PTS+20/TB[a] -map 0:v -map [a] " +
                                      std::string(kX264) + "-c:a ac3");
}

// A copy of a transport stream with every fifth payload byte inverted, past
// the PES header, in the first packet of one PID or in all of them.
std::string DamagedPid(const std::string& src, const std::string& name, int pid, bool all) {
  std::ifstream in(src, std::ios::binary);
  std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    auto b = [&](size_t i) -> unsigned char& { return reinterpret_cast<unsigned char&>(ts[at + i]); };
    if (b(0) != 0x47 || (((b(1) & 0x1F) << 8) | b(2)) != pid) continue;
    const bool start = b(1) & 0x40;
    if (!all && !start) continue;
    size_t p = 4;
    if (b(3) & 0x20) p += 1 + b(4);
    if (start) p += 9 + b(p + 8);
    for (; p < 188; p += 5) b(p) ^= 0xFF;
    if (!all) break;
  }
  const std::string path = TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << ts;
  return path;
}

std::string SixteenLateMkv() { return LatePictures("late16.mkv", 40, 16, "-c:a aac"); }

struct LateCase {
  const char* name;
  std::string (*file)();
  int64_t start;  // microseconds
  bool copy;
  bool pictures;  // the output holds pictures
  bool sound;
  int leftOut;      // streams left out as conversion errors
  int minSkipped;   // damaged packets skipped, at least
  // Where the output's sound starts (seconds); below 0, where the command's
  // does.
  double soundStart = -1;
};

void PrintTo(const LateCase& k, std::ostream* os) { *os << k.name; }

class LateStreamTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateStreamTest, ConvertsWhatTheCommandConverts) {
  const LateCase& k = GetParam();
  const std::string in = k.file();
  const std::string ext = k.copy ? ".mkv" : ".mp4";
  const std::string out = OutPath(std::string("late_") + k.name + ext);
  TAVConversionErrors met;
  ConvertRecord rec = RunConvert({in}, out, [&](TAVConverter& c) {
    c.ConvertOptions().SetStartTime(k.start);
    c.ConvertOptions().VideoOptions().SetVideoStreamCopy(k.copy);
    c.ConvertOptions().AudioOptions().SetAudioStreamCopy(k.copy);
    auto done = c.OnComplete;
    c.OnComplete = [&met, &c, done](void* s) {
      met = c.ConversionErrors();
      done(s);
    };
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeTimeline(out, "v").present, k.pictures);
  EXPECT_EQ(met.StreamsLeftOut, k.leftOut) << met.LastReason;
  EXPECT_GE(met.SkippedPackets, k.minSkipped) << met.LastReason;
  if (k.leftOut) {
    EXPECT_NE(met.LastReason.find("the output goes on without it"), std::string::npos) << met.LastReason;
  } else if (!k.minSkipped) {
    EXPECT_EQ(met.Count(), 0) << met.LastReason;
  }

  // The sound as the command's exact start gives it, from the start on.
  const StreamTimeline sound = ProbeTimeline(out, "a");
  ASSERT_EQ(sound.present, k.sound);
  if (!k.sound) return;
  if (k.soundStart >= 0) {
    EXPECT_NEAR(sound.start, k.soundStart, 0.05);
    return;
  }
  std::string args = "-i " + ShellQuote(in) + (k.start ? Format(" -ss %.6f", k.start / 1e6) : "");
  if (k.copy) args += " -c copy";
  const StreamTimeline want = ProbeTimeline(FfmpegConvert(args, OutPath(std::string("late_ref_") + k.name + ext)), "a");
  ASSERT_TRUE(want.present);
  EXPECT_NEAR(sound.start, want.start, 0.05);
  EXPECT_NEAR(sound.end, want.end, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LateStreamTest,
    ::testing::Values(
        // Late sound whose first packet is damaged: its frames from the
        // next packet on, the damage named (the command leaves it out).
        LateCase{"first_late_packet_damaged",
                 [] { return DamagedPid(LateSoundTs(), "late_ac3_first.ts", 0x101, false); }, 0, false, true, true, 0,
                 1, 20.0},
        // Late sound of which no packet decodes, encoded and copied: the
        // pictures alone, the sound named as left out.
        LateCase{"late_sound_never_decodes",
                 [] { return DamagedPid(LateSoundTs(), "late_ac3_all.ts", 0x101, true); }, 0, false, true, false, 1, 0},
        LateCase{"late_sound_never_decodes_copied",
                 [] { return DamagedPid(LateSoundTs(), "late_ac3_all.ts", 0x101, true); }, 0, true, true, false, 1, 0},
        // Late pictures of which no packet decodes, or that lack their
        // parameter sets: the sound alone.
        LateCase{"late_pictures_never_decode",
                 [] { return DamagedPid(LatePictures("late20.ts", 32, 20, "-c:a aac"), "late20_all.ts", 0x100, true); },
                 0, false, false, true, 1, 0},
        LateCase{"late_pictures_without_parameter_sets",
                 [] {
                   return MakeMedia("late20_nops.ts", "-i " + ShellQuote(LatePictures("late20.ts", 32, 20, "-c:a aac")) +
                                                          " -map 0 -c copy -bsf:v " +
                                                          ShellQuote("filter_units=remove_types=7|8"));
                 },
                 0, false, false, true, 1, 0},
        // Pictures from 20 s to 28 s, sound to 60 s: a start past the
        // pictures converts the sound, with no error.
        LateCase{"start_past_late_pictures",
                 [] {
                   return MakeMedia("short_late.ts",
                                    "-i " + ShellQuote(LatePictures("short_late.mkv", 60, 20, "-c:a aac")) +
                                        " -map 0 -c copy");
                 },
                 40000000, false, false, true, 0, 0},
        // Pictures from 30 s: a start at 10 s keeps the 20 s of sound before
        // them.
        LateCase{"start_before_late_pictures_mkv", [] { return LatePictures("late30.mkv", 38, 30, "-c:a aac"); },
                 10000000, false, true, true, 0, 0},
        // A start before the file's start: all of it, that much later.
        LateCase{"start_before_the_file_start", [] { return LatePictures("late30.mkv", 38, 30, "-c:a aac"); },
                 -2000000, false, true, true, 0, 0},
        LateCase{"start_before_late_pictures_mp4",
                 [] {
                   return MakeMedia("late30.mp4", "-i " + ShellQuote(LatePictures("late30.mkv", 38, 30, "-c:a aac")) +
                                                      " -map 0 -c copy");
                 },
                 10000000, false, true, true, 0, 0},
        // Pictures 16 s late, whole: all of it, as before.
        LateCase{"pictures_16s_late", SixteenLateMkv, 0, false, true, true, 0, 0}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// Sound from 0 to `sound` s, and `seconds` s of pictures of `size` that
// begin `late` seconds in, with a key
// frame every `keyint` pictures (one alone for 1000), in a container named by
// the extension (Matroska, MP4, NUT, transport or program stream, WebM).
std::string LateSource(int late, int keyint, const std::string& ext, int seconds, const char* size, int sound) {
  const std::string name = Format("late_sweep_%d_%d_%d_%s_%d", late, keyint, seconds, size, sound);
  const std::string sources = Format("-f lavfi -i sine=d=%d -f lavfi -i testsrc2=s=%s:r=25:d=%d "
                                     "-filter_complex [1:v]setpts=PTS+%d/TB[v] -map [v] -map 0:a ",
                                     sound, size, seconds, late);
  if (ext == "mpg")
    return MakeMedia(name + ".mpg", sources + Format("-c:v mpeg2video -g %d -bf 2 -c:a mp2", keyint));
  if (ext == "webm")
    return MakeMedia(name + ".webm",
                     sources + Format("-c:v libvpx -deadline realtime -g %d -keyint_min %d -c:a libopus", keyint, keyint));
  const std::string mkv =
      MakeMedia(name + ".mkv", sources + Format("-c:v libx264 -preset ultrafast -x264-params "
                                                "keyint=%d:min-keyint=%d:scenecut=0 -c:a aac",
                                                keyint, keyint));
  return ext == "mkv" ? mkv : MakeMedia(name + "." + ext, "-i " + ShellQuote(mkv) + " -map 0 -c copy");
}

struct LateStartInput {
  const char* name;
  int late;  // seconds before the pictures begin
  int keyint;
  const char* ext;
  // The pictures' length and size, and the sound's (from 0): 30 s past the
  // pictures' start where 0.
  int seconds = 3;
  const char* size = "160x120";
  int sound = 0;
};

void PrintTo(const LateStartInput& k, std::ostream* os) { *os << k.name; }

class LateStartSweep : public ::testing::TestWithParam<LateStartInput> {};

// Starts before pictures that begin late, at their first picture, inside
// their first key-frame interval and past it, at their last two pictures (a
// transport stream sought by them lands past their key frame, among the
// sound after them), and past their end: the
// conversion writes the pictures the ffmpeg command writes with "-ss" after
// the input (which decodes everything before the start), and its sound from
// the start. The command leaves out pictures in a transport stream that the
// prober did not see: there the same content in Matroska is the reference.
TEST_P(LateStartSweep, EveryStartGivesTheCommandsPicturesAndSound) {
  const LateStartInput& k = GetParam();
  const int sound = k.sound ? k.sound : k.late + 30;
  const std::string in = LateSource(k.late, k.keyint, k.ext, k.seconds, k.size, sound);
  const std::string ref_in =
      std::string(k.ext) == "ts" ? LateSource(k.late, k.keyint, "mkv", k.seconds, k.size, sound) : in;
  const std::vector<std::string> source = Thumbnails(ref_in);
  ASSERT_FALSE(source.empty());
  constexpr int64_t kSpan = 1200000;
  int n = 0;
  // The last two pictures' own times (a start inside a picture begins with
  // the next, as the command's does).
  const double end = ProbeTimeline(ref_in, "v").end - std::atof(ProbeEntry(ref_in, "format=start_time").c_str());
  const double last = end - 0.04 - k.late, before_last = last - 0.04;
  for (double from : {-10.0, -1.0, -0.3, 0.0, 0.013, 0.5, 1.02, 2.5, before_last, last, 4.0, 8.0}) {
    if (k.late + from <= 0) continue;
    const int64_t start = std::llround((k.late + from) * 1e6);
    SCOPED_TRACE(Format("%s from %.3f s", k.name, start / 1e6));
    const std::string out = OutPath(Format("late_sweep_%s_%d.mkv", k.name, n));
    const std::string ref = OutPath(Format("late_sweep_%s_%d_ref.mkv", k.name, n));
    ++n;
    TAVConversionErrors met;
    ConvertRecord rec = RunConvert({in}, out, [&](TAVConverter& c) {
      SetSpan(c, start, kSpan);
      auto done = c.OnComplete;
      c.OnComplete = [&met, &c, done](void* s) {
        met = c.ConversionErrors();
        done(s);
      };
    });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    EXPECT_EQ(met.Count(), 0) << met.LastReason;
    ASSERT_FALSE(
        FfmpegConvert(Format("-i %s -ss %.6f -t %.6f", ShellQuote(ref_in).c_str(), start / 1e6, kSpan / 1e6), ref)
            .empty());
    EXPECT_EQ(PictureText(SourcePictures(source, out)), PictureText(SourcePictures(source, ref)));
    const StreamTimeline a = ProbeTimeline(out, "a"), b = ProbeTimeline(ref, "a");
    ASSERT_TRUE(a.present);
    EXPECT_NEAR(a.start, b.start, 0.02);
    EXPECT_NEAR(a.end, b.end, 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LateStartSweep,
    ::testing::Values(
        // Pictures 16 s late, past the span the others are read ahead: the
        // prober sees none of them.
        LateStartInput{"mkv_16s_one_key", 16, 1000, "mkv"}, LateStartInput{"mp4_16s_keys_1s", 16, 25, "mp4"},
        LateStartInput{"ts_16s_one_key", 16, 1000, "ts"}, LateStartInput{"ts_16s_keys_1s", 16, 25, "ts"},
        LateStartInput{"ps_16s_keys_1s", 16, 25, "mpg"}, LateStartInput{"webm_16s_one_key", 16, 1000, "webm"},
        LateStartInput{"nut_30s_keys_1s", 30, 25, "nut"},
        // Pictures 2 s late: the prober sees them begin after the start.
        LateStartInput{"nut_2s_one_key", 2, 1000, "nut"}, LateStartInput{"mkv_2s_keys_1s", 2, 25, "mkv"},
        LateStartInput{"mp4_2s_one_key", 2, 1000, "mp4"}, LateStartInput{"webm_2s_keys_1s", 2, 25, "webm"},
        LateStartInput{"ts_2s_keys_1s", 2, 25, "ts"},
        // 8 s of larger pictures: a seek by the last ones lands after them.
        LateStartInput{"ts_16s_keys_2s_320", 16, 50, "ts", 8, "320x240", 40}),
    [](const ::testing::TestParamInfo<LateStartInput>& info) { return std::string(info.param.name); });

// A Stop before late pictures have begun keeps the sound converted so far;
// the end names the stream the output lacks.
TEST(LateStreamStop, NamesTheStreamThatHadNotBegun) {
  const std::string in = LatePictures("late60.mkv", 68, 60, "-c:a aac");
  const std::string out = OutPath("late_stopped.mkv");
  TAVConversionErrors met;
  ConvertRecord rec = RunConvert({in}, out, [&](TAVConverter& c) {
    c.OnProgress = [&c, steps = std::make_shared<std::atomic<int>>(0)](void*) {
      if (++*steps == 20) c.Stop();
    };
    auto done = c.OnComplete;
    c.OnComplete = [&met, &c, done](void* s) {
      met = c.ConversionErrors();
      done(s);
    };
  });
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(met.StreamsLeftOut, 1);
  EXPECT_EQ(met.LastReason,
            "Input stream #0:0 had not begun when the conversion was stopped: the output has none of it");
  EXPECT_TRUE(ProbeTimeline(out, "a").present);
}
}  // namespace
