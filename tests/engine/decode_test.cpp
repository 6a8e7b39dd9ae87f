// Decoding: damaged input data converts or ends in a reported decoding
// error, never in a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/engine/transcode_support.h"

namespace {
// A copy of src with `count` random bytes written at each of the offsets
// (fractions of the file's length).
std::string Damaged(const std::string& src, const std::string& name, std::initializer_list<double> where, int count) {
  const std::string path = TestTempDir() + "/" + name;
  std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing);
  const auto size = std::filesystem::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937 rng(7);
  for (double w : where) {
    f.seekp(static_cast<std::streamoff>(static_cast<double>(size) * w));
    for (int i = 0; i < count; ++i) f.put(static_cast<char>(rng()));
  }
  return path;
}

long Middle(const std::vector<long>& v) { return v.empty() ? 0 : v[v.size() / 2]; }

// What FFmpeg's command logs while decoding the file.
std::string ToolDecodeLog(const std::string& file) {
  return CommandOutput("ffmpeg -nostdin -v error -i " + ShellQuote(file) + " -f null - 2>&1");
}

struct DamageCase {
  const char* name;
  std::string (*source)();
  const char* output;
};

std::string Mpeg4Avi() {
  return MakeMedia("clip_mpeg4.avi", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                                     "sine=duration=2 -c:v mpeg4 -c:a libmp3lame");
}

std::string Mp3() {
  return MakeMedia("clip_sine.mp3", "-f lavfi -i sine=duration=2 -c:a libmp3lame");
}

class DamagedInputTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInputTest, ConvertsOrReportsTheDecoder) {
  const DamageCase& k = GetParam();
  const std::string in = Damaged(k.source(), std::string("damaged_") + k.name, {0.3, 0.5, 0.7}, 400);
  const std::string out = OutPath(k.output);
  ConvertRecord rec = RunConvert({in}, out);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back(), "complete");
  if (rec.events.front() == "error") {
    EXPECT_EQ(rec.error.rfind("Error while decoding stream", 0), 0u) << rec.error;
    // What was converted before the damage is a finished, readable file.
    EXPECT_GT(ProbeDuration(out), 0.0);
  } else {
    EXPECT_EQ(rec.events.size(), 1u);
    // Damaged packets are skipped: most of the two seconds are there.
    if (ProbeStreamCount(k.source(), "v") > 0) {
      EXPECT_GT(FrameCount(out, "v:0"), 25);
    }
    EXPECT_GT(StreamDuration(out, "a:0"), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedInputTest,
                         ::testing::Values(DamageCase{"h264_mp4", ClipMp4, "from_damaged.mkv"},
                                           DamageCase{"mpeg4_avi", Mpeg4Avi, "from_damaged.mp4"},
                                           DamageCase{"mp3", Mp3, "from_damaged.m4a"}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace

namespace {
std::string FlacWithOneBadFrame() {
  const std::string flac = MakeMedia("tone.flac", "-f lavfi -i sine=duration=4");
  const std::vector<long> frames = PacketPositions(flac, "a:0");
  return Flipped(flac, "one_bad_frame.flac", {frames.at(10) + 8}, 40);
}

std::string Mp3WithOneBadFrame() {
  const std::string mp3 = MakeMedia("tone4.mp3", "-f lavfi -i sine=duration=4 -c:a libmp3lame");
  return Flipped(mp3, "one_bad_frame.mp3", {Middle(PacketPositions(mp3, "a:0"))}, 40);
}

// Audio damaged halfway through a longer film.
std::string MkvWithBadAudio() {
  const std::string mkv = MakeMedia("film.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=8 -f lavfi -i "
                                                "sine=duration=8 -c:v libx264 -c:a aac");
  return Flipped(mkv, "bad_audio.mkv", {Middle(PacketPositions(mkv, "a:0")) + 16}, 40);
}

// The first key frame cannot be read, so its whole group of pictures is lost.
std::string Mp4WithBrokenFirstGop() {
  const std::string mp4 = MakeMedia("gop50.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i "
                                                 "sine=duration=4 -c:v libx264 -g 50 -c:a aac");
  return Flipped(mp4, "broken_first_gop.mp4", {PacketPositions(mp4, "v:0").at(0)}, 4);
}

class DamagedPacketTest : public ::testing::TestWithParam<DamageCase> {};

// A packet the decoder refuses is logged and skipped: the conversion goes on
// and converts what FFmpeg's own command converts.
TEST_P(DamagedPacketTest, IsSkippedLikeFFmpegDoes) {
  const DamageCase& k = GetParam();
  const std::string in = k.source();
  ASSERT_NE(ToolDecodeLog(in).find("Error while decoding stream"), std::string::npos) << in << " is not damaged";
  const std::string want = ToolConvert(in, "", std::string("tool_") + k.output);
  ASSERT_FALSE(want.empty());
  const std::string out = OutPath(k.output);
  std::string logged;
  ConvertRecord rec = RunConvert({in}, out, [&logged](TAVConverter& c) {
    c.OnLog = [&logged](void*, int, const std::string& text) { logged += text; };
  });
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;
  // The decoder's reason is in the log.
  EXPECT_NE(logged.find("Error while decoding stream #0:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Invalid data found when processing input"), std::string::npos) << logged;
  for (const char* stream : {"v:0", "a:0"}) {
    ASSERT_EQ(ProbeStreamCount(out, std::string(1, stream[0])), ProbeStreamCount(want, std::string(1, stream[0])));
    if (ProbeStreamCount(want, std::string(1, stream[0])) == 0) continue;
    EXPECT_NEAR(FrameCount(out, stream), FrameCount(want, stream), 1) << stream;
    // Within one frame of the longest (FLAC) frames.
    EXPECT_NEAR(StreamDuration(out, stream), StreamDuration(want, stream), 0.1) << stream;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedPacketTest,
                         ::testing::Values(DamageCase{"flac", FlacWithOneBadFrame, "one_bad_frame.wav"},
                                           DamageCase{"mp3", Mp3WithOneBadFrame, "one_bad_frame.m4a"},
                                           DamageCase{"aac_mkv", MkvWithBadAudio, "bad_audio.mp4"},
                                           DamageCase{"h264_mp4", Mp4WithBrokenFirstGop, "broken_gop.mkv"}),
                         [](const auto& info) { return std::string(info.param.name); });

// When not a single packet can be decoded the conversion fails, naming the
// stream and the decoder's reason.
TEST(DamagedInput, NothingDecodableIsAFailure) {
  const std::string flac = MakeMedia("tone.flac", "-f lavfi -i sine=duration=4");
  std::vector<long> frames = PacketPositions(flac, "a:0");
  for (long& at : frames) at += 8;
  const std::string in = Flipped(flac, "every_frame_bad.flac", frames, 40);
  EXPECT_TRUE(ToolConvert(in, "", "tool_every_frame_bad.wav").empty()) << "FFmpeg's command fails too";
  ConvertRecord rec = RunConvert({in}, OutPath("every_frame_bad.wav"));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(rec.error, "Error while decoding stream #0:0: Invalid data found when processing input");
}
}  // namespace

namespace {
// A fragmented MP4 cut before its first fragment: the streams are described,
// but not one frame follows.
std::string InitSegmentOnly() {
  const std::string frag =
      MakeMedia("fragmented.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 "
                                  "-movflags empty_moov+frag_keyframe+default_base_moof");
  std::ifstream in(frag, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t moof = data.find("moof");
  EXPECT_NE(moof, std::string::npos);
  const std::string path = TestTempDir() + "/init_segment_only.mp4";
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(moof - 4));
  return path;
}

// Filtering needs the format of the stream's frames: the failure says that
// no frame could be decoded, through a simple and through a complex graph
// (the ffmpeg command fails too: "Cannot determine format of input stream 0:0
// after EOF").
TEST(DamagedInput, AStreamWithoutAFrameSaysSo) {
  const std::string in = InitSegmentOnly();
  EXPECT_TRUE(ToolConvert(in, "", "tool_init_segment.mkv").empty());
  for (bool complex : {false, true}) {
    const std::string out = OutPath(std::string("init_segment") + (complex ? "_complex" : "") + ".mkv");
    ConvertRecord rec = RunConvert({in}, out, [complex](TAVConverter& c) {
      if (complex) c.ConvertOptions().FilterOptions().ComplexFilters().Add("[0:v]scale=80:60");
    });
    ASSERT_FALSE(rec.events.empty()) << complex;
    EXPECT_EQ(rec.events[0], "error") << complex;
    EXPECT_EQ(rec.error, "No frame could be decoded from input stream #0:0, so its format is unknown") << complex;
    EXPECT_FALSE(std::filesystem::exists(out)) << complex;
  }
}

struct CutCase {
  const char* name;
  const char* container;  // of the file that is cut
  bool copy;
  bool secondInput;  // a second input: the cut file is read by a thread of its own
};

class CutShortTest : public ::testing::TestWithParam<CutCase> {};

// A file cut short ends its reading with an error, not at a clean end: the
// conversion finishes with what there was and notes how the input ended.
TEST_P(CutShortTest, EndsWithAnErrorNoted) {
  const CutCase& k = GetParam();
  // The index first, so that what is left opens.
  const std::string whole =
      MakeMedia(std::string("cut_source.") + k.container,
                "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i sine=duration=4 -c:v libx264 -c:a aac "
                "-movflags +faststart");
  const std::string cut = TestTempDir() + "/cut_short." + k.container;
  std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 2 / 5);
  const std::string tone = MakeMedia("tone.flac", "-f lavfi -i sine=duration=4");
  TAVConversionErrors met;
  met.SkippedPackets = -1;
  const std::string out = OutPath(std::string("cut_short_") + k.name + ".mkv");
  ConvertRecord rec = RunConvert(k.secondInput ? std::vector<std::string>{cut, tone} : std::vector<std::string>{cut},
                                 out, [&](TAVConverter& c) {
                                   c.ConvertOptions().VideoOptions().SetVideoStreamCopy(k.copy);
                                   c.ConvertOptions().AudioOptions().SetAudioStreamCopy(k.copy);
                                   if (k.secondInput) {
                                     c.ConvertOptions().StreamMaps().Add("0:v");
                                     c.ConvertOptions().StreamMaps().Add("1:a");
                                   }
                                   auto done = c.OnComplete;
                                   c.OnComplete = [&met, &c, done](void* s) {
                                     met = c.ConversionErrors();
                                     done(s);
                                   };
                                 });
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(met.InputsEndedWithError, 1) << met.SkippedPackets << " " << met.LastReason;
  EXPECT_FALSE(met.LastReason.empty());
  EXPECT_TRUE(met.Any());
  EXPECT_LT(StreamDuration(out, "v:0"), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Readings, CutShortTest,
                         ::testing::Values(CutCase{"decoded", "mp4", false, false},
                                           CutCase{"copied", "mp4", true, false},
                                           CutCase{"own_thread", "mp4", false, true},
                                           CutCase{"decoded_mkv", "mkv", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
