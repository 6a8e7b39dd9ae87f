// Built-in presets fed with sources as users have them: odd sizes, portrait
// and non-square pixels, film and high frame rates, variable frame rate,
// interlaced material, 10-bit, 4:2:2, full-range, RGB and paletted pictures,
// mono and multichannel audio at unusual rates and sample formats, audio or
// video alone, and an MP3 with a cover picture. Each output is checked with
// ffprobe: codecs, size, aspect, frame rate, sample rate, channels, length,
// and where audio ends against video.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>

#include "engine/AVConverter.h"
#include "presets/AVCustomProfile.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

// A 0.4 s test picture and tone; the size and rate come first, extra ffmpeg
// arguments (filters, codecs) last.
std::string Clip(const std::string& video, const std::string& audio, const std::string& extra) {
  std::string args;
  if (!video.empty()) args += "-f lavfi -i testsrc2=duration=0.4:" + video + " ";
  if (!audio.empty()) args += "-f lavfi -i sine=frequency=440:duration=0.4:" + audio + " ";
  return args + extra;
}

struct SourceCase {
  const char* name;
  const char* file;   // fixture file name (its extension picks the container)
  std::string args;   // ffmpeg arguments that make it
  int preset;         // built-in preset index
  const char* vcodec; // "" when the output has no video
  int width, height;
  double fps;
  double dar;         // display aspect ratio, 0 when not checked
  const char* acodec; // "" when the output has no audio
  int sample_rate, channels;
  double length;      // seconds of video, 0 when not checked
  double audio_delay; // where audio starts after video, in seconds
};

const SourceCase kCases[] = {
    // Source properties first, then the preset they meet.
    {"Surround51_S32_96k_To_MP4", "s51_96k.mkv",
     Clip("size=320x240:rate=25", "sample_rate=96000",
          "-af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:v ffv1 -c:a pcm_s32le"),
     7, "h264", 320, 240, 25, 4.0 / 3, "aac", 44100, 2, 0.4, 0},
    {"Surround71_Float_To_3GP_Mono8k", "s71_flt.mkv",
     Clip("size=320x240:rate=25", "sample_rate=48000",
          "-af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' -c:v ffv1 -c:a pcm_f32le"),
     26, "h264", 128, 96, 25, 4.0 / 3, "aac", 8000, 1, 0.4, 0},
    {"MonoU8_11k_To_WebM", "mono_u8.mkv",
     Clip("size=320x240:rate=25", "sample_rate=11025", "-c:v ffv1 -c:a pcm_u8"), 8, "vp8", 320, 240, 25,
     4.0 / 3, "vorbis", 44100, 2, 0.4, 0},
    {"Film23976_To_MP4_MPEG4", "r23976.mkv",
     Clip("size=320x240:rate=24000/1001", "sample_rate=48000", "-c:v ffv1 -c:a pcm_s16le"), 31, "mpeg4", 320, 240,
     24000.0 / 1001, 4.0 / 3, "aac", 48000, 2, 0.4, 0},
    {"NTSC2997_To_WMV", "r2997.mp4",
     Clip("size=320x240:rate=30000/1001", "sample_rate=48000", "-c:v libx264 -c:a aac"), 9, "wmv2", 320, 240,
     30000.0 / 1001, 4.0 / 3, "wmav2", 44100, 2, 0.4, 0},
    {"Fps120_To_FLV", "r120.mkv", Clip("size=320x240:rate=120", "sample_rate=48000", "-c:v ffv1 -c:a pcm_s16le"),
     75, "flv1", 420, 240, 120, 0, "aac", 44100, 2, 0.4, 0},
    {"VariableRate_To_MP4", "vfr.mkv",
     Clip("size=320x240:rate=30", "sample_rate=48000",
          "-vf select='not(eq(mod(n\\,3)\\,1))' -fps_mode vfr -c:v ffv1 -c:a pcm_s16le"),
     7, "h264", 320, 240, 30, 4.0 / 3, "aac", 44100, 2, 0.4, 0},
    {"Interlaced_TS_To_SWF_FLV", "interlaced.ts",
     Clip("size=720x576:rate=50", "sample_rate=48000",
          "-vf tinterlace=4 -c:v mpeg2video -flags +ildct+ilme -top 1 -c:a mp2"),
     169, "flv1", 426, 240, 25, 0, "mp3", 44100, 2, 0.4, 0},
    {"TenBit_To_AVI_XviD", "p10.mkv",
     Clip("size=320x240:rate=25", "sample_rate=44100", "-pix_fmt yuv420p10le -c:v ffv1 -c:a pcm_s16le"), 56,
     "mpeg4", 320, 240, 25, 4.0 / 3, "mp3", 48000, 2, 0.4, 0},
    {"Yuv422_To_MPEG", "p422.mkv",
     Clip("size=320x240:rate=25", "sample_rate=44100", "-pix_fmt yuv422p -c:v ffv1 -c:a pcm_s16le"), 96, "mpeg4",
     720, 576, 25, 4.0 / 3, "mp2", 48000, 2, 0.4, 0},
    {"FullRangeMJPEG_To_MPEG_AC3", "yuvj.avi",
     Clip("size=320x240:rate=25", "sample_rate=44100", "-pix_fmt yuvj420p -c:v mjpeg -c:a pcm_s16le"), 0, "mpeg4",
     720, 480, 25, 4.0 / 3, "ac3", 44100, 2, 0.4, 0},
    {"Rgb_To_WMV_H264", "rgb.mkv",
     Clip("size=320x240:rate=25", "sample_rate=44100", "-pix_fmt bgr0 -c:v ffv1 -c:a pcm_s16le"), 51, "h264", 480,
     320, 25, 4.0 / 3, "aac", 48000, 2, 0.4, 0},
    {"NonSquarePixels_To_3GP", "sar.mkv",
     Clip("size=360x240:rate=25", "sample_rate=44100", "-vf setsar=32/27 -c:v ffv1 -c:a pcm_s16le"), 27, "mpeg4",
     320, 240, 25, 16.0 / 9, "aac", 22050, 2, 0.4, 0},
    {"Portrait_To_MKV", "portrait.mkv",
     Clip("size=240x426:rate=25", "sample_rate=44100", "-c:v ffv1 -c:a pcm_s16le"), 5, "h264", 240, 426, 25,
     240.0 / 426, "mp3", 44100, 2, 0.4, 0},
    {"OddSize444_To_WebM", "odd444.mkv",
     Clip("size=320x240:rate=25", "sample_rate=44100", "-vf scale=321:241,format=yuv444p -c:v ffv1 -c:a pcm_s16le"),
     8, "vp8", 321, 241, 25, 321.0 / 241, "vorbis", 44100, 2, 0.4, 0},
    {"Cinema4K_To_3GP", "cinema4k.mkv",
     Clip("size=4096x2160:rate=10", "sample_rate=48000", "-c:v ffv1 -c:a pcm_s16le"), 27, "mpeg4", 320, 240, 10,
     4096.0 / 2160, "aac", 22050, 2, 0.4, 0},
    {"OnePixel_To_MPEG", "tiny.mkv",
     Clip("size=64x64:rate=25", "sample_rate=44100", "-vf scale=1:1 -c:v ffv1 -c:a pcm_s16le"), 0, "mpeg4", 720,
     480, 25, 1, "ac3", 44100, 2, 0, 0},
    {"PalettedGif_To_MP4", "pal.gif", Clip("size=320x240:rate=10", "", ""), 7, "h264", 320, 240, 10, 4.0 / 3, "", 0,
     0, 0.4, 0},
    {"AudioLate_To_MP4", "late_audio.mkv",
     "-f lavfi -i testsrc2=duration=0.4:size=320x240:rate=25 -itsoffset 0.2 -f lavfi -i "
     "sine=duration=0.4:sample_rate=48000 -c:v ffv1 -c:a pcm_s16le",
     7, "h264", 320, 240, 25, 4.0 / 3, "aac", 44100, 2, 0.4, 0.2},
    {"AudioOnly_To_VideoPreset", "a22k.wav", Clip("", "sample_rate=22050", ""), 7, "", 0, 0, 0, 0, "aac", 44100, 2,
     0, 0},
    {"AudioOnly96k_S32_To_MP3Mono", "a96k.wav", Clip("", "sample_rate=96000", "-c:a pcm_s32le"), 13, "", 0, 0, 0,
     0, "mp3", 22050, 1, 0, 0},
    {"VideoOnly_To_MP4", "vonly.mkv", Clip("size=320x240:rate=25", "", "-c:v ffv1"), 31, "mpeg4", 320, 240, 25,
     4.0 / 3, "", 0, 0, 0.4, 0},
    // A picture with transparency: the preset writes opaque 4:2:0 video.
    {"TransparentPng_To_WebM", "alpha.png", "-f lavfi -i testsrc2=size=320x240 -frames:v 1 -pix_fmt rgba", 8, "vp8",
     320, 240, 0, 4.0 / 3, "", 0, 0, 0, 0},
    // A cover picture stays the cover where the container stores one (as a
    // JPEG picture in mp4) and is left out where it stores none (3gp).
    {"Mp3WithCover_To_MP4", "cover.mp3",
     "-f lavfi -i sine=duration=0.6:sample_rate=44100 -f lavfi -i testsrc2=size=200x200:duration=0.04 -map 0 -map 1 "
     "-c:v mjpeg -disposition:v attached_pic -c:a libmp3lame",
     7, "mjpeg", 200, 200, 0, 1, "aac", 44100, 2, 0, 0},
    {"Mp3WithCover_To_3GP_MPEG4", "cover.mp3",
     "-f lavfi -i sine=duration=0.6:sample_rate=44100 -f lavfi -i testsrc2=size=200x200:duration=0.04 -map 0 -map 1 "
     "-c:v mjpeg -disposition:v attached_pic -c:a libmp3lame",
     27, "", 0, 0, 0, 0, "aac", 22050, 2, 0, 0},
};

double Number(const std::string& text) {
  double num = 0, den = 1;
  char sep = 0;
  std::istringstream in(text);
  in >> num;
  if (in >> sep && (sep == '/' || sep == ':')) in >> den;
  return den != 0 ? num / den : 0;
}

struct Span {
  double start = 1e9, end = -1e9;
};

// First time stamp and end of the last packet of one stream (decoding time
// where a container stores no presentation time); a packet without a
// duration lasts default_duration.
Span StreamSpan(const std::string& file, const std::string& stream, double default_duration) {
  std::istringstream lines(CommandOutput("ffprobe -v error -select_streams " + stream +
                                         " -show_entries packet=pts_time,dts_time,duration_time -of csv=p=0 " +
                                         ShellQuote(file)));
  Span s;
  std::string line;
  while (std::getline(lines, line)) {
    double field[3] = {NAN, NAN, NAN};
    std::istringstream cells(line);
    std::string cell;
    for (double& f : field)
      if (std::getline(cells, cell, ',') && !cell.empty() && cell != "N/A") f = std::stod(cell);
    const double t = std::isnan(field[0]) ? field[1] : field[0];
    if (std::isnan(t)) continue;
    const double dur = std::isnan(field[2]) || field[2] <= 0 ? default_duration : field[2];
    s.start = std::min(s.start, t);
    s.end = std::max(s.end, t + dur);
  }
  return s;
}

std::string OutputName(const SourceCase& c) {
  auto& preset = dynamic_cast<TAVCustomAudioProfile&>(*Builtins().Profiles(c.preset));
  return TestTempDir() + "/matrix_" + c.name + preset.GetExtension();
}

// gtest prints a failing case by its name.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceMatrix : public ::testing::TestWithParam<SourceCase> {};

}  // namespace

TEST_P(SourceMatrix, ConvertsWithTheSourcesProperties) {
  const SourceCase& c = GetParam();
  const std::string input = MakeMedia(c.file, c.args);
  const std::string output = OutputName(c);
  TAVConverter converter;
  ASSERT_TRUE(Builtins().Profiles(c.preset)->ApplyProfile(converter));
  ASSERT_EQ(RunConversion(converter, input, output), "");

  const bool video = *c.vcodec != 0, audio = *c.acodec != 0;
  ASSERT_EQ(ProbeStreamCount(output, "v"), video ? 1 : 0);
  ASSERT_EQ(ProbeStreamCount(output, "a"), audio ? 1 : 0);
  const double frame = c.fps > 0 ? 1 / c.fps : 0;
  Span v, a;
  if (video) {
    EXPECT_EQ(ProbeEntry(output, "stream=codec_name", "v:0"), c.vcodec);
    EXPECT_EQ(ProbeEntry(output, "stream=width", "v:0"), std::to_string(c.width));
    EXPECT_EQ(ProbeEntry(output, "stream=height", "v:0"), std::to_string(c.height));
    if (c.fps > 0) {
      EXPECT_NEAR(Number(ProbeEntry(output, "stream=r_frame_rate", "v:0")), c.fps, c.fps / 100);
    }
    if (c.dar > 0) {
      double sar = Number(ProbeEntry(output, "stream=sample_aspect_ratio", "v:0"));
      if (sar <= 0) sar = 1;
      EXPECT_NEAR(sar * c.width / c.height, c.dar, c.dar / 100);
    }
    v = StreamSpan(output, "v:0", frame);
    if (c.length > 0) {
      EXPECT_NEAR(v.end - v.start, c.length, frame + 0.002);
    }
  }
  if (audio) {
    EXPECT_EQ(ProbeEntry(output, "stream=codec_name", "a:0"), c.acodec);
    EXPECT_EQ(ProbeEntry(output, "stream=sample_rate", "a:0"), std::to_string(c.sample_rate));
    EXPECT_EQ(ProbeEntry(output, "stream=channels", "a:0"), std::to_string(c.channels));
    a = StreamSpan(output, "a:0", 0);
  }
  if (video && audio && c.length > 0) {
    EXPECT_NEAR(a.end - v.end, c.audio_delay, 0.1) << "audio ends away from video";
    if (c.audio_delay > 0) {
      EXPECT_NEAR(a.start - v.start, c.audio_delay, 0.05);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

namespace {
struct FailingCase {
  const char* name;
  const char* file;
  std::string args;
  int preset;
  const char* reason; // part of the reported message
};

const FailingCase kFailing[] = {
    // The preset keeps the source size, and WMV2 pictures cannot be odd.
    {"OddWidth_To_SameSizeWMV", "odd853.mkv",
     Clip("size=320x240:rate=25", "sample_rate=44100", "-vf scale=853:480,format=yuv420p -c:v ffv1 -c:a pcm_s16le"),
     9, "width must be multiple of 2"},
    {"VideoOnly_To_AudioPreset", "vonly.mkv", Clip("size=320x240:rate=25", "", "-c:v ffv1"), 10,
     "Output file does not contain any stream"},
};

void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }

class SourceMatrixFailure : public ::testing::TestWithParam<FailingCase> {};
}  // namespace

TEST_P(SourceMatrixFailure, FailsWithTheReason) {
  const FailingCase& c = GetParam();
  const std::string input = MakeMedia(c.file, c.args);
  auto& preset = dynamic_cast<TAVCustomAudioProfile&>(*Builtins().Profiles(c.preset));
  TAVConverter converter;
  ASSERT_TRUE(preset.ApplyProfile(converter));
  const std::string result =
      RunConversion(converter, input, TestTempDir() + "/matrix_" + c.name + preset.GetExtension());
  EXPECT_NE(result.find(c.reason), std::string::npos) << result;
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceMatrixFailure, ::testing::ValuesIn(kFailing),
                         [](const ::testing::TestParamInfo<FailingCase>& info) { return info.param.name; });
