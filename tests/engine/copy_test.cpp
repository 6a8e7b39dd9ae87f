// Whole stream-copy conversions, checked with ffprobe.
#include <gtest/gtest.h>

#include <cstdlib>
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
// A copy begins its pictures at a key frame, and the other streams at the
// earlier of that key frame and the start: from the key frame where it lies
// before the start, from the start where the pictures begin after it (late
// pictures, or a file cut where a key frame is still to come). Whatever a
// copy without a start keeps of the sound, a start before it keeps too.
TEST(CopyConversion, SoundBeginsAtTheEarlierOfTheStartAndTheFirstPicture) {
  const std::string keyed = MakeMedia("keyed_2s.mkv",
                                      "-f lavfi -i testsrc2=s=160x120:r=25:d=6 -f lavfi -i sine=d=6 -c:v libx264 -preset "
                                      "ultrafast -x264-params keyint=50:min-keyint=50:scenecut=0 -c:a aac -shortest");
  const std::string late = MakeMedia("late5.mkv",
                                     "-f lavfi -i sine=d=9 -f lavfi -i testsrc2=s=160x120:r=25:d=3 -filter_complex "
                                     "\"[1:v]setpts=PTS+5/TB[v]\" -map \"[v]\" -map 0:a -c:v libx264 -preset ultrafast "
                                     "-x264-params keyint=25:min-keyint=25:scenecut=0 -c:a aac");
  const std::string whole = MakeMedia("cut_src.ts",
                                      "-f lavfi -i testsrc2=s=160x120:r=25:d=6 -f lavfi -i sine=d=6 -c:v libx264 -preset "
                                      "ultrafast -x264-params keyint=50:min-keyint=50:scenecut=0 -c:a aac -shortest");
  const std::string cut = OutPath("cut_mid_gop.ts");
  // 188-byte packets from 40 % in: the pictures there lack their key frame.
  ASSERT_EQ(RunCommand("size=$(stat -c %s " + ShellQuote(whole) + "); tail -c +$(( size * 4 / 10 / 188 * 188 + 1 )) " +
                       ShellQuote(whole) + " > " + ShellQuote(cut)),
            0);
  struct Case {
    std::string input;
    int64_t start, duration;
    double sound_lead;  // how long the sound runs before the first picture
  };
  const double frame = 1024.0 / 44100;
  for (const Case& c : {Case{keyed, 1000000, 2000000, 0.0}, Case{late, 2000000, 5000000, 3.0},
                        Case{cut, 100000, 3000000, -1.0}}) {
    SCOPED_TRACE(c.input + " from " + std::to_string(c.start));
    const std::string out = OutPath("earlier_" + std::to_string(c.start) + ".mkv");
    ConvertRecord rec = RunCopy(c.input, out, [&](TAVConverter& conv) {
      conv.ConvertOptions().SetStartTime(c.start);
      conv.ConvertOptions().SetRecordingTime(c.duration);
    });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    const double video = std::stod(ProbeEntry(out, "stream=start_time", "v:0"));
    const double audio = std::stod(ProbeEntry(out, "stream=start_time", "a:0"));
    const double first = std::stod(ProbeEntry(out, "packet=pts_time", "a:0"));
    if (c.sound_lead >= 0) {
      // Within a sound frame and the pictures' reorder delay.
      EXPECT_NEAR(video - audio, c.sound_lead, frame + 0.12);
    } else {
      // The pictures begin at the key frame to come; the sound at the start.
      EXPECT_GT(video - audio, 1.0);
      EXPECT_NEAR(first, audio, 0.001);
    }
    // The sound runs the whole span asked where the pictures do not.
    if (c.sound_lead != 0) {
      EXPECT_NEAR(ProbeDuration(out), c.duration / 1e6, 2 * frame);
    }
  }
  // A start inside the first key-frame interval drops none of the sound a
  // copy without a start keeps, not even the packet that ends where the first
  // picture begins.
  const std::string ts = MakeMedia("one_key_interval.ts",
                                   "-f lavfi -i testsrc2=s=160x120:r=25:d=4 -f lavfi -i sine=d=4 -c:v libx264 -preset "
                                   "ultrafast -x264-params keyint=250:min-keyint=250:scenecut=0 -c:a aac -shortest");
  const std::string all = OutPath("one_key_all.mkv");
  ASSERT_EQ(RunCopy({ts}, all).events, std::vector<std::string>{"complete"});
  for (int64_t start : {int64_t{1}, int64_t{1000000}}) {
    const std::string out = OutPath("one_key_" + std::to_string(start) + ".mkv");
    ConvertRecord rec = RunCopy(ts, out, [&](TAVConverter& conv) { conv.ConvertOptions().SetStartTime(start); });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    EXPECT_EQ(PacketCount(out, "a:0"), PacketCount(all, "a:0")) << "from " << start;
  }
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
// An AVI's key frames carry no presentation time, which other containers
// need. MPEG-4's are found from the pictures after them: copied from inside
// a key-frame interval or from a key frame's own time, into any container,
// every picture written decodes but those an open GOP's key frame leaves
// without the pictures they refer to. H.264 reorders further than that
// guess knows: it is copied with its decoding times into MP4, and into
// containers that need presentation times the copy fails saying why, as
// the ffmpeg command's does, rather than write pictures a picture off their
// sound.
TEST(CopyConversion, AnAviWithBFramesCopiesIntoAnyContainer) {
  const std::string mpeg4 =
      MakeMedia("b_frames_mpeg4.avi", "-f lavfi -i testsrc2=s=160x120:r=25:d=4 -f lavfi -i sine=d=4 -c:v mpeg4 -g 25 "
                                      "-bf 2 -q:v 4 -c:a libmp3lame -shortest");
  const std::string h264 =
      MakeMedia("b_frames_h264.avi", "-f lavfi -i testsrc2=s=160x120:r=25:d=4 -f lavfi -i sine=d=4 -c:v libx264 "
                                     "-preset ultrafast -x264-params keyint=25:min-keyint=25:scenecut=0:bframes=2 "
                                     "-c:a libmp3lame -shortest");
  for (const std::string& avi : {mpeg4, h264}) {
    for (int64_t start : {int64_t{1000000}, int64_t{1520000}}) {
      for (const char* ext : {".ts", ".mkv", ".mp4"}) {
        SCOPED_TRACE(avi + " from " + std::to_string(start) + " into " + ext);
        const std::string out =
            OutPath("avi_copy_" + std::string(avi == h264 ? "h264_" : "mpeg4_") + std::to_string(start) + ext);
        ConvertRecord rec = RunCopy(avi, out, [&](TAVConverter& c) {
          c.ConvertOptions().SetStartTime(start);
          c.ConvertOptions().SetRecordingTime(1000000);
        });
        if (avi == h264 && std::string(ext) != ".mp4") {
          EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"}));
          EXPECT_NE(rec.error.find("The pictures of input stream #0:0 carry no presentation times"), std::string::npos)
              << rec.error;
          EXPECT_FALSE(std::filesystem::exists(out));
          continue;
        }
        ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
        const int packets = PacketCount(out, "v:0");
        const int frames = std::atoi(CommandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                   "stream=nb_read_frames -of csv=p=0 " + ShellQuote(out)).c_str());
        // A second of pictures from the start on; an MP4's edit list hides
        // those copied before it.
        EXPECT_GE(frames, 24);
        if (std::string(ext) != ".mp4") {
          EXPECT_GE(frames, packets - 2);
        }
      }
    }
  }
}
}  // namespace
