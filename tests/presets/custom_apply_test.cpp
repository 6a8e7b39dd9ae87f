/*
 * Tests how custom audio, custom video and x264 presets write their settings into a TAVConverter's
 * options through ApplyProfile, and checks the lookup tables that map enum ordinals to codec,
 * format, rate, size and preset names. Snapshot flattens every option a preset can touch into one
 * string, so a test compares the whole state at once, and FillAudioPreset gives a standard MP3
 * preset. The tests show which options are overwritten and which are kept, how kbit/s values turn
 * into bit/s, and that a bad ordinal stops ApplyProfile partway, leaving the options that were
 * already written.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/AVConverter.h"
#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "tests/support/fixtures.h"

namespace {

// Every option a preset may write, as one comparable text.
std::string Snapshot(const TAVConverter& c) {
  // The aspect ratio is printed with %.7g, so a 4/3 float reads 1.333333; the option lines are
  // printed comma-joined through CommaText.
  const TAVConvertOptions& o = c.ConvertOptions();
  const TAudioOptions& a = o.AudioOptions();
  const TVideoOptions& v = o.VideoOptions();
  return Format(
      "acodec=%s ab=%d ar=%d ac=%d acopy=%d | vcodec=%s vn=%d %dx%d b=%d aspect=%.7g pass=%d "
      "rate=%d/%d pix=%d | sn=%d | f=%s threads=%d preload=%.3g | opts=%s",
      a.AudioCodecName().c_str(), a.Bitrate(), a.AudioSampleRate(), a.AudioChannels(),
      a.AudioStreamCopy(), v.VideoCodecName().c_str(), v.VideoDisable(), v.FrameWidth(),
      v.FrameHeight(), v.Bitrate(), static_cast<double>(v.FrameAspectRatio()), v.Pass(),
      v.FrameRate().num(), v.FrameRate().den(), v.FramePixFormat(),
      o.SubtitleOptions().SubtitleDisable(), o.OutputFormat().c_str(), o.ThreadCount(),
      static_cast<double>(o.MuxerOptions().MuxPreload()), o.OutputOptions().CommaText().c_str());
}

// The option "b=x=y" checks that a value which itself contains '=' stays one intact line.
void FillAudioPreset(TAVCustomAudioProfile& p) {
  p.SetAudioEncoder(TCustomAudioEncoder::MP3);
  p.SetFormat(TCustomAVFormat::F_NONE);
  p.SetSampleRate(44100);
  p.SetAudioChannels(TCustomAudioChannels::stereo2);
  p.SetAudioBitrate(128);
  p.SetOptions({"compression_level=5", "b=x=y"});
}

}  // namespace

// The entries of a table joined by blanks.
template <class Table, class Entry>
std::string Joined(const Table& table, Entry entry) {
  // A blank goes only between entries, so an empty table gives "".
  std::string s;
  for (const auto& e : table) {
    if (!s.empty()) s += ' ';
    s += entry(e);
  }
  return s;
}

TEST(CustomPresets, Tables) {
  auto text = [](const char* e) { return std::string(e); };
  // These tables run in parallel by ordinal, so ordinal 1 is libx264, H264 and a multi-threaded
  // encoder.
  EXPECT_EQ(Joined(AVVideoCodecNames, text),
            "h263 libx264 mpeg4 wmv2 mpeg2video msmpeg4 rv20 libxvid flv libvpx libx265");
  EXPECT_EQ(Joined(AVVideoEncoderNames, text),
            "H263 H264 MPEG4 WMV2 MPEG2VIDEO MSMPEGV3 RV20 XVID FLV VP8 HEVC");
  // A "1" marks an encoder that forces ThreadCount to 1: h263, wmv2, rv20, flv and libvpx.
  EXPECT_EQ(Joined(AVVideoOneThread, [](bool b) { return std::string(b ? "1" : "0"); }),
            "1 0 0 1 0 0 1 0 1 1 0");
  EXPECT_EQ(Joined(AVAudioCodecNames, text),
            "aac wmav2 ac3 mp2 libmp3lame pcm_s16le real_144 libopencore_amrnb libvorbis");
  EXPECT_EQ(Joined(AVAudioEncoderNames, text),
            "AAC WMAV2 AC3 MP2 MP3 PCM_S16LE RA1 AMR_NB VORBIS");
  // Ordinal 0, F_NONE, has an empty name and is printed as "-"; 18 entries in all.
  EXPECT_EQ(Joined(AVFormatNames, [](const char* e) { return *e ? std::string(e) : "-"; }),
            "- rm mp4 asf avi 3gp 3g2 flv mov psp ipod svcd vcd vob dvd webm ac3 matroska");
  // Ordinal 0 is "Original", with rate 0/0; the other rates are exact fractions such as 30000/1001
  // for 29.97.
  EXPECT_EQ(Joined(AVFrameRateValues,
                   [](const TAVRate& r) { return Format("%d/%d", r.num, r.den); }),
            "0/0 15000/1001 20/1 24000/1001 24/1 25/1 30000/1001 30/1");
  EXPECT_EQ(Joined(AVFrameRateNames, text), "Original 14.99 20 23.97 24 25 29.97 30");
  EXPECT_EQ(Joined(AVPresetNames, text),
            "ultrafast superfast veryfast faster fast medium slow slower veryslow placebo");
  // The size 852x480 appears twice in the table.
  EXPECT_EQ(Joined(AVFrameSizes, [](const TAVSize& s) { return Format("%dx%d", s.width, s.height); }),
            "0x0 720x480 720x576 352x240 240x240 368x208 768x576 480x320 128x96 176x144 "
            "352x288 704x576 1408x1152 160x120 320x240 640x480 800x600 1024x768 1600x1200 "
            "2048x1536 1280x1024 2560x2048 5120x4096 852x480 1366x768 1600x1024 1920x1200 "
            "2560x1600 3200x2048 3840x2400 6400x4096 7680x4800 320x200 640x350 852x480 "
            "1280x720 1920x1080 1440x1080");
  EXPECT_STREQ(TableEntry(AVFormatNames, TCustomAVFormat::F_MKV), "matroska");
  // TPreset 10 is one past the ten preset names and format -1 is before the first; TableEntry
  // throws EAVError for both.
  EXPECT_THROW(TableEntry(AVPresetNames, static_cast<TPreset>(10)), EAVError);
  EXPECT_THROW(TableEntry(AVFormatNames, static_cast<TCustomAVFormat>(-1)), EAVError);
}

TEST(CustomPresets, DerivedValues) {
  struct Case {
    int w, h;
    TAVFrameSize size;
  };
  TAVCustomVideoProfile p;
  // FrameSize needs an exact match of width and height: 852x480 gives fsWvga, while 853x480 and
  // 0x0 fall back to fsOriginal.
  for (Case c : {Case{852, 480, TAVFrameSize::fsWvga}, Case{853, 480, TAVFrameSize::fsOriginal},
                 Case{1366, 768, TAVFrameSize::fsWxga}, Case{720, 576, TAVFrameSize::fsPal},
                 Case{0, 0, TAVFrameSize::fsOriginal}, Case{1440, 1080, TAVFrameSize::fsMceHd}}) {
    p.SetFrameWidth(c.w);
    p.SetFrameHeight(c.h);
    EXPECT_EQ(p.FrameSize(), c.size) << c.w << "x" << c.h;
  }
  p.SetFrameRate(TCustomFrameRate::r2997);
  // EXPECT_DOUBLE_EQ passes only near 29.97 itself, not near 30000/1001 ≈ 29.97003, although
  // applying the preset writes 30000/1001.
  EXPECT_DOUBLE_EQ(p.VideoFrameRate(), 29.97);
  p.SetFrameRate(TCustomFrameRate::rOriginal);
  EXPECT_EQ(p.VideoFrameRate(), 0);
  p.SetVideoEncoder(TCustomVideoEncoder::MSMPEGV3);
  p.SetAudioEncoder(TCustomAudioEncoder::PCM_S16LE);
  EXPECT_EQ(p.VideoEncoderName(), "MSMPEGV3");
  EXPECT_EQ(p.AudioEncoderName(), "PCM_S16LE");
}

TEST(CustomPresets, AudioPresetWritesItsSettingsOnly) {
  TAVConverter c;
  std::string before = Snapshot(c);
  TAVCustomAudioProfile p;
  FillAudioPreset(p);
  EXPECT_TRUE(p.ApplyProfile(c));
  // 128 kbit/s becomes ab=128000. An audio preset also disables video (vn=1) and subtitles (sn=1).
  // The before text is printed to show the defaults.
  EXPECT_EQ(Snapshot(c),
            "acodec=libmp3lame ab=128000 ar=44100 ac=2 acopy=0 | vcodec= vn=1 0x0 b=0 aspect=0 "
            "pass=0 rate=0/0 pix=-1 | sn=1 | f= threads=1 preload=0.5 | "
            "opts=compression_level=5,b=x=y")
      << "before: " << before;
}

TEST(CustomPresets, AudioPresetOnStreamCopyOnlyDisablesVideo) {
  TAVConverter c;
  // With audio stream copy already set, the preset writes no audio codec, bit rate, rate, channels
  // or option lines; only video and subtitles are disabled.
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(true);
  TAVCustomAudioProfile p;
  FillAudioPreset(p);
  p.ApplyProfile(c);
  EXPECT_EQ(Snapshot(c),
            "acodec= ab=0 ar=0 ac=0 acopy=1 | vcodec= vn=1 0x0 b=0 aspect=0 pass=0 rate=0/0 "
            "pix=-1 | sn=1 | f= threads=1 preload=0.5 | opts=");
}

TEST(CustomPresets, AudioBitrateRounding) {
  struct Case {
    double kbits;
    int bits;
  };
  TAVConverter c;
  TAVCustomAudioProfile p;
  // kbit/s times 1000, rounded: 0.0005 gives 0, 0.0015 and 0.0025 both give 2, 96.4996 gives 96500
  // and -0.0015 gives -2.
  for (Case k : {Case{128, 128000}, Case{12, 12000}, Case{0.0005, 0}, Case{0.0015, 2},
                 Case{0.0025, 2}, Case{96.4996, 96500}, Case{-0.0015, -2}}) {
    p.SetAudioBitrate(k.kbits);
    p.ApplyProfile(c);
    EXPECT_EQ(c.ConvertOptions().AudioOptions().Bitrate(), k.bits) << k.kbits;
  }
  // Beyond the option's range: refused, not wrapped.
  p.SetAudioBitrate(3e6);
  // 3e6 kbit/s is 3e9 bit/s, above the int32 limit of 2147483647, so ApplyProfile throws here,
  // whereas the video bit rate wraps.
  EXPECT_THROW(p.ApplyProfile(c), EAVError);
}

TEST(CustomPresets, VideoPresetWritesItsSettingsOnly) {
  TAVConverter c;
  TAVCustomVideoProfile p;
  p.SetAudioEncoder(TCustomAudioEncoder::AAC);
  p.SetFormat(TCustomAVFormat::F_3GP);
  p.SetSampleRate(22050);
  p.SetAudioChannels(TCustomAudioChannels::mono1);
  p.SetAudioBitrate(12);
  p.SetVideoEncoder(TCustomVideoEncoder::FLV);
  p.SetFrameWidth(320);
  p.SetFrameHeight(0);
  p.SetVideoBitrate(400);
  p.SetFrameAspectRatio(TAVAspectRatio::AR4_3);
  p.SetFrameRate(TCustomFrameRate::r2997);
  p.SetPass(1);
  c.ConvertOptions().SetThreadCount(4);
  c.ConvertOptions().VideoOptions().SetFrameHeight(200);
  // FLV is a one-thread encoder, so threads 4 becomes 1. The zero height keeps the earlier 200
  // while width 320 is written. AR4_3 becomes 4/3 and r2997 becomes 30000/1001.
  EXPECT_TRUE(p.ApplyProfile(c));
  EXPECT_EQ(Snapshot(c),
            "acodec=aac ab=12000 ar=22050 ac=1 acopy=0 | vcodec=flv vn=0 320x200 b=400000 "
            "aspect=1.333333 pass=1 rate=30000/1001 pix=0 | sn=1 | f=3gp threads=1 "
            "preload=0.5 | opts=");
  EXPECT_EQ(c.ConvertOptions().VideoOptions().FrameAspectRatio(), 4.0f / 3.0f);

  // Settings the next preset does not define stay as the last one wrote them.
  TAVCustomVideoProfile q;
  q.SetVideoEncoder(TCustomVideoEncoder::MPEG4);
  q.SetFrameRate(TCustomFrameRate::rOriginal);
  // Zero bit rate, sample rate and pass are written as they are, but the earlier aspect ratio,
  // frame rate, size and container stay, because q leaves them at zero, "Original" or none.
  q.ApplyProfile(c);
  EXPECT_EQ(Snapshot(c),
            "acodec=aac ab=0 ar=0 ac=1 acopy=0 | vcodec=mpeg4 vn=0 320x200 b=0 "
            "aspect=1.333333 pass=0 rate=30000/1001 pix=0 | sn=1 | f=3gp threads=1 "
            "preload=0.5 | opts=");
}

TEST(CustomPresets, H264PresetWritesTheX264Lines) {
  TAVConverter c;
  c.ConvertOptions().SetOutputOptions({"level=30", "crf=20"});
  TAVCustomVideoProfile p;
  p.SetVideoEncoder(TCustomVideoEncoder::H264);
  p.SetFormat(TCustomAVFormat::F_MP4);
  p.SetAudioEncoder(TCustomAudioEncoder::AAC);
  p.SetAudioChannels(TCustomAudioChannels::stereo2);
  p.SetSampleRate(44100);
  p.SetAudioBitrate(128);
  p.SetVideoBitrate(2000);
  p.SetOptions({"preset=slow", "tune=film"});
  c.ConvertOptions().SetThreadCount(3);
  // The threads stay 3, because libx264 is not a one-thread encoder.
  p.ApplyProfile(c);
  // The x264 lines replace lines of the same names, the preset's own included;
  // the preset's pass (0) follows the x264 settings' pass 1.
  EXPECT_EQ(Snapshot(c),
            "acodec=aac ab=128000 ar=44100 ac=2 acopy=0 | vcodec=libx264 vn=0 0x0 b=2000000 "
            "aspect=0 pass=0 rate=0/0 pix=0 | sn=1 | f=mp4 threads=3 preload=0.5 | "
            "opts=level=41,crf=20,preset=faster,tune=film,mbd=rd");

  TAVX264Profile x264;
  // The x264 preset's defaults are the medium preset and the .mp4 extension, and applying it
  // writes preset=medium over the earlier faster.
  EXPECT_EQ(x264.Description(), "H264 Profile");
  EXPECT_EQ(x264.GetExtension(), ".mp4");
  EXPECT_EQ(x264.preset(), TPreset::medium);
  x264.ApplyProfile(c);
  EXPECT_EQ(c.ConvertOptions().OutputOptions().Values("preset"), "medium");
}

TEST(CustomPresets, NoContainerKeepsTheEarlierOne) {
  TAVConverter c;
  c.ConvertOptions().SetOutputFormat("mp4");
  TAVCustomVideoProfile p;
  p.SetFormat(TCustomAVFormat::F_NONE);
  // F_NONE writes no container, so the earlier "mp4" stays.
  p.ApplyProfile(c);
  EXPECT_EQ(c.ConvertOptions().OutputFormat(), "mp4");
}

TEST(CustomPresets, OrdinalOutsideATableIsRefused) {
  // Video encoder: refused after video is enabled and the audio settings written.
  TAVConverter c;
  TAVCustomVideoProfile p;
  p.SetAudioEncoder(TCustomAudioEncoder::WMAV2);
  // Ordinal 11 is one past the eleven video encoder names; the refusal comes after video is
  // enabled and the audio codec is written, but before the width is set.
  p.SetVideoEncoder(static_cast<TCustomVideoEncoder>(11));
  p.SetFrameWidth(640);
  try {
    p.ApplyProfile(c);
    ADD_FAILURE();
  } catch (const EAVError& e) {
    EXPECT_STREQ(e.what(), "Assertion failure");
  }
  EXPECT_FALSE(c.ConvertOptions().VideoOptions().VideoDisable());
  EXPECT_EQ(c.ConvertOptions().AudioOptions().AudioCodecName(), "wmav2");
  EXPECT_EQ(c.ConvertOptions().VideoOptions().FrameWidth(), 0);

  // Audio encoder and container: refused before the later audio steps.
  TAVConverter d;
  TAVCustomAudioProfile a;
  FillAudioPreset(a);
  // 18 is one past the eighteen format names. The codec is already written and the bit rate is
  // still 0, so the container is checked before the bit rate.
  a.SetFormat(static_cast<TCustomAVFormat>(18));
  EXPECT_THROW(a.ApplyProfile(d), EAVError);
  EXPECT_EQ(d.ConvertOptions().AudioOptions().AudioCodecName(), "libmp3lame");
  EXPECT_EQ(d.ConvertOptions().AudioOptions().Bitrate(), 0);
  a.SetFormat(TCustomAVFormat::F_NONE);
  a.SetAudioEncoder(static_cast<TCustomAudioEncoder>(-3));
  EXPECT_THROW(a.ApplyProfile(d), EAVError);

  // Channels and aspect ratio: nothing written; frame rate: refused.
  TAVConverter e;
  TAVCustomVideoProfile v;
  // Channels ordinal 2 and aspect ordinal 7 lie outside their tables and are passed over without
  // an error, leaving 0 in both options.
  v.SetAudioChannels(static_cast<TCustomAudioChannels>(2));
  v.SetFrameAspectRatio(static_cast<TAVAspectRatio>(7));
  v.ApplyProfile(e);
  EXPECT_EQ(e.ConvertOptions().AudioOptions().AudioChannels(), 0);
  EXPECT_EQ(e.ConvertOptions().VideoOptions().FrameAspectRatio(), 0.0f);
  // Ordinal 8 is one past the eight frame rates; it throws, and leaves the rate at 0 both in the
  // options and in VideoFrameRate.
  v.SetFrameRate(static_cast<TCustomFrameRate>(8));
  EXPECT_THROW(v.ApplyProfile(e), EAVError);
  EXPECT_EQ(e.ConvertOptions().VideoOptions().FrameRate().num(), 0);
  EXPECT_EQ(v.VideoFrameRate(), 0);
}

TEST(CustomPresets, VideoBitrateIsA32BitProduct) {
  TAVConverter c;
  TAVCustomVideoProfile p;
  p.SetVideoBitrate(3000000);  // 3e9 bit/s wraps as the 32-bit option holds it
  p.ApplyProfile(c);
  // 3000000 kbit/s times 1000 is 3000000000, which is stored as int32 -1294967296 (3000000000 -
  // 4294967296).
  EXPECT_EQ(c.ConvertOptions().VideoOptions().Bitrate(), static_cast<int32_t>(3000000000u));
}
