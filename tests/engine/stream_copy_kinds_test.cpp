// Streams other than audio and video (attachments, QuickTime timecode tracks)
// mapped with the rest, copied or beside encoded ones, whole or trimmed: the
// output has what FFmpeg's own command makes of the same input. Damaged
// inputs copy as that command copies them, and a copy that fails leaves no
// file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/engine/engine_support.h"
#include "tests/engine/transcode_support.h"

namespace fs = std::filesystem;

namespace {
// Video, audio and a font attachment with its name and type.
std::string FontAttachmentMkv() {
  const std::string font = TestTempDir() + "/font.ttf";
  std::ofstream(font) << "not really a font\n";
  return MakeMedia("attached.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=d=2 "
                                   "-c:v libx264 -c:a aac -attach " + ShellQuote(font) +
                                       " -metadata:s:2 mimetype=application/x-truetype-font");
}

// Video, audio and a timecode track.
std::string TimecodeMov() {
  return MakeMedia("timecode.mov", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=d=2 "
                                   "-c:v libx264 -c:a aac -timecode 01:02:03:04");
}
std::string TimecodeMp4() {
  return MakeMedia("timecode.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=2 -f lavfi -i sine=d=2 "
                                   "-c:v libx264 -c:a aac -timecode 01:02:03:04");
}

std::string Damaged(const std::string& name) { return CommittedFixture("damaged/" + name); }

// What the streams of a file are, as ffprobe tells: kinds, codecs, rates,
// packet counts, and the tags attachments and timecodes are stored with.
std::string StreamSummary(const std::string& file) {
  return CommandOutput("ffprobe -v error -count_packets -show_entries "
                       "stream=codec_type,codec_name,codec_tag_string,avg_frame_rate,nb_read_packets:"
                       "stream_tags=filename,mimetype,timecode -of compact " +
                       ShellQuote(file));
}

struct KindCase {
  const char* name;
  std::string (*input)();
  const char* ext;
  bool encode;  // audio and video encoded, the third stream copied
  bool trim;
};

class StreamCopyKinds : public ::testing::TestWithParam<KindCase> {};
}  // namespace

TEST_P(StreamCopyKinds, MapsEveryStreamAsTheCommandDoes) {
  const KindCase& k = GetParam();
  const std::string out = OutPath(std::string("kinds_") + k.name + k.ext);
  const std::string ref = OutPath(std::string("kinds_ref_") + k.name + k.ext);
  std::string args = k.trim ? "-ss 0.5 -t 1 " : "";
  args += "-i " + ShellQuote(k.input()) + " -map 0 ";
  args += k.encode ? "-c:v libx264 -c:a aac -c:d copy -c:t copy" : "-c copy";
  ASSERT_EQ(FfmpegConvert(args, ref), ref);
  ASSERT_GE(ProbeStreamCount(ref), 2) << "the command made no reference";

  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  c.InputFiles().Add(k.input());
  c.OutputFiles().Add(out);
  TAVConvertOptions& o = c.ConvertOptions();
  for (const char* map : {"0:0", "0:1", "0:2"}) o.StreamMaps().Add(map);
  if (k.encode) {
    o.VideoOptions().SetEncoderVideoCodecName("libx264");
    o.AudioOptions().SetEncoderAudioCodecName("aac");
  } else {
    o.VideoOptions().SetVideoStreamCopy(true);
    o.AudioOptions().SetAudioStreamCopy(true);
  }
  if (k.trim) {
    o.SetStartTime(500000);
    o.SetRecordingTime(1000000);
  }
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(StreamSummary(out), StreamSummary(ref));
}

INSTANTIATE_TEST_SUITE_P(
    Containers, StreamCopyKinds,
    ::testing::Values(KindCase{"attachment_mkv", FontAttachmentMkv, ".mkv", false, false},
                      KindCase{"attachment_ts", FontAttachmentMkv, ".ts", false, false},
                      KindCase{"attachment_encoded", FontAttachmentMkv, ".mkv", true, false},
                      KindCase{"attachment_trimmed", FontAttachmentMkv, ".mkv", false, true},
                      KindCase{"timecode_mov", TimecodeMov, ".mov", false, false},
                      KindCase{"timecode_mp4_to_mov", TimecodeMp4, ".mov", false, false},
                      KindCase{"timecode_avi", TimecodeMov, ".avi", false, false},
                      KindCase{"timecode_flv", TimecodeMov, ".flv", false, false},
                      KindCase{"timecode_encoded", TimecodeMov, ".mov", true, false},
                      KindCase{"timecode_trimmed", TimecodeMov, ".mov", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk of the file read twice runs the times back; the copy keeps every
// packet with its presentation time, as the command's copy does.
TEST(DamagedCopy, RepeatedChunkCopiesWhole) {
  const std::string in = Damaged("damaged-dupchunk.flv");
  // The same file into its own container and into those that keep times of
  // their own (Matroska, transport streams, QuickTime).
  for (const char* ext : {".flv", ".mkv", ".ts", ".mov"}) {
    const std::string ref =
        FfmpegConvert("-i " + ShellQuote(in) + " -c copy", OutPath(std::string("dupchunk_ref") + ext));
    const std::string out = OutPath(std::string("dupchunk") + ext);
    ConvertRecord rec = RunCopy({in}, out);
    if (rec.events != std::vector<std::string>{"complete"}) {
      ADD_FAILURE() << ext << ": " << rec.error;
      continue;
    }
    EXPECT_EQ(StreamSummary(out), StreamSummary(ref)) << ext;
    EXPECT_EQ(ProbeEntry(out, "format=duration"), ProbeEntry(ref, "format=duration")) << ext;
    EXPECT_GT(ProbeDuration(out), 3.0) << ext;
  }
}

// Whatever road a conversion fails on, a file it created and could not fill
// or finish is not left behind: the muxer refusing the first packet, the
// header, or a stream it cannot store.
TEST(DamagedCopy, FailedCopiesLeaveNoFile) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> maps;
    const char* error;
  };
  const Case cases[] = {
      {"headeronly.ts", Damaged("damaged-headeronly.ts"), {}, "first pts and dts value must be set"},
      {"attachment.mp4", FontAttachmentMkv(), {"0:0", "0:1", "0:2"}, "Could not find tag for codec ttf"},
      {"attachment.avi", FontAttachmentMkv(), {"0:0", "0:1", "0:2"}, "Invalid or not supported codec type"},
      {"timecode.mkv", TimecodeMov(), {"0:0", "0:1", "0:2"}, "Only audio, video, and subtitles"},
  };
  for (const Case& k : cases) {
    const std::string out = OutPath(std::string("failed_") + k.name);
    TAVConvertOutcome outcome = coNone;
    ConvertRecord rec = RunConversion({k.input}, {out}, k.maps, &outcome);
    EXPECT_EQ(outcome, coFailed) << k.name;
    const std::string reason = rec.error + ":" + rec.lastError;
    EXPECT_NE(reason.find(k.error), std::string::npos) << k.name << ": " << reason;
    EXPECT_FALSE(fs::exists(out)) << k.name;
  }
}
