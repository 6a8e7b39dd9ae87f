// Pictures keep their display shape: a stream whose header states no pixel
// aspect is shown with the one its decoder reports on the pictures (the AV1
// decoder reports one), and one that states it keeps it, whether the picture
// is scaled to a preset's size or kept. Each row converts a source made at
// test time with one preset's settings; FFmpeg's own command with the same
// settings is the reference.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/engine/transcode_support.h"

namespace {

// A 16:9 clip of 0.4 s with a tone. aspect is the setsar value: "0" leaves the
// pixel aspect unstated in both the container and the bitstream.
struct Source {
  const char* name;
  const char* ext;
  const char* encoder;  // the ffmpeg encoder that makes it
  const char* encoder_args;
  const char* aspect;
};

const Source kAv1Mp4 = {"av1_mp4", ".mp4", "libaom-av1", "-cpu-used 8 -b:v 100k", "0"};
const Source kAv1Mkv = {"av1_mkv", ".mkv", "libaom-av1", "-cpu-used 8 -b:v 100k", "0"};
const Source kAv1Mp4Stated = {"av1_mp4_stated", ".mp4", "libaom-av1", "-cpu-used 8 -b:v 100k", "3/4"};
const Source kAv1MkvStated = {"av1_mkv_stated", ".mkv", "libaom-av1", "-cpu-used 8 -b:v 100k", "3/4"};
const Source kVp9Mp4 = {"vp9_mp4", ".mp4", "libvpx-vp9", "-deadline realtime -cpu-used 8 -b:v 100k", "0"};
const Source kVp9Mkv = {"vp9_mkv", ".mkv", "libvpx-vp9", "-deadline realtime -cpu-used 8 -b:v 100k", "0"};
const Source kVp9Mp4Stated = {"vp9_mp4_stated", ".mp4", "libvpx-vp9", "-deadline realtime -cpu-used 8 -b:v 100k", "3/4"};
const Source kVp9MkvStated = {"vp9_mkv_stated", ".mkv", "libvpx-vp9", "-deadline realtime -cpu-used 8 -b:v 100k", "3/4"};
const Source kH264Mp4 = {"h264_mp4", ".mp4", "libx264", "-preset ultrafast", "0"};
const Source kHevcMkv = {"hevc_mkv", ".mkv", "libx265", "-preset ultrafast -x265-params log-level=error", "0"};

// The video settings of one built-in preset, with its audio encoder.
struct Target {
  const char* name;
  const char* ext;
  const char* format;  // "" when the extension chooses
  const char* vcodec;
  const char* acodec;
  int width, height;   // 0: the source's size
};

const Target kAndroid320 = {"android_320x240", ".mp4", "mp4", "mpeg4", "aac", 320, 240};
const Target k3gp128 = {"3gp_128x96", ".3gp", "3gp", "libx264", "aac", 128, 96};
const Target kMkv320 = {"mkv_320x240", ".mkv", "matroska", "libx264", "aac", 320, 240};
const Target kAvi320 = {"avi_320x240", ".avi", "avi", "libxvid", "libmp3lame", 320, 240};
const Target kFlv420 = {"flv_420x240", ".flv", "flv", "flv", "aac", 420, 240};
const Target kMpeg320 = {"mpeg_320x240", ".mpeg", "", "mpeg4", "mp2", 320, 240};
const Target kWebm320 = {"html5_320x180", ".webm", "webm", "libvpx", "libvorbis", 320, 180};
const Target kM4vKeep = {"general_m4v", ".mp4", "mp4", "libx264", "aac", 0, 0};
const Target kMkvKeep = {"general_mkv", ".mkv", "matroska", "libx264", "libmp3lame", 0, 0};
const Target kWebmKeep = {"general_webm", ".webm", "webm", "libvpx", "libvorbis", 0, 0};

struct AspectCase {
  const Source* source;
  const Target* target;
  bool separate_audio = false;  // the tone comes from a second input file
  const char* complex = "";     // a filter graph of its own that scales the picture
};

std::string CaseName(const AspectCase& k) {
  std::string name = std::string(k.source->name) + "_to_" + k.target->name;
  if (k.separate_audio) name += "_two_inputs";
  if (*k.complex) name += "_complex";
  return name;
}

void PrintTo(const AspectCase& k, std::ostream* os) { *os << CaseName(k); }

bool EncoderPresent(const std::string& encoder) {
  static const std::string list = CommandOutput("ffmpeg -hide_banner -encoders 2>/dev/null");
  return list.find(" " + encoder + " ") != std::string::npos;
}

std::string MakeSource(const Source& s, bool with_audio) {
  std::string args = "-f lavfi -i testsrc2=s=256x144:r=25:d=0.4";
  if (with_audio) args += " -f lavfi -i sine=d=0.4 -c:a aac";
  args += std::string(" -vf setsar=") + s.aspect + " -c:v " + s.encoder + " " + s.encoder_args;
  return MakeMedia(std::string("aspect_") + s.name + (with_audio ? "" : "_video") + s.ext, args);
}

// The output's pixel aspect and display aspect as ffprobe shows them.
std::string Aspect(const std::string& file) {
  return ProbeEntry(file, "stream=sample_aspect_ratio,display_aspect_ratio", "v:0");
}

class PixelAspectTest : public ::testing::TestWithParam<AspectCase> {};

TEST_P(PixelAspectTest, DisplayAspectIsTheCommands) {
  const AspectCase& k = GetParam();
  const Source& s = *k.source;
  const Target& t = *k.target;
  for (const char* encoder : {s.encoder, t.vcodec})
    if (!EncoderPresent(encoder)) GTEST_SKIP() << "this FFmpeg has no " << encoder << " encoder";

  const std::string in = MakeSource(s, !k.separate_audio);
  const std::string tone = MakeMedia("aspect_tone.wav", "-f lavfi -i sine=d=0.4");
  std::string command = "-i " + ShellQuote(in);
  if (k.separate_audio) command += " -i " + ShellQuote(tone);
  if (*k.complex) command += std::string(" -filter_complex ") + ShellQuote(k.complex);
  command += std::string(" -c:v ") + t.vcodec + " -c:a " + t.acodec;
  if (t.width) command += " -s " + std::to_string(t.width) + "x" + std::to_string(t.height);
  if (*t.format) command += std::string(" -f ") + t.format;
  const std::string want = FfmpegConvert(command, OutPath("aspect_tool_" + CaseName(k) + t.ext));
  ASSERT_EQ(ProbeStreamCount(want, "v"), 1) << "the command made no video: " << command;

  std::vector<std::string> inputs = {in};
  if (k.separate_audio) inputs.push_back(tone);
  const std::string out = OutPath("aspect_" + CaseName(k) + t.ext);
  ConvertRecord rec = RunConvert(inputs, out, [&](TAVConverter& c) {
    TAVConvertOptions& o = c.ConvertOptions();
    if (*t.format) o.SetOutputFormat(t.format);
    o.VideoOptions().SetEncoderVideoCodecName(t.vcodec);
    o.VideoOptions().SetFrameWidth(t.width);
    o.VideoOptions().SetFrameHeight(t.height);
    o.AudioOptions().SetEncoderAudioCodecName(t.acodec);
    if (*k.complex) o.FilterOptions().ComplexFilters().Add(k.complex);
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=width,height", "v:0"), ProbeEntry(want, "stream=width,height", "v:0"));
  EXPECT_EQ(Aspect(out), Aspect(want));
}

const AspectCase kCases[] = {
    // AV1 without a stated aspect: the decoder's 1:1 is scaled into the size
    // of every preset family, or kept with the source's size.
    {&kAv1Mp4, &kAndroid320}, {&kAv1Mp4, &k3gp128}, {&kAv1Mp4, &kMkv320}, {&kAv1Mp4, &kAvi320},
    {&kAv1Mp4, &kFlv420}, {&kAv1Mp4, &kMpeg320}, {&kAv1Mp4, &kWebm320}, {&kAv1Mp4, &kM4vKeep},
    {&kAv1Mp4, &kWebmKeep}, {&kAv1Mkv, &kAndroid320}, {&kAv1Mkv, &k3gp128}, {&kAv1Mkv, &kMkvKeep},
    // The same with the packets read from two files, and through a graph of its own.
    {&kAv1Mp4, &kAndroid320, true},
    {&kAv1Mkv, &kM4vKeep, false, "[0:v]scale=320:240"},
    // A stated aspect holds over the decoder's.
    {&kAv1Mp4Stated, &kAndroid320}, {&kAv1Mp4Stated, &kM4vKeep}, {&kAv1MkvStated, &kAndroid320},
    {&kVp9Mp4Stated, &kAndroid320}, {&kVp9MkvStated, &kMkvKeep},
    // Decoders that report no aspect either.
    {&kVp9Mp4, &kAndroid320}, {&kVp9Mkv, &kMkvKeep}, {&kH264Mp4, &kAndroid320}, {&kHevcMkv, &k3gp128},
};

INSTANTIATE_TEST_SUITE_P(SourcesAndPresets, PixelAspectTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
