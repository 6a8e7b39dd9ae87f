/*
 * Checks the built-in preset list: its size, the order of its categories, how many presets carry
 * each setting value, chosen rows field by field, applying a preset by its number, and the error
 * messages of the tab-separated preset table loader. The helpers read presets through Builtins()
 * and downcast them. Count tallies one text key per preset, and Row flattens a preset into
 * pipe-separated fields so that a whole row compares as one string. Every preset must be a
 * TAVCustomAudioProfile, and all but the audio-only ones are also TAVCustomVideoProfile.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "engine/AVConverter.h"
#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "presets/BuiltinPresets.h"
#include "presets/IniFile.h"

#include "tests/presets/preset_support.h"

namespace {

// A reference dynamic_cast throws std::bad_cast instead of giving null, so a preset of another
// class fails the test at once.
const TAVCustomAudioProfile& Audio(int i) {
  return dynamic_cast<const TAVCustomAudioProfile&>(*Builtins().Profiles(i));
}

// How many presets give each value of a setting.
std::map<std::string, int> Count(const std::function<std::string(const TAVCustomAudioProfile&)>& f,
                                 bool videoOnly = false) {
  // The map is keyed by the text f returns. With videoOnly, audio-only presets are skipped, so f
  // can call AsVideo without throwing.
  std::map<std::string, int> counts;
  for (int i = 0; i < Builtins().ProfileCount(); ++i) {
    if (videoOnly && !dynamic_cast<const TAVCustomVideoProfile*>(&Audio(i))) continue;
    ++counts[f(Audio(i))];
  }
  return counts;
}

// Throws std::bad_cast for an audio-only preset, which is why every tally that uses it passes
// videoOnly.
const TAVCustomVideoProfile& AsVideo(const TAVCustomAudioProfile& p) {
  return dynamic_cast<const TAVCustomVideoProfile&>(p);
}

// One row written out: extension, container, audio, size, video.
std::string Row(int i) {
  // The channel ordinal is printed plus one, so mono1 (0) shows as ch1 and stereo2 (1) as ch2. A
  // preset without a container prints the empty F_NONE name, giving "||" as in ".mpeg||AC3". The
  // audio bit rate is cut to an int.
  const TAVCustomAudioProfile& a = Audio(i);
  std::string s = a.Category() + "|" + a.GetExtension() + "|" +
                  AVFormatNames[static_cast<size_t>(a.Format())] + "|" + a.AudioEncoderName() +
                  " " + std::to_string(a.SampleRate()) + " ch" +
                  std::to_string(static_cast<int>(a.AudioChannels()) + 1) + " " +
                  std::to_string(static_cast<int>(a.AudioBitrate()));
  // Only video presets get the fifth field, so audio-only rows such as preset 13 have four fields.
  if (auto* v = dynamic_cast<const TAVCustomVideoProfile*>(&a))
    s += "|" + v->VideoEncoderName() + " " + std::to_string(v->FrameWidth()) + "x" +
         std::to_string(v->FrameHeight()) + " " + std::to_string(v->VideoBitrate());
  return s;
}

}  // namespace

TEST(BuiltinPresets, OrderAndCategories) {
  const TAVProfileList& list = Builtins();
  // The exact count pins the table: any added or dropped row fails here first.
  ASSERT_EQ(list.ProfileCount(), 182);
  EXPECT_EQ(list.Categories().CommaText(),
            "General,Audio,\"to 3GP\",\"to Android\",\"to Apple\",\"to AVI\",\"to BlackBerry\","
            "\"to FLV\",\"to HTML5\",\"to MKV\",\"to MP4\",\"to MPEG\",\"to Nokia\","
            "\"to Samsung\",\"to Sony\",\"to SWF\",\"to WMV\",\"to Xbox\"");
  // Categories form contiguous blocks in the order of the category list.
  int block = 0;
  // block advances at most once per preset, and only when the category differs from the current
  // one. A category that comes back later or skips ahead puts block out of step, which fails the
  // next EXPECT or the bound of 18 categories.
  for (int i = 0; i < list.ProfileCount(); ++i) {
    TAVProfile* p = list.Profiles(i);
    // Each preset's Index() must equal its position in the list.
    EXPECT_EQ(p->Index(), i);
    if (p->Category() != list.Categories()[block]) ++block;
    ASSERT_LT(block, 18);
    EXPECT_EQ(p->Category(), list.Categories()[block]) << i;
    bool audioOnly = !dynamic_cast<TAVCustomVideoProfile*>(p);
    // The audio-only presets are exactly indices 10 to 25, which is 16 presets; 182 - 16 = 166
    // video presets, the total the video tallies below must reach.
    EXPECT_EQ(audioOnly, i >= 10 && i <= 25) << i;
    EXPECT_TRUE(dynamic_cast<TAVCustomAudioProfile*>(p)) << i;
  }
  EXPECT_EQ(list.Profiles(0)->Description(), "[General - Video] DVD_Video_NTSC");
  EXPECT_EQ(list.Profiles(7)->Description(), "[General - Video] General_MP4");
  EXPECT_EQ(list.Profiles(181)->Description(), "[to Xbox] - HD 1080p - WMV - WMA - 1920x1080");
}

// Each audio tally must sum to 182 and each video tally to 166, for example 111+33+11+7+7+7+5+1 =
// 182 for containers. The key "" is the empty name of F_NONE.
TEST(BuiltinPresets, ColumnCounts) {
  using M = std::map<std::string, int>;
  auto format = [](const TAVCustomAudioProfile& p) {
    return std::string(AVFormatNames[static_cast<size_t>(p.Format())]);
  };
  EXPECT_EQ(Count(format), (M{{"mp4", 111}, {"", 33}, {"flv", 11}, {"avi", 7}, {"matroska", 7},
                              {"webm", 7}, {"3gp", 5}, {"mov", 1}}));
  // WebM takes only VP8 with Vorbis here: presets 8 and 80-85 carry them, and
  // 165 carries H.264 (h263 refuses its size); the other counts are unchanged.
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) { return p.AudioEncoderName(); }),
            (M{{"AAC", 132}, {"MP3", 18}, {"WMAV2", 12}, {"VORBIS", 10}, {"MP2", 5},
               {"PCM_S16LE", 3}, {"AC3", 2}}));
  // SampleRate is printed as an integer, so 44100 keys as "44100": 130+46+4+2 = 182.
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) { return std::to_string(p.SampleRate()); }),
            (M{{"44100", 130}, {"48000", 46}, {"22050", 4}, {"8000", 2}}));
  // The key is the channel ordinal: "1" for stereo2 in 178 presets and "0" for mono1 in 4.
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) { return std::to_string(static_cast<int>(p.AudioChannels())); }),
            (M{{"1", 178}, {"0", 4}}));
  // FloatToStr prints whole bit rates without decimals, so 128.0 keys as "128".
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) { return FloatToStr(p.AudioBitrate()); }),
            (M{{"128", 152}, {"320", 19}, {"256", 5}, {"12", 3}, {"64", 2}, {"96", 1}}));
  // The encoder names add up to the 166 video presets: 67+72+10+9+7+1.
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) { return AsVideo(p).VideoEncoderName(); }, true),
            (M{{"H264", 67}, {"MPEG4", 72}, {"FLV", 10}, {"WMV2", 9}, {"VP8", 7}, {"XVID", 1}}));
  // Keys "1" when both sides are zero, which keeps the source size: 9 of the 166 video presets.
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) { return std::to_string(AsVideo(p).FrameWidth() == 0 &&
                                                      AsVideo(p).FrameHeight() == 0); },
                  true),
            (M{{"1", 9}, {"0", 157}}));
  // Shared by every video preset.
  EXPECT_EQ(Count([](const TAVCustomAudioProfile& p) {
              const auto& v = AsVideo(p);
              // The frame rate, pass, aspect ratio and extra option count are packed into one key,
              // so a single "0 0 0 0" entry of 166 shows that all four are zero in every video
              // preset.
              return Format("%d %d %d %d", static_cast<int>(v.FrameRate()), v.Pass(),
                            static_cast<int>(v.FrameAspectRatio()), p.Options().Count());
            },
                  true),
            (M{{"0 0 0 0", 166}}));
}

// Covers the first and last presets, both audio-only and video rows, and several categories and
// containers.
TEST(BuiltinPresets, RowsFieldByField) {
  struct Case {
    int index;
    const char* description;
    const char* row;
  };
  for (Case c : {
           Case{0, "[General - Video] DVD_Video_NTSC",
                "General|.mpeg||AC3 44100 ch2 128|MPEG4 720x480 8000"},
           Case{8, "[General - Video] General_WEBM",
                "General|.webm|webm|VORBIS 44100 ch2 128|VP8 0x0 2000"},
           Case{13, "[to Audio - MP3] - 96Kbps - 22kHz - Mono", "Audio|.mp3||MP3 22050 ch1 96"},
           Case{26, "[to 3GP] - 128x96 - H.264 - AAC -128x96",
                "to 3GP|.3gp|3gp|AAC 8000 ch1 12|H264 128x96 12000"},
           Case{51, "[to Apple] - iPod Touch 1-3G - H.264 - AAC - 480x320",
                "to Apple|.wmv||AAC 48000 ch2 128|H264 480x320 1800"},
           Case{56, "[to AVI] - Mobile Quality - XVID - MP3 - 320x240",
                "to AVI|.avi|avi|MP3 48000 ch2 320|XVID 320x240 1300"},
           Case{83, "[to HTML5] - HD 480p - H.264 - Ogg - 854x480",
                "to HTML5|.webm|webm|VORBIS 44100 ch2 128|VP8 854x480 2000"},
           Case{91, "[to MP4] - DVD Quality - H.264 - AAC - 720x570",
                "to MP4|.mkv|matroska|AAC 44100 ch2 128|H264 720x576 2100"},
           Case{96, "[to MPEG] - DVD Quality - MPEG2 - MP2 - 720x576",
                "to MPEG|.mpeg||MP2 48000 ch2 128|MPEG4 720x576 5000"},
           Case{157, "[to Samsung] - Ominia II, Jet I8000,S8000 H.264 - AAC - 720x480",
                "to Samsung|.mp4|mp4|AAC 44100 ch2 128|H264 720x480 1800"},
           Case{165, "[to Sony] - PC Vita - H.264 - AAC - 960x544",
                "to Sony|.mp4|mp4|AAC 44100 ch2 128|H264 960x544 1536"},
           Case{173, "[to SWF] - HD 1080p - FLV - MP3 - 1920x1080",
                "to SWF|.flv|flv|MP3 44100 ch2 320|FLV 1920x1080 4600"},
           Case{181, "[to Xbox] - HD 1080p - WMV - WMA - 1920x1080",
                "to Xbox|.wmv||WMAV2 44100 ch2 128|WMV2 1920x1080 4900"},
       }) {
    // Each failure message carries the index, so a failing case can be told apart inside the loop.
    EXPECT_EQ(Audio(c.index).Description(), c.description) << c.index;
    EXPECT_EQ(Row(c.index), c.row) << c.index;
  }
}

TEST(BuiltinPresets, ApplyingByNumber) {
  TAVConverter c;
  // Preset 9 has no container, so OutputFormat stays empty. ThreadCount is 1 because wmv2 is
  // marked as a one-thread encoder.
  EXPECT_TRUE(ApplyBuiltinPreset(c, 9));
  const TAVConvertOptions& o = c.ConvertOptions();
  EXPECT_EQ(o.VideoOptions().VideoCodecName(), "wmv2");
  EXPECT_EQ(o.AudioOptions().AudioCodecName(), "wmav2");
  EXPECT_EQ(o.OutputFormat(), "");
  EXPECT_EQ(o.ThreadCount(), 1);

  TAVConverter d;
  // A width set before applying preset 7 survives, which shows that the preset's zero width leaves
  // the earlier value in place.
  d.ConvertOptions().VideoOptions().SetFrameWidth(100);
  ApplyBuiltinPreset(d, 7);
  const TAVConvertOptions& p = d.ConvertOptions();
  EXPECT_EQ(p.VideoOptions().VideoCodecName(), "libx264");
  EXPECT_EQ(p.OutputFormat(), "mp4");
  EXPECT_EQ(p.VideoOptions().FrameWidth(), 100);
  EXPECT_EQ(p.VideoOptions().Pass(), 0);
  // The output option lines come from the x264 settings that an H.264 preset writes.
  EXPECT_EQ(p.OutputOptions().CommaText(), "preset=faster,mbd=rd,level=41");

  // 182 is one past the last preset and -1 is before the first; both throw EAVError instead of
  // reading out of range.
  EXPECT_THROW(ApplyBuiltinPreset(c, 182), EAVError);
  EXPECT_THROW(ApplyBuiltinPreset(c, -1), EAVError);
}

TEST(BuiltinPresets, MalformedTableRowsAreNamed) {
  const std::string header =
      "Name\tClass\tCategory\tDescription\tExtension\tFormat\tAudioEncoder\tSampleRate\t"
      "AudioChannels\tAudioBitrate\n";
  struct Case {
    const char* row;
    const char* message;
  };
  for (Case c : {Case{"a\tTAVCustomAudioProfile\tX\td\t.mp3\tF_NONE\tMP3\t44100\tstereo2",
                      "Preset table line 3 has the wrong number of columns"},
                 Case{"a\tTAVVcdProfile\tX\td\t.mp3\tF_NONE\tMP3\t44100\tstereo2\t128",
                      "Preset table line 3 has a class that is not a custom preset"},
                 Case{"a\tTAVCustomAudioProfile\tX\td\t.mp3\tF_OGG\tMP3\t44100\tstereo2\t128",
                      "Preset table line 3 has an unknown Format \"F_OGG\""},
                 Case{"a\tTAVCustomAudioProfile\tX\td\t.mp3\tF_NONE\tMP3\t44.1\tstereo2\t128",
                      "Preset table line 3 has no integer in SampleRate"},
                 Case{"a\tTAVCustomVideoProfile\tX\td\t.mp3\tF_NONE\tMP3\t44100\tstereo2\t128",
                      "Preset table line 3 lacks the column FrameWidth"}}) {
    TAVProfileList list;
    try {
      // Every case that loads without throwing reaches ADD_FAILURE and fails with its row.
      LoadProfileTable(list, "# comment\n" + header + c.row + "\n");
      ADD_FAILURE() << c.row;
    } catch (const EAVError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  TAVProfileList list;
  // A trailing blank line adds no preset, so exactly one preset loads.
  LoadProfileTable(list, header + "a\tTAVCustomAudioProfile\tX\td\t.mp3\tF_NONE\tMP3\t44100\t"
                                  "stereo2\t128\n\n");
  EXPECT_EQ(list.ProfileCount(), 1);
}
