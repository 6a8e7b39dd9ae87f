/*
 * Tests the built-in target presets by applying each one to a fresh TAVConverter and reading back
 * the options it leaves. Size and Rate turn the video settings into short strings so that one
 * check compares both parts. Some tests apply a preset over settings that were already set, either
 * by the caller or by an earlier preset, and check which values change and which stay.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/AVConverter.h"
#include "media/av_headers.h"
#include "media/errors.h"
#include "presets/AVTargetProfile.h"

namespace {

// Formats the frame size as width then height, for example "720x576", and a fresh converter gives
// "0x0".
std::string Size(const TAVConverter& c) {
  const TVideoOptions& v = c.ConvertOptions().VideoOptions();
  return std::to_string(v.FrameWidth()) + "x" + std::to_string(v.FrameHeight());
}

// The rate is printed unreduced as numerator and denominator, for example "30000/1001", and an
// unset rate reads "0/0".
std::string Rate(const TAVConverter& c) {
  const TRational& r = c.ConvertOptions().VideoOptions().FrameRate();
  return std::to_string(r.num()) + "/" + std::to_string(r.den());
}

}  // namespace

TEST(TargetPresets, NamesAndExtensions) {
  struct Case {
    std::unique_ptr<TAVProfile> p;
    const char* description;
    const char* extension;
  };
  // Each row owns its profile through unique_ptr, so the loop reads rows by const reference. The
  // image profile has no extension.
  Case cases[] = {{std::make_unique<TAVVcdProfile>(), "VCD", ".mpg"},
                  {std::make_unique<TAVSVcdProfile>(), "SVCD", ".mpg"},
                  {std::make_unique<TAVDvdProfile>(), "DVD", ".vob"},
                  {std::make_unique<TAVDvProfile>(), "DV", ".dv"},
                  {std::make_unique<TAVDv50Profile>(), "DV50", ".dv"},
                  {std::make_unique<TAVImageProfile>(), "Image Sequence Profile", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.p->Description(), c.description);
    EXPECT_EQ(c.p->GetExtension(), c.extension);
  }
  // These checks show the defaults of a profile that has not had SetTarget or SetImageType called.
  EXPECT_EQ(TAVDvdProfile().Target(), TAVTarget::pal);
  EXPECT_EQ(TAVImageProfile().ImageType(), TAVImageType::bitmap);
}

TEST(TargetPresets, DvdByStandard) {
  struct Case {
    TAVTarget target;
    const char* size;
    const char* gop;
    const char* rate;
  };
  // PAL differs from NTSC in height, GOP and rate. Film shares NTSC's size and GOP and differs
  // only in rate.
  for (Case k : {Case{TAVTarget::pal, "720x576", "g=15", "25/1"},
                 Case{TAVTarget::ntsc, "720x480", "g=18", "30000/1001"},
                 Case{TAVTarget::film, "720x480", "g=18", "24000/1001"}}) {
    TAVConverter c;
    TAVDvdProfile dvd;
    dvd.SetTarget(k.target);
    EXPECT_TRUE(dvd.ApplyProfile(c));
    const TAVConvertOptions& o = c.ConvertOptions();
    EXPECT_EQ(Size(c), k.size);
    EXPECT_EQ(Rate(c), k.rate);
    // The GOP entry comes first and the rest of the list is the same for every standard.
    EXPECT_EQ(o.OutputOptions().CommaText(),
              std::string(k.gop) +
                  ",maxrate=9000000,minrate=0,bufsize=1835008,packetsize=2048,muxrate=10080000");
    EXPECT_EQ(o.VideoOptions().VideoCodecName(), "mpeg2video");
    EXPECT_EQ(o.AudioOptions().AudioCodecName(), "ac3");
    EXPECT_EQ(o.OutputFormat(), "dvd");
    EXPECT_EQ(o.VideoOptions().Bitrate(), 6000000);
    EXPECT_EQ(o.AudioOptions().Bitrate(), 448000);
    EXPECT_EQ(o.AudioOptions().AudioSampleRate(), 48000);
    // A fresh converter has 0 channels, and the DVD preset leaves that value alone.
    EXPECT_EQ(o.AudioOptions().AudioChannels(), 0);
    EXPECT_EQ(o.MuxerOptions().MuxPreload(), 0.5f);
  }
}

TEST(TargetPresets, VcdTwiceAddsTheGopLineTwice) {
  TAVConverter c;
  TAVVcdProfile vcd;
  vcd.ApplyProfile(c);
  // The same profile is applied a second time to the same converter.
  vcd.ApplyProfile(c);
  const TAVConvertOptions& o = c.ConvertOptions();
  // The second call appends another "g=15", while each other named entry still appears once.
  EXPECT_EQ(o.OutputOptions().CommaText(),
            "g=15,maxrate=1150000,minrate=1150000,bufsize=327680,packetsize=2324,"
            "muxrate=1411200,g=15");
  EXPECT_EQ(o.VideoOptions().VideoCodecName(), "mpeg1video");
  EXPECT_EQ(o.OutputFormat(), "vcd");
  EXPECT_EQ(Size(c), "352x288");
  EXPECT_EQ(o.AudioOptions().AudioChannels(), 2);
  EXPECT_EQ(o.AudioOptions().AudioSampleRate(), 44100);
  EXPECT_EQ(o.MuxerOptions().MuxPreload(), 0.44f);
}

TEST(TargetPresets, SvcdLeavesChannelsAndPreload) {
  TAVConverter c;
  // These values are set before the preset is applied, to see whether it overwrites them.
  c.ConvertOptions().AudioOptions().SetAudioChannels(6);
  c.ConvertOptions().MuxerOptions().SetMuxPreload(0.25f);
  TAVSVcdProfile svcd;
  svcd.SetTarget(TAVTarget::ntsc);
  svcd.ApplyProfile(c);
  const TAVConvertOptions& o = c.ConvertOptions();
  EXPECT_EQ(o.AudioOptions().AudioChannels(), 6);
  EXPECT_EQ(o.MuxerOptions().MuxPreload(), 0.25f);
  // With the NTSC target, SVCD gives a 480x480 frame.
  EXPECT_EQ(Size(c), "480x480");
  EXPECT_EQ(o.OutputOptions().CommaText(),
            "g=18,maxrate=2516000,minrate=0,bufsize=1835008,scan_offset=1,packetsize=2324");
  EXPECT_EQ(o.VideoOptions().Bitrate(), 2040000);
}

TEST(TargetPresets, Dv50AfterDvKeepsTheDvSettings) {
  TAVConverter c;
  TAVDvProfile dv;
  dv.SetTarget(TAVTarget::ntsc);
  dv.ApplyProfile(c);
  const TAVConvertOptions& o = c.ConvertOptions();
  EXPECT_EQ(o.VideoOptions().FramePixFormat(), AV_PIX_FMT_YUV411P);
  TAVDv50Profile dv50;
  // DV50 is applied over the NTSC DV settings without a target of its own.
  dv50.ApplyProfile(c);
  EXPECT_EQ(o.OutputFormat(), "dv");
  // The size stays as NTSC DV set it, but the rate reads 25/1.
  EXPECT_EQ(Size(c), "720x480");
  EXPECT_EQ(o.AudioOptions().AudioSampleRate(), 48000);
  EXPECT_EQ(o.AudioOptions().AudioChannels(), 2);
  EXPECT_EQ(o.VideoOptions().FramePixFormat(), AV_PIX_FMT_YUV422P);
  EXPECT_EQ(Rate(c), "25/1");
  EXPECT_EQ(o.OutputOptions().Count(), 0);

  TAVDvProfile palDv;
  // A DV profile with its default target replaces both the pixel format and the size.
  palDv.ApplyProfile(c);
  EXPECT_EQ(o.VideoOptions().FramePixFormat(), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(Size(c), "720x576");
}

TEST(TargetPresets, UnknownStandardIsRefusedAtTheFrameRate) {
  TAVConverter c;
  TAVDvdProfile dvd;
  // Casting 3 gives a target that ApplyProfile refuses with an EAVError.
  dvd.SetTarget(static_cast<TAVTarget>(3));
  try {
    dvd.ApplyProfile(c);
    // Reaching this line means ApplyProfile did not throw.
    ADD_FAILURE();
  } catch (const EAVError& e) {
    EXPECT_STREQ(e.what(), "Assertion failure");
  }
  const TAVConvertOptions& o = c.ConvertOptions();
  // The output format was already set before the failure, but the size, rate and "g" entry were
  // never written.
  EXPECT_EQ(Size(c), "0x0");
  EXPECT_EQ(Rate(c), "0/0");
  EXPECT_EQ(o.OutputOptions().IndexOfName("g"), -1);
  EXPECT_EQ(o.OutputFormat(), "dvd");
}

TEST(TargetPresets, ImagePresetSetsOneThread) {
  TAVConverter c;
  c.ConvertOptions().SetThreadCount(8);
  TAVImageProfile image;
  image.SetImageType(TAVImageType::png);
  EXPECT_TRUE(image.ApplyProfile(c));
  // The preset replaces the 8 threads set above with 1, and it leaves the output format empty.
  EXPECT_EQ(c.ConvertOptions().ThreadCount(), 1);
  EXPECT_EQ(c.ConvertOptions().OutputFormat(), "");
}
