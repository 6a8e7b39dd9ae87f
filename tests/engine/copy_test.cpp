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

// A program stream carries presentation times only in the packets where a
// picture begins: a reordered picture without one is given the time its
// successors tell, so that Matroska takes every picture, from any start.
TEST(CopyConversion, ProgramStreamWithBFramesCopiesFromAnyStart) {
  std::string vob = MakeMedia("gopb10.vob",
                              "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i sine=d=12 -c:v mpeg2video -g 250 "
                              "-bf 2 -b:v 1M -c:a mp2 -shortest -f vob");
  for (int64_t start : {0, 6000000, 11000000}) {
    std::string out = OutPath("gopb10_" + std::to_string(start) + ".mkv");
    ConvertRecord rec = RunCopy(vob, out, [start](TAVConverter& c) { c.ConvertOptions().SetStartTime(start); });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << start << ": " << rec.error;
    // From the key frame at 10 s where the start lies past it, else from the
    // one at the file's start.
    const int pictures = start >= 10000000 ? 50 : 300;
    EXPECT_NEAR(PacketCount(out, "v:0"), pictures, 1) << start;
    EXPECT_EQ(ProbeEntry(out, "packet=pts_time", "v:0").find("N/A"), std::string::npos) << start;
  }
}

// The copy of a transport stream cut between key frames begins at its first
// key frame: its sound begins there too, not at the file's start.
TEST(CopyConversion, SoundBeginsWithTheFirstPictureCopied) {
  std::string whole = MakeMedia("cut_src.ts",
                                "-f lavfi -i testsrc2=s=160x120:r=25:d=6 -f lavfi -i sine=d=6 -c:v libx264 -preset "
                                "ultrafast -x264-params keyint=50:min-keyint=50:scenecut=0 -c:a aac -shortest");
  std::string cut = OutPath("cut_mid_gop.ts");
  // 188-byte packets from 40 % in: the pictures there lack their key frame.
  ASSERT_EQ(RunCommand("size=$(stat -c %s " + ShellQuote(whole) + "); tail -c +$(( size * 4 / 10 / 188 * 188 + 1 )) " +
                       ShellQuote(whole) + " > " + ShellQuote(cut)),
            0);
  std::string out = OutPath("cut_mid_gop.mkv");
  ConvertRecord rec = RunCopy(cut, out, [](TAVConverter& c) { c.ConvertOptions().SetStartTime(100000); });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  const double video = std::stod(ProbeEntry(out, "stream=start_time", "v:0"));
  const double audio = std::stod(ProbeEntry(out, "stream=start_time", "a:0"));
  // Within a sound frame and the pictures' reorder delay.
  EXPECT_GT(audio, video - 0.12);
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
