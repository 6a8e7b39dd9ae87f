// Tags, chapters and cover pictures reach the output as FFmpeg's own command
// carries them: the file's tags from the first input, each stream's tags from
// its source stream, the chapters moved and cut to a trimmed span, and a
// cover picture kept as the cover where the container stores one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/transcode_support.h"

namespace {

// A song with tags and a JPEG cover that has tags of its own.
std::string CoverSong() {
  return MakeMedia("tagged_cover.mp3",
                   "-f lavfi -i sine=frequency=440:duration=2 -f lavfi -i testsrc2=size=64x48:duration=0.04 "
                   "-map 0 -map 1 -frames:v 1 -c:a libmp3lame -b:a 64k -c:v mjpeg -disposition:v attached_pic "
                   "-metadata title='My Song' -metadata artist='The Band' -metadata album=Album "
                   "-metadata:s:v title='Album cover' -metadata:s:v comment='Cover (front)' -id3v2_version 3");
}

std::string TaggedSong() {
  return MakeMedia("tagged.mp3", "-f lavfi -i sine=frequency=440:duration=2 -c:a libmp3lame -b:a 64k "
                                 "-metadata title='My Song' -metadata artist='The Band' -metadata date=2001");
}

// A film with a title, three chapters, a language and a title on each stream
// and the statistics tags other muxing tools leave behind.
std::string ChapteredFilm() {
  const std::string chapters = TestTempDir() + "/chapters.txt";
  std::ofstream(chapters) << ";FFMETADATA1\ntitle=Film Title\nartist=Someone\ncreation_time=2020-01-01T00:00:00Z\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Opening\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2500\ntitle=Middle\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=4000\ntitle=End\n";
  return MakeMedia("chaptered.mkv",
                   "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i sine=duration=4 -i " +
                       ShellQuote(chapters) +
                       " -map 0:v -map 1:a -map_metadata 2 -map_chapters 2 -c:v libx264 -g 10 -c:a aac "
                       "-metadata:s:v language=fre -metadata:s:v title='Main picture' "
                       "-metadata:s:v NUMBER_OF_FRAMES=999 -metadata:s:a language=ger -metadata:s:a title=Commentary");
}

std::string ChapteredMp4() {
  return MakeMedia("chaptered.mp4", "-i " + ShellQuote(ChapteredFilm()) + " -c copy");
}

// What ffprobe tells of the tags, the default and cover marks and the
// chapters, one line per stream, chapter and file, each line's fields
// sorted. Matroska's DURATION tag is kept to a tenth of a second: the
// stream's exact length is the business of other tests.
std::string TagsAndChapters(const std::string& file) {
  std::istringstream lines(CommandOutput(
      "ffprobe -v error -show_entries "
      "format_tags:stream_tags:stream_disposition=default,attached_pic:stream=codec_name,codec_type "
      "-show_chapters -of compact " +
      ShellQuote(file)));
  std::string out, line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '|')) {
      if (cell.rfind("tag:DURATION=", 0) == 0) cell = cell.substr(0, 23);
      fields.push_back(cell);
    }
    if (fields.size() > 1) std::sort(fields.begin() + 1, fields.end());
    for (const std::string& f : fields) out += f + "|";
    out += "\n";
  }
  return out;
}

struct MetaCase {
  const char* name;
  std::string (*input)();
  const char* output;      // file name; its extension picks the container
  const char* before_input;  // ffmpeg's options before -i
  const char* after_input;   // ffmpeg's options after -i
  std::function<void(TAVConvertOptions&)> setup;  // the same for the converter
};

void Copy(TAVConvertOptions& o) {
  o.VideoOptions().SetVideoStreamCopy(true);
  o.AudioOptions().SetAudioStreamCopy(true);
}

void Trim(TAVConvertOptions& o) {
  o.SetStartTime(1200000);
  o.SetRecordingTime(1500000);
}

class MetadataTest : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MetadataTest, ReachTheOutputAsWithFfmpeg) {
  const MetaCase& k = GetParam();
  const std::string in = k.input();
  const std::string want = FfmpegConvert(std::string(k.before_input) + " -i " + ShellQuote(in) + " " + k.after_input,
                                         OutPath(std::string("tool_") + k.output));
  const std::string expected = TagsAndChapters(want);
  ASSERT_NE(expected, "") << "FFmpeg's command made nothing";

  const std::string out = OutPath(k.output);
  ConvertRecord rec = RunConvert({in}, out, [&k](TAVConverter& c) {
    if (k.setup) k.setup(c.ConvertOptions());
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(TagsAndChapters(out), expected);
}

const MetaCase kCases[] = {
    {"Mp3Encoded", TaggedSong, "tags_enc.mp3", "", "", {}},
    {"Mp3Copied", TaggedSong, "tags_copy.mp3", "", "-c copy", Copy},
    {"Mp3ToOgg", TaggedSong, "tags.ogg", "", "", {}},
    {"Mp3ToM4a", TaggedSong, "tags.m4a", "", "", {}},
    {"MetaDataLinesOverride", TaggedSong, "tags_override.mp3", "", "-metadata title=Renamed -metadata genre=Rock",
     [](TAVConvertOptions& o) {
       o.MetaData().Add("title=Renamed");
       o.MetaData().Add("genre=Rock");
     }},
    {"BitExactOutputNamesNoVersions", TaggedSong, "tags_bitexact.mkv", "", "-fflags +bitexact -flags +bitexact",
     [](TAVConvertOptions& o) {
       o.SetAdvancedOption("fflags", "+bitexact");
       o.SetAdvancedOption("flags", "+bitexact");
     }},
    {"MkvEncoded", ChapteredFilm, "film_enc.mkv", "", "", {}},
    {"MkvCopied", ChapteredFilm, "film_copy.mkv", "", "-c copy", Copy},
    {"MkvTrimmedCopy", ChapteredFilm, "film_trim_copy.mkv", "-ss 1.2", "-t 1.5 -c copy",
     [](TAVConvertOptions& o) {
       Copy(o);
       Trim(o);
     }},
    {"MkvTrimmedToMp4", ChapteredFilm, "film_trim.mp4", "-ss 1.2", "-t 1.5", Trim},
    {"MkvToAvi", ChapteredFilm, "film.avi", "", "", {}},
    {"Mp4ToMkv", ChapteredMp4, "film_from_mp4.mkv", "", "", {}},
    {"Mp4CopiedToMov", ChapteredMp4, "film_copy.mov", "", "-c copy", Copy},
    {"CoverToMp3", CoverSong, "cover_enc.mp3", "", "", {}},
    {"CoverCopiedToMp3", CoverSong, "cover_copy.mp3", "", "-c copy", Copy},
    {"CoverToFlac", CoverSong, "cover.flac", "", "", {}},
    {"CoverTrimmedToFlac", CoverSong, "cover_trim.flac", "-ss 0.5", "-t 1", [](TAVConvertOptions& o) {
       o.SetStartTime(500000);
       o.SetRecordingTime(1000000);
     }},
    {"CoverCopiedToMp4", CoverSong, "cover_copy.mp4", "", "-c:v copy", [](TAVConvertOptions& o) {
       o.VideoOptions().SetVideoStreamCopy(true);
     }},
    {"CoverToMkv", CoverSong, "cover.mkv", "", "", {}},
    {"CoverToOgg", CoverSong, "cover.ogg", "", "", {}},
    {"CoverToAvi", CoverSong, "cover.avi", "", "", {}},
    {"CoverToWav", CoverSong, "cover.wav", "", "", {}},
    {"CoverWithVideoDisabled", CoverSong, "cover_vn.mp3", "", "-vn",
     [](TAVConvertOptions& o) { o.VideoOptions().SetVideoDisable(true); }},
};

INSTANTIATE_TEST_SUITE_P(Outputs, MetadataTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file's tags come from the first input, the chapters from the first
// input that has any.
TEST(Metadata, TagsOfTheFirstInputChaptersOfTheFirstThatHasThem) {
  const std::string want = FfmpegConvert("-i " + ShellQuote(TaggedSong()) + " -i " + ShellQuote(ChapteredFilm()),
                                         OutPath("tool_two_inputs.mkv"));
  const std::string out = OutPath("two_inputs.mkv");
  ConvertRecord rec = RunConvert({TaggedSong(), ChapteredFilm()}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(TagsAndChapters(out), TagsAndChapters(want));
  EXPECT_EQ(ProbeEntry(out, "format_tags=title"), "My Song");
  EXPECT_EQ(ProbeEntry(out, "chapter=id", ""), "1\n2\n3");
}

// A stopped conversion claims no more than it holds: the chapters that
// start after its pictures and sound end are left out and the last one ends
// with them, in the containers that write their chapters with the header as
// in those that write them at the end. (FFmpeg's own command keeps them all.)
TEST(Metadata, StoppedConversionsChaptersEndWithItsMedia) {
  for (const char* name : {"stopped_chapters.mkv", "stopped_chapters.mp4", "stopped_chapters.mov"}) {
    SCOPED_TRACE(name);
    const std::string out = OutPath(name);
    ConvertRecord rec = RunConvert({ChapteredFilm()}, out, [](TAVConverter& c) {
      // Stopped when the picture at 1.2 s leaves the filters: in the middle chapter.
      c.ConvertOptions().FilterOptions().SetVideoFilters("showinfo");
      c.SetLogLevel(llInfo);
      c.OnLog = [&c](void*, int, const std::string& text) {
        const size_t at = text.find("pts_time:");
        if (at != std::string::npos && std::stod(text.substr(at + 9)) >= 1.2) c.Stop();
      };
    });
    ASSERT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
    const double end = std::stod(ProbeEntry(out, "format=duration"));
    ASSERT_GT(end, 1.0);
    ASSERT_LT(end, 2.5) << "stopped too late to tell";
    std::istringstream lines(ProbeEntry(out, "chapter=start_time,end_time:chapter_tags=title"));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 6u) << ProbeEntry(out, "chapter=start_time,end_time:chapter_tags=title");
    EXPECT_EQ(got[0], "0.000000");
    EXPECT_EQ(got[1], "1.000000");
    EXPECT_EQ(got[2], "Opening");
    EXPECT_EQ(got[3], "1.000000");
    EXPECT_NEAR(std::stod(got[4]), end, 0.05);
    EXPECT_EQ(got[5], "Middle");
  }
}

// Where FFmpeg's command gives up on an encoded cover (the QuickTime family
// takes covers only as pictures), the cover is written as a JPEG picture
// where the container stores covers and left out where it stores none; the
// audio file never gets a video track.
TEST(CoverPicture, QuickTimeFamilyKeepsItAsAPictureOrLeavesItOut) {
  struct Want {
    const char* output;
    int pictures;
  };
  for (const Want& w : {Want{"cover.m4a", 1}, Want{"cover.mp4", 1}, Want{"cover.mov", 0}}) {
    const std::string out = OutPath(w.output);
    EXPECT_EQ(ToolConvert(CoverSong(), "", std::string("tool_") + w.output), "") << "FFmpeg's command now succeeds";
    ConvertRecord rec = RunConvert({CoverSong()}, out);
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << w.output << rec.error;
    EXPECT_EQ(ProbeStreamCount(out, "a"), 1) << w.output;
    EXPECT_EQ(ProbeStreamCount(out, "v"), w.pictures) << w.output;
    EXPECT_EQ(ProbeEntry(out, "format_tags=title"), "My Song") << w.output;
    if (w.pictures == 0) continue;
    EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), "mjpeg") << w.output;
    EXPECT_EQ(ProbeEntry(out, "stream_disposition=attached_pic", "v:0"), "1") << w.output;
    EXPECT_EQ(PacketCount(out, "v:0"), 1) << w.output;
    // The picture itself, not a blur of it.
    const RGBFrame got = ReadFrame(out, 0);
    const RGBFrame src = ReadFrame(CoverSong(), 0);
    ASSERT_EQ(got.bytes.size(), src.bytes.size()) << w.output;
    for (int x = 8; x < src.width; x += 16)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.At(x, 24)[c], src.At(x, 24)[c], 24) << w.output << " x=" << x;
  }
}

// A video encoder named for the output (as video presets do) does not make
// the cover a one-frame video track either.
TEST(CoverPicture, NamedVideoEncoderStillWritesACover) {
  const std::string out = OutPath("cover_x264.m4a");
  ConvertRecord rec = RunConvert({CoverSong()}, out, [](TAVConverter& c) {
    c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName("libx264");
    c.ConvertOptions().VideoOptions().SetFramePixFormat(0);  // yuv420p, as the H.264 presets ask
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), "mjpeg");
  EXPECT_EQ(ProbeEntry(out, "stream_disposition=attached_pic", "v:0"), "1");
}

}  // namespace
