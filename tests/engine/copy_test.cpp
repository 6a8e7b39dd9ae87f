// Whole stream-copy conversions, checked with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/engine_support.h"

namespace {
struct CopyCase {
  const char* name;
  std::string (*input)();
  const char* output;
};

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, CopiesBothStreams) {
  const CopyCase& k = GetParam();
  std::string out = OutPath(k.output);
  ConvertRecord rec = RunCopy({k.input()}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeStreamCount(out), 2);
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), "h264");
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "a:0"), "aac");
  EXPECT_EQ(PacketCount(out, "v:0"), 50);
  EXPECT_NEAR(ProbeDuration(out), 2.0, 0.08);
}

INSTANTIATE_TEST_SUITE_P(Containers, CopyTest,
                         ::testing::Values(CopyCase{"mp4_to_mkv", ClipMp4, "copy1.mkv"},
                                           CopyCase{"mkv_to_mp4", ClipMkv, "copy2.mp4"},
                                           CopyCase{"ts_to_mp4", ClipTs, "copy3.mp4"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyConversion, MapsVideoOfOneFileAndAudioOfAnother) {
  std::string mp3 = MakeMedia("tone.mka", "-f lavfi -i sine=frequency=880:duration=2 -c:a libmp3lame -b:a 64k");
  std::string out = OutPath("mapped.mkv");
  ConvertRecord rec = RunCopy({ClipMp4(), mp3}, out, {"0:v", "1:a"});
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeStreamCount(out), 2);
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), "h264");
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "a:0"), "mp3");
  EXPECT_EQ(PacketCount(out, "v:0"), 50);
  EXPECT_NEAR(ProbeDuration(out), 2.0, 0.1);
}

TEST(CopyConversion, TrimsByStartAndRecordingTime) {
  // Key frames every 0.4 s: the start at 0.8 s needs no earlier frames.
  std::string out = OutPath("trim.mkv");
  ConvertRecord rec = RunCopy(ClipMp4(), out, [](TAVConverter& c) {
    TAVConvertOptions& o = c.ConvertOptions();
    o.SetStartTime(800000);
    o.SetRecordingTime(1000000);
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(PacketCount(out, "v:0"), 25);
  EXPECT_NEAR(ProbeDuration(out), 1.0, 0.08);
}

// Raw streams have no known start time; a trimmed copy must still have content.
TEST(CopyConversion, TrimsRawStreamsWithoutStartTime) {
  std::string h264 = MakeMedia("raw.h264", "-i " + ShellQuote(ClipMp4()) + " -an -c:v copy -f h264");
  std::string aac = MakeMedia("raw.aac", "-i " + ShellQuote(ClipMp4()) + " -vn -c:a copy -f adts");
  for (const std::string& in : {h264, aac}) {
    std::string out = OutPath("rawtrim" + std::filesystem::path(in).extension().string() + ".mkv");
    ConvertRecord rec = RunCopy(in, out, [](TAVConverter& c) {
      TAVConvertOptions& o = c.ConvertOptions();
      o.SetRecordingTime(1000000);
    });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << in << rec.error;
    EXPECT_NEAR(ProbeDuration(out), 1.0, 0.1) << in;
  }
}

TEST(CopyConversion, AviCopyKeepsTheFrameTimeBase) {
  std::string out = OutPath("copy.avi");
  ConvertRecord rec = RunCopy({ClipMp4()}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "stream=time_base", "v:0"), "1/50");
  EXPECT_EQ(PacketCount(out, "v:0"), 50);
}

TEST(CopyConversion, BitstreamFilterChainRunsBeforeTheMuxer) {
  std::string out = OutPath("annexb.h264");
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  c.InputFiles().Add(ClipMp4());
  c.OutputFiles().Add(out);
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
  c.ConvertOptions().FilterOptions().SetVideoBitstreamFilters("h264_mp4toannexb,null");
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(PacketCount(out, "v:0"), 50);
}

TEST(CopyConversion, CreatesMissingFoldersOfLocalFilesOnly) {
  std::string out = OutPath("a/b/c/out.mkv");
  ConvertRecord rec = RunCopy({ClipMp4()}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeStreamCount(out), 2);

  // A network address is no folder: nothing named after it appears.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(TestTempDir());
  rec = RunCopy({ClipMp4()}, "udp://127.0.0.1:9/x/y.ts");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_FALSE(std::filesystem::exists(TestTempDir() + "/udp:"));
}

// Metadata lines reach the file; the size limit ends the conversion early.
TEST(CopyConversion, MetadataAndFileSizeLimit) {
  std::string out = OutPath("limited.mkv");
  ConvertRecord rec = RunCopy(ClipMp4(), out, [](TAVConverter& c) {
    TAVConvertOptions& o = c.ConvertOptions();
    o.MetaData().Add("title=Vorlix test");
    o.SetLimitFileSize(30000);
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "format_tags=title"), "Vorlix test");
  int packets = PacketCount(out, "v:0");
  EXPECT_GT(packets, 0);
  EXPECT_LT(packets, 50);
}

// Two transport streams back to back, the second one's clock ahead: a jump
// of more than 10 seconds is absorbed, a smaller one kept.
TEST(CopyConversion, TransportStreamClockJumps) {
  struct Jump {
    int offset;
    double duration;
  };
  for (Jump j : {Jump{13, 4.0}, Jump{11, 13.0}}) {
    std::string tag = std::to_string(j.offset);
    std::string late = MakeMedia("late" + tag + ".ts", "-i " + ShellQuote(ClipMp4()) + " -c copy -output_ts_offset " + tag);
    std::string joined = OutPath("joined" + tag + ".ts");
    ASSERT_EQ(RunCommand("cat " + ShellQuote(ClipTs()) + " " + ShellQuote(late) + " > " + ShellQuote(joined)), 0);
    std::string out = OutPath("joined" + tag + ".mkv");
    ConvertRecord rec = RunCopy({joined}, out);
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    EXPECT_EQ(PacketCount(out, "v:0"), 100);
    EXPECT_NEAR(ProbeDuration(out), j.duration, 0.2) << "offset " << tag;
  }
}
}  // namespace
