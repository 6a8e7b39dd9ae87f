/*
 * Checks how presets save to and load from an INI file, with each key named as the setting plus
 * the number passed to SaveToFile or LoadFromFile. MakeVideoPreset builds a video preset whose
 * every field differs from a fresh one, and ExpectSameSettings compares the fields the file holds,
 * so tests can round-trip through a TIniFile in memory or on disk. Other tests pin the exact saved
 * text, the comma-text form of Options, the number readers and the INI reader's tolerance. The
 * last test shows that a value a preset file accepts can still fail the conversion.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "presets/AVTargetProfile.h"
#include "presets/IniFile.h"
#include "tests/presets/preset_support.h"
#include "tests/support/fixtures.h"

namespace {

// The caller owns the returned preset. The description holds brackets, '=', commas and quotes, so
// a saved value must keep them all. Pass and aspect ratio are set so the round-trip test can show
// they are not saved.
TAVCustomVideoProfile* MakeVideoPreset() {
  auto* p = new TAVCustomVideoProfile;
  p->SetDescription("[to Test] - a preset = with, odd \"text\"");
  p->SetExtension(".mkv");
  p->SetCategory("to Test");
  p->SetSampleRate(22050);
  p->SetAudioEncoder(TCustomAudioEncoder::VORBIS);
  p->SetAudioChannels(TCustomAudioChannels::stereo2);
  p->SetAudioBitrate(96.5);
  p->SetFormat(TCustomAVFormat::F_MKV);
  p->SetOptions({"crf=23", "x264opts=a b", "quote=\"q\""});
  p->SetFrameWidth(640);
  p->SetFrameHeight(360);
  p->SetVideoEncoder(TCustomVideoEncoder::HEVC);
  p->SetFrameRate(TCustomFrameRate::r2997);
  p->SetVideoBitrate(1800);
  p->SetPass(2);
  p->SetFrameAspectRatio(TAVAspectRatio::AR4_3);
  return p;
}

// Only the settings SaveToFile writes are compared; Pass and aspect ratio are left out, so two
// presets read from the same keys should pass.
void ExpectSameSettings(const TAVCustomVideoProfile& a, const TAVCustomVideoProfile& b) {
  EXPECT_EQ(a.Description(), b.Description());
  EXPECT_EQ(a.GetExtension(), b.GetExtension());
  EXPECT_EQ(a.Category(), b.Category());
  EXPECT_EQ(a.SampleRate(), b.SampleRate());
  EXPECT_EQ(a.AudioEncoder(), b.AudioEncoder());
  EXPECT_EQ(a.AudioChannels(), b.AudioChannels());
  EXPECT_EQ(a.AudioBitrate(), b.AudioBitrate());
  EXPECT_EQ(a.Format(), b.Format());
  EXPECT_EQ(a.Options(), b.Options());
  EXPECT_EQ(a.FrameWidth(), b.FrameWidth());
  EXPECT_EQ(a.FrameHeight(), b.FrameHeight());
  EXPECT_EQ(a.VideoEncoder(), b.VideoEncoder());
  EXPECT_EQ(a.FrameRate(), b.FrameRate());
  EXPECT_EQ(a.VideoBitrate(), b.VideoBitrate());
}

}  // namespace

TEST(PresetFile, SavedKeysAndValues) {
  std::unique_ptr<TAVCustomVideoProfile> p(MakeVideoPreset());
  TIniFile ini;
  p->SaveToFile(ini, 2);
  // Each key ends in the number given, here 2, and enumerations are saved as integers. Options is
  // comma text: an item holding a space is quoted, and quotes inside an item are doubled, so
  // quote="q" becomes "quote=""q""".
  EXPECT_EQ(ini.Text(),
            "[Profile]\n"
            "Description2=[to Test] - a preset = with, odd \"text\"\n"
            "Extension2=.mkv\n"
            "Category2=to Test\n"
            "IsVideo2=1\n"
            "SampleRate2=22050\n"
            "AudioEncoder2=8\n"
            "AudioChannels2=1\n"
            "AudioBitrate2=96.5\n"
            "Format2=17\n"
            "Options2=crf=23,\"x264opts=a b\",\"quote=\"\"q\"\"\"\n"
            "FrameWidth2=640\n"
            "FrameHeight2=360\n"
            "VideoEncoder2=10\n"
            "FrameRate2=6\n"
            "VideoBitrate2=1800\n");

  TAVCustomAudioProfile audio;
  audio.SetAudioBitrate(128);
  TIniFile ini2;
  // A negative number still becomes the suffix, giving keys such as "IsVideo-1". An audio preset
  // writes IsVideo as 0 and an empty Options key, but no video keys.
  audio.SaveToFile(ini2, -1);
  EXPECT_EQ(ini2.ReadString("Profile", "IsVideo-1", "?"), "0");
  EXPECT_EQ(ini2.ReadString("Profile", "AudioBitrate-1", "?"), "128");
  EXPECT_EQ(ini2.ReadString("Profile", "Options-1", "?"), "");
  EXPECT_FALSE(ini2.ValueExists("Profile", "FrameWidth-1"));
}

TEST(PresetFile, TwoPresetsShareOneFileOnDisk) {
  std::string path = TestTempDir() + "/two_presets.ini";
  std::unique_ptr<TAVCustomVideoProfile> video(MakeVideoPreset());
  TAVCustomAudioProfile audio;
  audio.SetDescription("audio only");
  audio.SetExtension(".mp3");
  audio.SetAudioEncoder(TCustomAudioEncoder::MP3);
  audio.SetAudioBitrate(320);
  {
    // UpdateFile writes to disk before this TIniFile goes out of scope. The second TIniFile below
    // reads the file afresh, so both presets must survive in one file under suffixes 0 and 1.
    TIniFile ini(path);
    video->SaveToFile(ini, 0);
    audio.SaveToFile(ini, 1);
    ini.UpdateFile();
  }
  TIniFile ini(path);
  TAVCustomVideoProfile video2;
  video2.LoadFromFile(ini, 0);
  ExpectSameSettings(*video, video2);
  // Pass and the aspect ratio are not in the file.
  EXPECT_EQ(video2.Pass(), 0);
  EXPECT_EQ(video2.FrameAspectRatio(), TAVAspectRatio::AR_NONE);

  TAVCustomAudioProfile audio2;
  audio2.LoadFromFile(ini, 1);
  EXPECT_EQ(audio2.Description(), "audio only");
  EXPECT_EQ(audio2.AudioEncoder(), TCustomAudioEncoder::MP3);
  EXPECT_EQ(audio2.AudioBitrate(), 320);

  // A custom audio preset reads no video keys.
  TAVCustomAudioProfile asAudio;
  // Reading suffix 0, which the video preset wrote, still loads the shared audio keys such as
  // SampleRate.
  asAudio.LoadFromFile(ini, 0);
  EXPECT_EQ(asAudio.SampleRate(), 22050);
}

TEST(PresetFile, SavingWithOneNumberAndLoadingAnotherChangesNothing) {
  std::unique_ptr<TAVCustomVideoProfile> p(MakeVideoPreset());
  TIniFile ini;
  TAVCustomVideoProfile empty;
  empty.SaveToFile(ini, 0);
  // Only suffix 0 exists, so no key for 1 is found and every setting keeps its value.
  p->LoadFromFile(ini, 1);
  std::unique_ptr<TAVCustomVideoProfile> fresh(MakeVideoPreset());
  ExpectSameSettings(*p, *fresh);
}

TEST(PresetFile, OptionsCommaText) {
  struct Case {
    const char* value;
    std::vector<std::string> lines;
  };
  // Spaces outside quotes separate items like commas, so "a,b c" gives three items. A trailing
  // comma adds an empty item, a quoted empty string gives one empty item, and an empty value gives
  // none.
  for (const Case& c : {Case{"a,b c", {"a", "b", "c"}}, Case{"a,b,", {"a", "b", ""}},
                        Case{"\"x=a b\",y=1", {"x=a b", "y=1"}}, Case{"\"\"", {""}},
                        Case{"", {}}}) {
    TIniFile ini;
    ini.WriteString("Profile", "Options0", c.value);
    TAVCustomAudioProfile p;
    // The old option shows that loading replaces the list instead of appending to it.
    p.SetOptions({"old=1"});
    p.LoadFromFile(ini, 0);
    EXPECT_EQ(p.Options().Lines(), c.lines) << c.value;
  }
}

TEST(PresetFile, UnreadableValuesLeaveTheSettings) {
  TIniFile ini;
  // The number readers accept leading spaces and hex, so "  $140" reads as 320 and "0x0F0" as 240.
  // The other bitrate and rate values are rejected.
  ini.SetText(
      "[Profile]\n"
      "AudioBitrate0=fast\n"
      "SampleRate0=44k\n"
      "FrameWidth0=  $140\n"
      "FrameHeight0=0x0F0\n"
      "VideoEncoder0=99\n"
      "VideoBitrate0=\n");
  TAVCustomVideoProfile p;
  p.SetAudioBitrate(64);
  p.SetSampleRate(8000);
  p.SetVideoBitrate(700);
  // A rejected value leaves that setting as it was; the empty VideoBitrate0 keeps 700.
  p.LoadFromFile(ini, 0);
  EXPECT_EQ(p.AudioBitrate(), 64);
  EXPECT_EQ(p.SampleRate(), 8000);
  EXPECT_EQ(p.VideoBitrate(), 700);
  EXPECT_EQ(p.FrameWidth(), 320);
  EXPECT_EQ(p.FrameHeight(), 240);
  // Any integer is taken for an enumeration; applying refuses it later.
  EXPECT_EQ(static_cast<int>(p.VideoEncoder()), 99);
}

TEST(PresetFile, NumberReaders) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // TryStrToInt takes a sign, leading spaces, and hex after '$', 'x' or '0x'. It is limited to 32
  // bits, so 2147483648 fails while $FFFFFFFF wraps to -1. A trailing space, a decimal point, an
  // empty string, a lone sign or a bare prefix all fail.
  for (Case c : {Case{"12", true, 12}, Case{" -7", true, -7}, Case{"+3", true, 3},
                 Case{"$ff", true, 255}, Case{"x10", true, 16}, Case{"0X1a", true, 26},
                 Case{"-$10", true, -16}, Case{"2147483647", true, 2147483647},
                 Case{"-2147483648", true, -2147483647 - 1}, Case{"2147483648", false, 0},
                 Case{"$FFFFFFFF", true, -1}, Case{"12 ", false, 0}, Case{"1.5", false, 0},
                 Case{"", false, 0}, Case{"-", false, 0}, Case{"0x", false, 0}}) {
    int v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  for (double d : {128.0, 96.5, 0.1, -3.25, 1e20, 12345.678901234}) {
    double back = 0;
    // FloatToStr must write text that TryStrToFloat reads back to the same double, including 1e20
    // and a value with many digits.
    ASSERT_TRUE(TryStrToFloat(FloatToStr(d), back)) << FloatToStr(d);
    EXPECT_DOUBLE_EQ(back, d);
  }
  EXPECT_EQ(FloatToStr(128), "128");
  double v = 0;
  // Only plain decimal text is read: nan, inf, a decimal comma and hex are all rejected.
  for (const char* bad : {"nan", "inf", "1,5", "0x10", "abc", ""})
    EXPECT_FALSE(TryStrToFloat(bad, v)) << bad;
}

TEST(PresetFile, IniReadsOrdinaryFiles) {
  TIniFile ini;
  // The reader skips ';' comments, takes CRLF line ends, trims spaces around section names, keys
  // and values, and matches names without regard to case.
  ini.SetText(
      "; a comment\r\n"
      "[Other]\r\n"
      "Description0=not this one\r\n"
      "[ profile ]\r\n"
      "  description0 = spaced out  \r\n"
      "Category0=x\r\n");
  TAVCustomAudioProfile p;
  p.LoadFromFile(ini, 0);
  EXPECT_EQ(p.Description(), "spaced out");
  EXPECT_EQ(p.Category(), "x");
  // Writing replaces a key in place, whatever its case.
  ini.WriteString("Profile", "CATEGORY0", "y");
  EXPECT_EQ(ini.ReadString("Profile", "Category0", ""), "y");
  // Text drops the comment, writes LF lines with a blank line between sections, and keeps the
  // section and key names as first written.
  EXPECT_EQ(ini.Text(),
            "[Other]\nDescription0=not this one\n\n"
            "[profile]\ndescription0=spaced out\nCategory0=y\n");

  // UpdateFile throws EAVError when the folder of the path does not exist.
  TIniFile unwritable(TestTempDir() + "/no/such/folder/x.ini");
  EXPECT_THROW(unwritable.UpdateFile(), EAVError);
}

TEST(PresetFile, TargetPresetsSaveOnlyTheBaseKeys) {
  TAVDvdProfile dvd;
  dvd.SetTarget(TAVTarget::ntsc);
  TIniFile ini;
  dvd.SaveToFile(ini, 5);
  // A target preset saves only Description, Extension and Category. The DVD class supplies the
  // first two and leaves Category empty.
  EXPECT_EQ(ini.Text(), "[Profile]\nDescription5=DVD\nExtension5=.vob\nCategory5=\n");
}

// A preset file can hold any number: one with a sample rate no encoder takes
// fails the conversion with FFmpeg's reason and leaves no file, and the same
// converter converts again once a sound preset is applied.
TEST(PresetFile, AnImpossibleRateFailsTheConversionCleanly) {
  TIniFile ini;
  ini.SetText(
      "[Profile]\n"
      "Description0=broken\n"
      "Extension0=.mp3\n"
      "IsVideo0=0\n"
      "SampleRate0=-1\n"
      "AudioEncoder0=4\n"
      "AudioChannels0=1\n"
      "AudioBitrate0=128\n");
  TAVCustomAudioProfile broken;
  broken.LoadFromFile(ini, 0);
  // LoadFromFile keeps -1, since it is a readable integer; nothing checks the range until FFmpeg
  // sees it.
  ASSERT_EQ(broken.SampleRate(), -1);
  const std::string input = MakeMedia("broken_source.mp4", "-f lavfi -i sine=d=1 -c:a aac");
  const std::string out = TestTempDir() + "/broken.mp3";
  TAVConverter c;
  broken.ApplyProfile(c);
  // RunConversion joins the converter's message and FFmpeg's last line with ':'.
  EXPECT_EQ(RunConversion(c, input, out), "the conversion failed: Error opening filters:Error parsing sample rate: -1.\n");
  EXPECT_FALSE(std::filesystem::exists(out));

  TAVCustomAudioProfile sound;
  sound.LoadFromFile(ini, 0);
  sound.SetSampleRate(44100);
  sound.ApplyProfile(c);
  // RunConversion adds to these lists, so without clearing them the second run would have two
  // inputs and two outputs.
  c.InputFiles().Clear();
  c.OutputFiles().Clear();
  EXPECT_EQ(RunConversion(c, input, out), "");
  EXPECT_EQ(ProbeEntry(out, "stream=sample_rate", "a:0"), "44100");
}
