#include <gtest/gtest.h>

#include <string>

#include "engine/AVConverter.h"
#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "tests/support/fixtures.h"

namespace {

// Every option a preset may write, as one comparable text.
std::string Snapshot(const TAVConverter& c) {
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

void FillAudioPreset(TAVCustomAudioProfile& p) {
  p.SetAudioEncoder(TCustomAudioEncoder::MP3);
  p.SetFormat(TCustomAVFormat::F_NONE);
  p.SetSampleRate(44100);
  p.SetAudioChannels(TCustomAudioChannels::stereo2);
  p.SetAudioBitrate(128);
  p.SetOptions({"compression_level=5", "b=x=y"});
}

}  // namespace

TEST(CustomPresets, Tables) {
  using E = TCustomVideoEncoder;
  EXPECT_STREQ(TableEntry(AVVideoCodecNames, E::H263), "h263");
  EXPECT_STREQ(TableEntry(AVVideoCodecNames, E::H264), "libx264");
  EXPECT_STREQ(TableEntry(AVVideoCodecNames, E::MSMPEGV3), "msmpeg4");
  EXPECT_STREQ(TableEntry(AVVideoCodecNames, E::VP8), "libvpx");
  EXPECT_STREQ(TableEntry(AVVideoCodecNames, E::HEVC), "libx265");
  std::string oneThread;
  for (size_t i = 0; i < AVVideoOneThread.size(); ++i)
    if (AVVideoOneThread[i]) oneThread += std::string(AVVideoEncoderNames[i]) + " ";
  EXPECT_EQ(oneThread, "H263 WMV2 RV20 FLV VP8 ");

  using A = TCustomAudioEncoder;
  EXPECT_STREQ(TableEntry(AVAudioCodecNames, A::AAC), "aac");
  EXPECT_STREQ(TableEntry(AVAudioCodecNames, A::RA1), "real_144");
  EXPECT_STREQ(TableEntry(AVAudioCodecNames, A::AMR_NB), "libopencore_amrnb");
  EXPECT_STREQ(TableEntry(AVAudioCodecNames, A::VORBIS), "libvorbis");
  EXPECT_STREQ(AVAudioEncoderNames[8], "VORBIS");

  using F = TCustomAVFormat;
  EXPECT_STREQ(TableEntry(AVFormatNames, F::F_3GP2), "3g2");
  EXPECT_STREQ(TableEntry(AVFormatNames, F::F_IPOD), "ipod");
  EXPECT_STREQ(TableEntry(AVFormatNames, F::F_MKV), "matroska");

  const TAVRate& r = TableEntry(AVFrameRateValues, TCustomFrameRate::r2397);
  EXPECT_EQ(r.num, 24000);
  EXPECT_EQ(r.den, 1001);
  EXPECT_STREQ(AVFrameRateNames[static_cast<int>(TCustomFrameRate::r1499)], "14.99");
  EXPECT_STREQ(TableEntry(AVPresetNames, TPreset::placebo), "placebo");
  EXPECT_STREQ(TableEntry(AVPresetNames, TPreset::faster), "faster");

  const TAVSize& mce = TableEntry(AVFrameSizes, TAVFrameSize::fsMceHd);
  EXPECT_EQ(mce.width, 1440);
  EXPECT_EQ(mce.height, 1080);
  EXPECT_THROW(TableEntry(AVPresetNames, static_cast<TPreset>(10)), EAVError);
  EXPECT_THROW(TableEntry(AVFormatNames, static_cast<TCustomAVFormat>(-1)), EAVError);
}

TEST(CustomPresets, DerivedValues) {
  struct Case {
    int w, h;
    TAVFrameSize size;
  };
  TAVCustomVideoProfile p;
  for (Case c : {Case{852, 480, TAVFrameSize::fsWvga}, Case{853, 480, TAVFrameSize::fsOriginal},
                 Case{1366, 768, TAVFrameSize::fsWxga}, Case{720, 576, TAVFrameSize::fsPal},
                 Case{0, 0, TAVFrameSize::fsOriginal}, Case{1440, 1080, TAVFrameSize::fsMceHd}}) {
    p.SetFrameWidth(c.w);
    p.SetFrameHeight(c.h);
    EXPECT_EQ(p.FrameSize(), c.size) << c.w << "x" << c.h;
  }
  p.SetFrameRate(TCustomFrameRate::r2997);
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
  EXPECT_EQ(Snapshot(c),
            "acodec=libmp3lame ab=128000 ar=44100 ac=2 acopy=0 | vcodec= vn=1 0x0 b=0 aspect=0 "
            "pass=0 rate=0/0 pix=-1 | sn=1 | f= threads=1 preload=0.5 | "
            "opts=compression_level=5,b=x=y")
      << "before: " << before;
}

TEST(CustomPresets, AudioPresetOnStreamCopyOnlyDisablesVideo) {
  TAVConverter c;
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
  for (Case k : {Case{128, 128000}, Case{12, 12000}, Case{0.0005, 0}, Case{0.0015, 2},
                 Case{0.0025, 2}, Case{96.4996, 96500}, Case{-0.0015, -2}}) {
    p.SetAudioBitrate(k.kbits);
    p.ApplyProfile(c);
    EXPECT_EQ(c.ConvertOptions().AudioOptions().Bitrate(), k.bits) << k.kbits;
  }
  // Beyond the option's range: refused, not wrapped.
  p.SetAudioBitrate(3e6);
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
  EXPECT_TRUE(p.ApplyProfile(c));
  EXPECT_EQ(Snapshot(c),
            "acodec=aac ab=12000 ar=22050 ac=1 acopy=0 | vcodec=flv vn=0 320x200 b=400000 "
            "aspect=1.333333 pass=1 rate=30000/1001 pix=-1 | sn=1 | f=3gp threads=1 "
            "preload=0.5 | opts=");
  EXPECT_EQ(c.ConvertOptions().VideoOptions().FrameAspectRatio(), 4.0f / 3.0f);

  // Settings the next preset does not define stay as the last one wrote them.
  TAVCustomVideoProfile q;
  q.SetVideoEncoder(TCustomVideoEncoder::MPEG4);
  q.SetFrameRate(TCustomFrameRate::rOriginal);
  q.ApplyProfile(c);
  EXPECT_EQ(Snapshot(c),
            "acodec=aac ab=0 ar=0 ac=1 acopy=0 | vcodec=mpeg4 vn=0 320x200 b=0 "
            "aspect=1.333333 pass=0 rate=30000/1001 pix=-1 | sn=1 | f=3gp threads=1 "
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
  p.ApplyProfile(c);
  // The x264 lines replace lines of the same names, the preset's own included;
  // the preset's pass (0) follows the x264 settings' pass 1.
  EXPECT_EQ(Snapshot(c),
            "acodec=aac ab=128000 ar=44100 ac=2 acopy=0 | vcodec=libx264 vn=0 0x0 b=2000000 "
            "aspect=0 pass=0 rate=0/0 pix=-1 | sn=1 | f=mp4 threads=3 preload=0.5 | "
            "opts=level=41,crf=20,preset=faster,tune=film,mbd=rd");

  TAVX264Profile x264;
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
  p.ApplyProfile(c);
  EXPECT_EQ(c.ConvertOptions().OutputFormat(), "mp4");
}

TEST(CustomPresets, OrdinalOutsideATableIsRefused) {
  // Video encoder: refused after video is enabled and the audio settings written.
  TAVConverter c;
  TAVCustomVideoProfile p;
  p.SetAudioEncoder(TCustomAudioEncoder::WMAV2);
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
  v.SetAudioChannels(static_cast<TCustomAudioChannels>(2));
  v.SetFrameAspectRatio(static_cast<TAVAspectRatio>(7));
  v.ApplyProfile(e);
  EXPECT_EQ(e.ConvertOptions().AudioOptions().AudioChannels(), 0);
  EXPECT_EQ(e.ConvertOptions().VideoOptions().FrameAspectRatio(), 0.0f);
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
  EXPECT_EQ(c.ConvertOptions().VideoOptions().Bitrate(), static_cast<int32_t>(3000000000u));
}
