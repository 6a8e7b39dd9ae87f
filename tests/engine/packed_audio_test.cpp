// Audio whose packets hold several frames (ADPCM blocks in WAV, IMA in
// QuickTime): every frame the decoder gives from one packet keeps its own
// time, so packet times, track length and trims equal the ffmpeg command's.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/engine_support.h"
#include "tests/engine/transcode_support.h"

namespace {
struct PackedCase {
  const char* name;
  const char* source;  // file name; its extension picks the container
  const char* codec;   // of the source
  const char* output;
  const char* encoder;  // of the output
  int64_t start;        // microseconds, 0 for none
  int64_t duration;     // microseconds, 0 for none
};

void PrintTo(const PackedCase& k, std::ostream* os) { *os << k.name; }

// Every packet's time and length, in the order written.
std::string PacketTimes(const std::string& file) {
  return CommandOutput("ffprobe -v error -select_streams a:0 -show_entries packet=pts,dts,duration -of csv=p=0 " +
                       ShellQuote(file));
}

class PackedAudioTest : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedAudioTest, FramesOfOnePacketKeepTheirOwnTimes) {
  const PackedCase& k = GetParam();
  const std::string in = MakeMedia(k.source, std::string("-f lavfi -i sine=d=4.6:sample_rate=22050 -c:a ") + k.codec);
  const std::string out = OutPath(std::string("packed_") + k.name + k.output);
  ConvertRecord rec = RunConvert({in}, out, [&k](TAVConverter& c) {
    c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName(k.encoder);
    SetSpan(c, k.start, k.duration);
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;

  const std::string want = FfmpegConvert(SpanInputArgs(in, k.start, k.duration) + " -c:a " + k.encoder,
                                         OutPath(std::string("packed_tool_") + k.name + k.output));
  const std::string wantTimes = PacketTimes(want);
  ASSERT_FALSE(wantTimes.empty());
  EXPECT_EQ(PacketTimes(out), wantTimes);
  EXPECT_EQ(ProbeEntry(out, "stream=duration", "a:0"), ProbeEntry(want, "stream=duration", "a:0"));
  EXPECT_EQ(ProbeDuration(out), ProbeDuration(want));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PackedAudioTest,
    ::testing::Values(PackedCase{"ms_to_pcm", "packed_ms.wav", "adpcm_ms", ".mkv", "pcm_s16le", 0, 0},
                      PackedCase{"ms_to_aac", "packed_ms.wav", "adpcm_ms", ".mp4", "aac", 0, 0},
                      PackedCase{"ima_to_pcm", "packed_ima.wav", "adpcm_ima_wav", ".mkv", "pcm_s16le", 0, 0},
                      PackedCase{"ima_to_aac", "packed_ima.wav", "adpcm_ima_wav", ".mp4", "aac", 0, 0},
                      PackedCase{"ms_trimmed", "packed_ms.wav", "adpcm_ms", ".mp4", "aac", 1300000, 2000000},
                      PackedCase{"ima_trimmed", "packed_ima.wav", "adpcm_ima_wav", ".mkv", "pcm_s16le", 770000, 0},
                      PackedCase{"ima_qt_to_aac", "packed_ima.mov", "adpcm_ima_qt", ".mp4", "aac", 0, 0},
                      PackedCase{"ms_avi_to_pcm", "packed_ms.avi", "adpcm_ms", ".mkv", "pcm_s16le", 0, 0}),
    [](const ::testing::TestParamInfo<PackedCase>& info) { return std::string(info.param.name); });
}  // namespace
