// A start anywhere in any GOP: for starts at picture starts and inside
// pictures, spread over two whole key-frame intervals of each input, the
// conversion writes the pictures the ffmpeg command writes with "-ss" after
// the input (which decodes everything before the start), in order and
// without a picture repeated, its sound starts where the command's does, and
// an undamaged input reports no damage; a damaged one reports the damage met
// after the start point alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "media/errors.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/picture_identity.h"
#include "tests/engine/timeline_support.h"
#include "tests/engine/transcode_support.h"
#include "tests/support/fixtures.h"

namespace {
constexpr int kRate = 25;
constexpr int64_t kSpan = 400000;  // each start converts 0.4 s: ten pictures

std::string Pictures(int seconds) {
  return "-f lavfi -i testsrc2=s=160x120:r=25:d=" + std::to_string(seconds) + " ";
}
std::string Sound(int seconds) { return "-f lavfi -i sine=d=" + std::to_string(seconds) + " "; }
std::string X264(int keyint) {
  return "-c:v libx264 -preset ultrafast -x264-params keyint=" + std::to_string(keyint) +
         ":min-keyint=" + std::to_string(keyint) + ":scenecut=0 ";
}

std::string G10Ts() { return MakeMedia("sweep_g10.ts", Pictures(24) + Sound(24) + X264(250) + "-c:a aac -shortest"); }

struct SweepInput {
  const char* name;
  std::string (*file)();
  int gop;    // pictures between key frames
  int first;  // the first picture a start is put on
  int step;   // pictures between starts
};

void PrintTo(const SweepInput& k, std::ostream* os) { *os << k.name; }

// Where the file's first picture lies after the file's start, seconds.
double PictureOffset(const std::string& file) {
  const std::string v = ProbeEntry(file, "stream=start_time", "v:0");
  const std::string f = ProbeEntry(file, "format=start_time");
  if (v.empty() || v == "N/A" || f.empty() || f == "N/A") return 0;
  return std::atof(v.c_str()) - std::atof(f.c_str());
}

class StartSweepTest : public ::testing::TestWithParam<SweepInput> {};

TEST_P(StartSweepTest, EveryStartGivesTheCommandsPictures) {
  const SweepInput& k = GetParam();
  const std::string in = k.file();
  const std::vector<std::string> source = Thumbnails(in);
  ASSERT_FALSE(source.empty());
  // A raw stream tells no length: its pictures do.
  const double offset = PictureOffset(in),
               length = std::max(ProbeDuration(in), offset + static_cast<double>(source.size()) / kRate);
  const bool sound = ProbeStreamCount(in, "a") > 0;
  int n = 0;
  for (int picture = k.first; picture < k.first + 2 * k.gop; picture += k.step) {
    if (offset + static_cast<double>(picture) / kRate + 0.5 > length) break;
    // At the picture's start, and a third of a picture into it.
    for (double into : {0.0, 0.013}) {
      const int64_t start = std::llround((offset + static_cast<double>(picture) / kRate + into) * 1e6);
      SCOPED_TRACE(Format("%s from %.6f s (picture %d%s)", k.name, start / 1e6, picture, into > 0 ? ", inside" : ""));
      const std::string out = OutPath(Format("sweep_%s_%d.mkv", k.name, n));
      const std::string ref = OutPath(Format("sweep_%s_%d_ref.mkv", k.name, n));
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
      FfmpegConvert(Format("-i %s -ss %.6f -t %.6f", ShellQuote(in).c_str(), start / 1e6, kSpan / 1e6), ref);
      const std::vector<int> ours = SourcePictures(source, out), want = SourcePictures(source, ref);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(PictureText(ours), PictureText(want));
      if (!sound) continue;
      const StreamTimeline a = ProbeTimeline(out, "a"), b = ProbeTimeline(ref, "a");
      ASSERT_TRUE(a.present);
      EXPECT_NEAR(a.start, b.start, 0.5 / kRate);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StartSweepTest,
    ::testing::Values(
        // Key frames 10 s apart with sound: a start late in the interval
        // reads more than 10 s of sound before the key frame it decodes from.
        SweepInput{"ts_keys_10s", G10Ts, 250, 60, 101},
        SweepInput{"ts_keys_30s",
                   [] { return MakeMedia("sweep_g30.ts", Pictures(64) + Sound(64) + X264(750) + "-c:a aac -shortest"); },
                   750, 10, 301},
        SweepInput{"ts_keys_10s_no_sound",
                   [] { return MakeMedia("sweep_g10_an.ts", "-i " + ShellQuote(G10Ts()) + " -map 0:v -c copy"); }, 250,
                   60, 101},
        // The transport stream cut 2.4 s in, between its key frames: from its
        // first key frame on (the pictures before it cannot be decoded).
        SweepInput{"ts_cut",
                   [] {
                     const std::string whole = G10Ts(), cut = TestTempDir() + "/sweep_cut.ts";
                     RunCommand("tail -c +$((($(stat -c%s " + ShellQuote(whole) + ")/10/188)*188+1)) " +
                                ShellQuote(whole) + " > " + ShellQuote(cut));
                     return cut;
                   },
                   250, 195, 71},
        // MPEG-2 with B-frames in a program stream: a landing in the middle
        // of a packet gives its first frames guessed times.
        SweepInput{"ps_keys_10s",
                   [] {
                     return MakeMedia("sweep_g10.mpg",
                                      Pictures(24) + Sound(24) + "-c:v mpeg2video -g 250 -bf 2 -b:v 1M -c:a mp2 -shortest");
                   },
                   250, 20, 101},
        SweepInput{"ps_keys_2s",
                   [] {
                     return MakeMedia("sweep_g2.mpg",
                                      Pictures(8) + Sound(8) + "-c:v mpeg2video -g 50 -bf 2 -b:v 1M -c:a mp2 -shortest");
                   },
                   50, 60, 21},
        SweepInput{"dvd_vob",
                   [] {
                     return MakeMedia("sweep.vob",
                                      Pictures(8) + Sound(8) + "-c:v mpeg2video -g 15 -c:a ac3 -shortest -f vob");
                   },
                   15, 50, 6},
        SweepInput{"ts_hevc_b_frames",
                   [] {
                     return MakeMedia("sweep_hevc.ts", Pictures(26) + Sound(26) +
                                                           "-c:v libx265 -preset ultrafast -x265-params "
                                                           "keyint=300:min-keyint=300:scenecut=0:bframes=3:"
                                                           "log-level=none -c:a mp2 -shortest");
                   },
                   300, 10, 121},
        // B-frames, and a first key frame whose encoder wrote no decoding time.
        SweepInput{"ts_first_key_without_decoding_time",
                   [] { return FirstKeyFrameWithoutDecodingTime("sweep_no_dts.ts"); }, 125, 5, 51},
        // No times at all: they come from the frame rate.
        SweepInput{"raw_h264",
                   [] {
                     return MakeMedia("sweep_raw.h264",
                                      Pictures(6) + "-c:v libx264 -preset ultrafast -x264-params keyint=50 -f h264");
                   },
                   50, 10, 21},
        SweepInput{"mkv", [] { return MakeMedia("sweep_g10.mkv", "-i " + ShellQuote(G10Ts()) + " -c copy"); }, 250,
                   60, 101},
        // An AVI's key frames carry no presentation time, and with B-frames
        // the decoder shows the key frame's picture after pictures decoded
        // from the key frame before: every start from three pictures before
        // a key frame to three after it, MPEG-4 (open GOPs) and H.264.
        SweepInput{"avi_mpeg4_b_frames",
                   [] {
                     return MakeMedia("sweep_mpeg4.avi", Pictures(4) + Sound(4) +
                                                             "-c:v mpeg4 -g 6 -bf 2 -q:v 4 -c:a libmp3lame -shortest");
                   },
                   6, 3, 1},
        SweepInput{"avi_h264_b_frames",
                   [] {
                     return MakeMedia("sweep_h264.avi", Pictures(4) + Sound(4) +
                                                            "-c:v libx264 -preset ultrafast -x264-params "
                                                            "keyint=6:min-keyint=6:scenecut=0:bframes=2 "
                                                            "-c:a libmp3lame -shortest");
                   },
                   6, 3, 1}),
    [](const ::testing::TestParamInfo<SweepInput>& info) { return std::string(info.param.name); });

// The transport stream with key frames 10 s apart, its sound's ADTS header
// inverted in the packet that begins `at` seconds after the file's start.
std::string DamagedSoundAt(double at) {
  const std::string src = G10Ts();
  const double start = std::atof(ProbeEntry(src, "format=start_time").c_str());
  std::istringstream probe(CommandOutput("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,pos "
                                         "-of csv=p=0 " + ShellQuote(src)));
  std::ifstream in(src, std::ios::binary);
  const std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::string line; std::getline(probe, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || std::atof(line.c_str()) < start + at || line.substr(comma + 1, 3) == "N/A")
      continue;
    // The PES header in the transport packet where the sound packet begins;
    // the ADTS header follows it.
    const size_t pos = std::stoul(line.substr(comma + 1));
    const size_t pes = ts.find(std::string("\x00\x00\x01\xC0", 4), pos);
    if (pes == std::string::npos || pes > pos + 188) continue;
    const long adts = static_cast<long>(pes + 9 + static_cast<uint8_t>(ts[pes + 8]));
    return Flipped(src, Format("sweep_damaged_%.1f.ts", at), {adts}, 7);
  }
  return "";
}

// Damage is counted where it is met: before the start point it is only read
// to reach the start (a copy drops the packet), after it the conversion
// names it and goes on.
TEST(StartDamage, IsCountedOnlyAfterTheStartPoint) {
  const struct {
    const char* name;
    double damageAt;  // seconds after the file's start
    int64_t start;    // microseconds
    bool copy;
    int errors;
  } cases[] = {
      {"copy_damage_before_start", 0.7, 3000000, true, 0},
      {"encode_damage_before_start", 0.7, 3000000, false, 0},
      {"encode_damage_after_start", 5.0, 3000000, false, 1},
      {"encode_whole_file", 0.7, 0, false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string in = DamagedSoundAt(k.damageAt);
    ASSERT_FALSE(in.empty());
    const std::string out = OutPath(std::string("damage_") + k.name + ".mkv");
    TAVConversionErrors met;
    ConvertRecord rec = RunConvert({in}, out, [&](TAVConverter& c) {
      SetSpan(c, k.start, 3000000);
      c.ConvertOptions().VideoOptions().SetVideoStreamCopy(k.copy);
      c.ConvertOptions().AudioOptions().SetAudioStreamCopy(k.copy);
      auto done = c.OnComplete;
      c.OnComplete = [&met, &c, done](void* s) {
        met = c.ConversionErrors();
        done(s);
      };
    });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    EXPECT_EQ(met.Count(), k.errors) << met.LastReason;
    if (k.errors) {
      EXPECT_NE(met.LastReason.find("Error while decoding stream #0:1"), std::string::npos) << met.LastReason;
    }
    EXPECT_TRUE(ProbeTimeline(out, "a").present);
  }
}
}  // namespace
