// Encoded conversions end to end: codecs and containers, size, rate, trim,
// two passes, subtitles, and outputs of a graph whose rate is unknown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "media/avlib.h"
#include "tests/engine/transcode_support.h"

namespace {
const std::vector<std::string> kComplete = {"complete"};

struct CodecCase {
  const char* name;
  const char* output;
  const char* vcodec;  // empty: the container's default encoder
  const char* acodec;
  const char* want_video;  // empty: no video stream expected
  const char* want_audio;
};

class EncodeTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(EncodeTest, ConvertsToTheContainersCodecs) {
  const CodecCase& k = GetParam();
  const std::string out = OutPath(k.output);
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [&k](TAVConverter& c) {
    c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName(k.vcodec);
    c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName(k.acodec);
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  const bool video = *k.want_video != 0;
  EXPECT_EQ(ProbeStreamCount(out), video ? 2 : 1);
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "a:0"), k.want_audio);
  EXPECT_NEAR(StreamDuration(out, "a:0"), 2.0, 0.1);
  if (video) {
    EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), k.want_video);
    EXPECT_NEAR(FrameCount(out, "v:0"), 50, 1);
    EXPECT_NEAR(StreamDuration(out, "v:0"), 2.0, 0.041);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, EncodeTest,
    ::testing::Values(CodecCase{"h264_aac_mp4", "enc1.mp4", "", "", "h264", "aac"},
                      CodecCase{"mpeg4_mp3_avi", "enc2.avi", "", "", "mpeg4", "mp3"},
                      CodecCase{"vp8_vorbis_webm", "enc3.webm", "libvpx", "libvorbis", "vp8", "vorbis"},
                      CodecCase{"wmv2_wmav2_asf", "enc4.asf", "wmv2", "wmav2", "wmv2", "wmav2"},
                      CodecCase{"audio_only_mp3", "enc5.mp3", "", "", "", "mp3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeConversion, ChangesSizeAndFrameRate) {
  const std::string out = OutPath("small.mp4");
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [](TAVConverter& c) {
    TVideoOptions& v = c.ConvertOptions().VideoOptions();
    v.SetFrameWidth(80);
    v.SetFrameHeight(64);
    v.FrameRate().Setnum(10);
    v.FrameRate().Setden(1);
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "80");
  EXPECT_EQ(ProbeEntry(out, "stream=height", "v:0"), "64");
  EXPECT_EQ(ProbeEntry(out, "stream=r_frame_rate", "v:0"), "10/1");
  // The constant-rate road repeats the last frames as FFmpeg's own tool does.
  EXPECT_GE(FrameCount(out, "v:0"), 20);
  EXPECT_LE(FrameCount(out, "v:0"), 22);
}

// A stop ends the loop; the encoders are drained and the file finished.
TEST(EncodeConversion, StopLeavesAFinishedFile) {
  const std::string longer = MakeMedia("long.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=20 -f lavfi -i "
                                                   "sine=duration=20 -c:v libx264 -preset ultrafast -c:a aac");
  const std::string out = OutPath("stopped.mp4");
  ConvertRecord rec = RunConvert({longer}, out, [](TAVConverter& c) {
    c.OnProgress = [](void* sender) {
      auto* conv = static_cast<TAVConverter*>(sender);
      if (conv->ConvertedDuration() > 1.0) conv->Stop();
    };
  });
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(ProbeStreamCount(out), 2);
  const double video = StreamDuration(out, "v:0");
  EXPECT_GT(video, 1.0);
  EXPECT_LT(video, 10.0);
  EXPECT_NEAR(FrameCount(out, "v:0"), video * 25, 2);
  EXPECT_NEAR(StreamDuration(out, "a:0"), video, 0.5);
}

// Doubling the rate: the constant-rate method repeats every frame, the
// variable-rate and pass-through methods emit each once (matroska takes
// variable rates, so the automatic choice is the variable-rate method).
TEST(EncodeConversion, SyncMethodsDecideOnRepeatedFrames) {
  struct Case {
    int method;
    int frames;
  };
  for (const Case& k : {Case{1, 100}, Case{2, 50}, Case{0, 50}, Case{-1, 50}}) {
    const std::string out = OutPath("sync" + std::to_string(k.method + 1) + ".mkv");
    ConvertRecord rec = RunConvert({ClipMp4()}, out, [&k](TAVConverter& c) {
      c.ConvertOptions().VideoOptions().SetVideoSyncMethod(k.method);
      c.ConvertOptions().VideoOptions().FrameRate().Setnum(50);
      c.ConvertOptions().VideoOptions().FrameRate().Setden(1);
      c.ConvertOptions().AudioOptions().SetAudioDisable(true);
    });
    ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
    EXPECT_NEAR(FrameCount(out, "v:0"), k.frames, 2) << "method " << k.method;
  }
}

// The video bit rate is an option of audio encoders too; it must not
// replace the audio bit rate.
TEST(EncodeConversion, KeepsAudioAndVideoBitRatesApart) {
  const std::string out = OutPath("rates.mp4");
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [](TAVConverter& c) {
    c.ConvertOptions().VideoOptions().SetBitrate(400000);
    c.ConvertOptions().AudioOptions().SetBitrate(48000);
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_NEAR(std::atof(ProbeEntry(out, "stream=bit_rate", "a:0").c_str()), 48000, 8000);
  EXPECT_GT(std::atof(ProbeEntry(out, "stream=bit_rate", "v:0").c_str()), 150000);
}

// The video bit rate is for video encoders only: every audio encoder takes
// its own rate, or its default one when no audio rate is given, as FFmpeg's
// own command reads "b" as the video rate.
class AudioBitRateTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(AudioBitRateTest, IgnoresTheVideoBitRate) {
  const auto [codec, ext] = GetParam();
  const std::string in = MakeMedia("stereo_tone.wav", "-f lavfi -i sine=duration=2 -ac 2");
  struct Rates {
    int video, audio;
  };
  for (const Rates r : {Rates{4000, 0}, Rates{1500000, 0}, Rates{1500000, 96000}}) {
    const std::string name = std::string("rates_") + codec + "_" + std::to_string(r.video) + "_" +
                             std::to_string(r.audio) + ext;
    std::string tool_options = std::string("-c:a ") + codec + " -b:v " + std::to_string(r.video);
    if (r.audio) tool_options += " -b:a " + std::to_string(r.audio);
    const std::string want = ToolConvert(in, tool_options, "tool_" + name);
    ASSERT_FALSE(want.empty()) << tool_options;
    const std::string out = OutPath(name);
    ConvertRecord rec = RunConvert({in}, out, [&](TAVConverter& c) {
      c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName(codec);
      c.ConvertOptions().VideoOptions().SetBitrate(r.video);
      c.ConvertOptions().AudioOptions().SetBitrate(r.audio);
    });
    ASSERT_EQ(rec.events, kComplete) << name << ": " << rec.error << ": " << rec.lastError;
    // Same encoder, same rate: the sizes differ by little more than headers.
    const double ratio = static_cast<double>(std::filesystem::file_size(out)) /
                         static_cast<double>(std::filesystem::file_size(want));
    EXPECT_NEAR(ratio, 1.0, 0.15) << name;
    EXPECT_NEAR(StreamDuration(out, "a:0"), StreamDuration(want, "a:0"), 0.05) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, AudioBitRateTest,
                         ::testing::Values(std::pair{"libmp3lame", ".mp3"}, std::pair{"aac", ".m4a"},
                                           std::pair{"libvorbis", ".ogg"}, std::pair{"libopus", ".opus"},
                                           std::pair{"mp2", ".mp2"}, std::pair{"ac3", ".ac3"},
                                           std::pair{"wmav2", ".wma"}, std::pair{"alac", ".m4a"},
                                           std::pair{"pcm_s16le", ".wav"}),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(EncodeConversion, TrimsEncodedStreamsTogether) {
  const std::string out = OutPath("trimmed.mp4");
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [](TAVConverter& c) {
    c.ConvertOptions().SetStartTime(400000);
    c.ConvertOptions().SetRecordingTime(1000000);
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  const double video_end = StreamDuration(out, "v:0");
  EXPECT_NEAR(video_end, 1.0, 0.041);
  EXPECT_NEAR(FrameCount(out, "v:0"), 25, 1);
  EXPECT_NEAR(StreamDuration(out, "a:0"), video_end, 0.1);
}

// The encoder's time base comes from the graph when the output's rate is
// unknown (a concatenation of two rates is variable).
TEST(EncodeConversion, OpensTheEncoderOfAGraphOutputWithoutARate) {
  const std::string slow = MakeMedia("slow10.mp4", "-f lavfi -i testsrc2=size=160x120:rate=10:duration=2 -c:v libx264 -preset ultrafast");
  const std::string out = OutPath("vfr.mkv");
  ConvertRecord rec = RunConvert({ClipMp4(), slow}, out, [](TAVConverter& c) {
    c.ConvertOptions().FilterOptions().ComplexFilters().Add("[0:v][1:v]concat=n=2:v=1:a=0");
    c.ConvertOptions().AudioOptions().SetAudioDisable(true);
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeStreamCount(out), 1);
  EXPECT_NEAR(FrameCount(out, "v:0"), 70, 1);
  EXPECT_NEAR(ProbeDuration(out), 4.0, 0.15);
}

// Runs a conversion in the test folder, where the pass statistics land.
class InTempDir {
 public:
  InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(TestTempDir()); }
  ~InTempDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The converter writes and reads the statistics of most encoders itself;
// libx264 is only told the file's name.
TEST(EncodeConversion, TwoPassEncodeUsesTheFirstPassStatistics) {
  InTempDir cwd;
  const std::string log = TestTempDir() + "/ffmpeg2pass-0.log";
  struct Case {
    const char* encoder;
    const char* ext;
    const char* codec;
  };
  for (const Case& k : {Case{"mpeg4", ".avi", "mpeg4"}, Case{"libx264", ".mp4", "h264"}}) {
    std::filesystem::remove(log);
    auto pass = [&k](int n) {
      return [n, &k](TAVConverter& c) {
        c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName(k.encoder);
        c.ConvertOptions().VideoOptions().SetBitrate(200000);
        c.ConvertOptions().VideoOptions().SetPass(n);
        c.ConvertOptions().AudioOptions().SetAudioDisable(true);
      };
    };
    ConvertRecord first = RunConvert({ClipMp4()}, OutPath(std::string("pass1") + k.ext), pass(1));
    ASSERT_EQ(first.events, kComplete) << k.encoder << ": " << first.error << ": " << first.lastError;
    ASSERT_TRUE(std::filesystem::exists(log)) << k.encoder;
    std::ifstream in(log);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    EXPECT_GE(lines, 50) << k.encoder;  // a line per frame

    const std::string out = OutPath(std::string("pass2") + k.ext);
    ConvertRecord second = RunConvert({ClipMp4()}, out, pass(2));
    ASSERT_EQ(second.events, kComplete) << k.encoder << ": " << second.error << ": " << second.lastError;
    EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), k.codec);
    EXPECT_NEAR(FrameCount(out, "v:0"), 50, 1) << k.encoder;
  }

  // A second pass without statistics fails and says so.
  std::filesystem::remove(log);
  ConvertRecord missing = RunConvert({ClipMp4()}, OutPath("pass2b.avi"), [](TAVConverter& c) {
    c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName("mpeg4");
    c.ConvertOptions().VideoOptions().SetPass(2);
  });
  EXPECT_EQ(missing.events, (std::vector<std::string>{"error", "complete"}));
  EXPECT_NE(missing.error.find("ffmpeg2pass-0.log"), std::string::npos) << missing.error;
}

// The statistics a first pass writes are a file of the conversion too: an
// input of that name is refused, not overwritten.
TEST(EncodeConversion, FirstPassStatisticsSpareTheInputs) {
  InTempDir cwd;
  const std::string log = TestTempDir() + "/ffmpeg2pass-0.log";
  std::filesystem::copy_file(ClipMkv(), log, std::filesystem::copy_options::overwrite_existing);
  const auto size = std::filesystem::file_size(log);
  for (const char* encoder : {"mpeg4", "libx264"}) {
    const std::string out = OutPath(std::string("stats_") + encoder + ".mkv");
    ConvertRecord rec = RunConvert({log}, out, [encoder](TAVConverter& c) {
      c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName(encoder);
      c.ConvertOptions().VideoOptions().SetPass(1);
    });
    EXPECT_EQ(rec.events.front(), "error") << encoder;
    EXPECT_EQ(rec.error,
              "Output file " + out + " would write ffmpeg2pass-0.log, which is the same file as input file " + log);
    EXPECT_EQ(std::filesystem::file_size(log), size) << encoder;
    EXPECT_EQ(ProbeStreamCount(log), 2) << encoder;
  }
  std::filesystem::remove(log);
}

// The JPEG encoders get the pixel format FFmpeg's own command gives them:
// Motion JPEG a full-range one at the normal compliance, whatever was asked
// for, and its whole list when the compliance is relaxed; lossless JPEG its
// own list, so that a limited-range picture fails at the normal compliance.
struct JpegCase {
  const char* name;
  const char* output;
  const char* vcodec;  // empty: the container's default
  AVPixelFormat pix_fmt;  // AV_PIX_FMT_NONE: none asked for
  bool relaxed;           // compliance "unofficial" (-1)
};

class JpegPixelFormatTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegPixelFormatTest, ChoosesAsFFmpegsOwnCommand) {
  const JpegCase& k = GetParam();
  std::string tool_options = "-an -frames:v 1 -threads 1";
  if (*k.vcodec) tool_options += std::string(" -c:v ") + k.vcodec;
  if (k.pix_fmt != AV_PIX_FMT_NONE) tool_options += std::string(" -pix_fmt ") + av::av_get_pix_fmt_name(k.pix_fmt);
  if (k.relaxed) tool_options += " -strict -1";
  const std::string want = ToolConvert(ClipMp4(), tool_options, std::string("tool_") + k.output);
  const std::string out = OutPath(k.output);
  ConvertRecord rec = RunConvert({ClipMp4()}, out, [&k](TAVConverter& c) {
    TVideoOptions& v = c.ConvertOptions().VideoOptions();
    v.SetEncoderVideoCodecName(k.vcodec);
    v.SetFramePixFormat(k.pix_fmt);
    v.SetMaxFrames(1);
    c.ConvertOptions().AudioOptions().SetAudioDisable(true);
    c.ConvertOptions().SetAdvancedOption("threads", "1");
    if (k.relaxed) c.ConvertOptions().SetAdvancedOption("strict", "-1");
  });
  if (want.empty()) {
    EXPECT_EQ(rec.events.front(), "error") << "FFmpeg's command refuses it";
    return;
  }
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), ProbeEntry(want, "stream=codec_name", "v:0"));
  EXPECT_EQ(ProbeEntry(out, "stream=pix_fmt", "v:0"), ProbeEntry(want, "stream=pix_fmt", "v:0"));
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, JpegPixelFormatTest,
    ::testing::Values(JpegCase{"picture", "frame.jpg", "", AV_PIX_FMT_NONE, false},
                      JpegCase{"mjpeg_avi", "mjpeg.avi", "mjpeg", AV_PIX_FMT_NONE, false},
                      JpegCase{"mjpeg_asked_limited", "mjpeg420.avi", "mjpeg", AV_PIX_FMT_YUV420P, false},
                      JpegCase{"mjpeg_asked_444", "mjpeg444.avi", "mjpeg", AV_PIX_FMT_YUV444P, false},
                      JpegCase{"mjpeg_asked_rgb", "mjpegrgb.avi", "mjpeg", AV_PIX_FMT_RGB24, false},
                      JpegCase{"mjpeg_relaxed", "mjpeg_relaxed.avi", "mjpeg", AV_PIX_FMT_NONE, true},
                      JpegCase{"mjpeg_relaxed_limited", "mjpeg_relaxed420.avi", "mjpeg", AV_PIX_FMT_YUV420P, true},
                      JpegCase{"ljpeg", "ljpeg.avi", "ljpeg", AV_PIX_FMT_NONE, false},
                      JpegCase{"ljpeg_relaxed", "ljpeg_relaxed.avi", "ljpeg", AV_PIX_FMT_NONE, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel count is given as asked, as that many channels in no particular
// order when no standard layout has it, or the conversion fails where FFmpeg's
// own command fails (the graph cannot make the channels, the encoder refuses
// them); it never silently gives another count.
struct ChannelCase {
  const char* name;
  bool nine_channel_source;  // else mono
  int channels;
  const char* output;
};

std::string NineChannelWav() {
  std::string expr;
  for (int i = 0; i < 9; ++i) expr += (i ? "|" : "") + std::string("sin(") + std::to_string(440 + 10 * i) + "*2*PI*t)";
  return MakeMedia("nine.wav", "-f lavfi -i aevalsrc='" + expr + "':d=1:s=44100");
}

class ChannelCountTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelCountTest, IsGivenOrRefused) {
  const ChannelCase& k = GetParam();
  const std::string in = k.nine_channel_source ? NineChannelWav() : MakeMedia("mono.wav", "-f lavfi -i sine=d=1");
  const std::string want =
      ToolConvert(in, "-ac " + std::to_string(k.channels), std::string("tool_") + k.name + k.output);
  const std::string out = OutPath(std::string(k.name) + k.output);
  ConvertRecord rec = RunConvert({in}, out, [&k](TAVConverter& c) {
    c.ConvertOptions().AudioOptions().SetAudioChannels(k.channels);
  });
  if (want.empty()) {
    EXPECT_EQ(rec.events.front(), "error") << "FFmpeg's command refuses it";
    return;
  }
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=channels", "a:0"), std::to_string(k.channels));
  EXPECT_EQ(ProbeEntry(out, "stream=channel_layout", "a:0"), ProbeEntry(want, "stream=channel_layout", "a:0"));
}

INSTANTIATE_TEST_SUITE_P(Containers, ChannelCountTest,
                         ::testing::Values(ChannelCase{"mono_to_nine_wav", false, 9, ".wav"},
                                           ChannelCase{"nine_wav", true, 9, ".wav"},
                                           ChannelCase{"nine_ogg", true, 9, ".ogg"},
                                           ChannelCase{"nine_mka", true, 9, ".mka"},
                                           ChannelCase{"nine_mp3", true, 9, ".mp3"},
                                           ChannelCase{"nine_m4a", true, 9, ".m4a"},
                                           ChannelCase{"nine_flac", true, 9, ".flac"},
                                           ChannelCase{"nine_opus", true, 9, ".opus"},
                                           ChannelCase{"mono_to_six_wav", false, 6, ".wav"},
                                           ChannelCase{"mono_to_three_mp3", false, 3, ".mp3"}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string SubtitleFile() {
  const std::string path = TestTempDir() + "/captions.srt";
  if (!std::filesystem::exists(path)) {
    std::ofstream f(path);
    f << "1\n00:00:00,200 --> 00:00:00,800\nFirst line\n\n2\n00:00:01,000 --> 00:00:01,600\nSecond line\n";
  }
  return path;
}

TEST(EncodeConversion, EncodesSubtitlesFromSrt) {
  struct Case {
    const char* output;
    const char* encoder;  // empty: the container's default
    const char* codec;
  };
  for (const Case& k : {Case{"subs.mp4", "mov_text", "mov_text"}, Case{"subs.mkv", "", "ass"}}) {
    const std::string out = OutPath(k.output);
    ConvertRecord rec = RunConvert({ClipMp4(), SubtitleFile()}, out, [&k](TAVConverter& c) {
      c.ConvertOptions().SubtitleOptions().SetSubtitleCodecName(k.encoder);
    });
    ASSERT_EQ(rec.events, kComplete) << k.output << ": " << rec.error << ": " << rec.lastError;
    EXPECT_EQ(ProbeStreamCount(out, "s"), 1) << k.output;
    EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "s:0"), k.codec) << k.output;
    std::string text = CommandOutput("ffmpeg -nostdin -loglevel error -i " + ShellQuote(out) + " -map 0:s:0 -f srt -");
    EXPECT_NE(text.find("00:00:01,0"), std::string::npos) << text;
    EXPECT_NE(text.find("Second line"), std::string::npos) << text;
  }
}
}  // namespace
