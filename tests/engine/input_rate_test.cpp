// What a probed input is read as: its own rate, size and picture format. The
// output's settings describe an input only when its format is named.
#include <gtest/gtest.h>


#include "media/av_headers.h"
#include "media/errors.h"
#include "tests/engine/transcode_support.h"

namespace {
// Telephone recordings and raw samples, 8 kHz mono (the GSM file 5.3 s).
std::string Gsm() {
  return MakeMedia("phone.gsm", "-f lavfi -i sine=d=5.3:sample_rate=8000 -ac 1 -c:a gsm -f gsm");
}
std::string Sln() { return MakeMedia("phone.sln", "-f lavfi -i sine=d=3:sample_rate=8000 -ac 1 -f s16le"); }
std::string RawBySuffix() { return MakeMedia("samples.sw", "-f lavfi -i sine=d=3:sample_rate=8000 -ac 1 -f s16le"); }

void ToMp3(TAVConverter& c, int rate = 44100) {
  TAudioOptions& a = c.ConvertOptions().AudioOptions();
  a.SetEncoderAudioCodecName("libmp3lame");
  a.SetAudioSampleRate(rate);
  a.SetAudioChannels(2);
}

struct OwnRateCase {
  const char* name;
  std::string (*input)();
  int64_t start, duration;  // microseconds, 0 for none
  int rate;                 // of the output
};

class OwnRateTest : public ::testing::TestWithParam<OwnRateCase> {};

// Converted at another rate, the file still lasts as long as the ffmpeg
// command makes it.
TEST_P(OwnRateTest, LastsAsTheCommandReadsIt) {
  const OwnRateCase& k = GetParam();
  const std::string input = k.input();
  const std::string out = OutPath(std::string("own_rate_") + k.name + ".mp3");
  ConvertRecord rec = RunConvert({input}, out, [&k](TAVConverter& c) {
    ToMp3(c, k.rate);
    SetSpan(c, k.start, k.duration);
  });
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;
  const std::string tool =
      FfmpegConvert(SpanInputArgs(input, k.start, k.duration) + Format(" -c:a libmp3lame -ar %d -ac 2", k.rate),
                    OutPath(std::string("own_rate_tool_") + k.name + ".mp3"));
  const double expected = ProbeDuration(tool);
  ASSERT_GT(expected, 0.5);
  EXPECT_NEAR(ProbeDuration(out), expected, 0.03);
  EXPECT_EQ(ProbeEntry(out, "stream=sample_rate", "a:0"), std::to_string(k.rate));
}

INSTANTIATE_TEST_SUITE_P(Files, OwnRateTest,
                         // A raw file by its suffix is read at its reader's own
                         // rate (44100), whatever the output's.
                         ::testing::Values(OwnRateCase{"gsm", Gsm, 0, 0, 44100},
                                           OwnRateCase{"gsm_trimmed", Gsm, 1000000, 2000000, 44100},
                                           OwnRateCase{"sln", Sln, 0, 0, 44100},
                                           OwnRateCase{"raw_by_suffix", RawBySuffix, 0, 0, 22050}),
                         [](const auto& info) { return std::string(info.param.name); });

// A raw file whose format is named is read at the rate and channel count the
// options give: nothing else tells them.
TEST(InputRate, ANamedRawFormatTakesTheGivenRate) {
  const std::string raw = MakeMedia("raw22050.pcm", "-f lavfi -i sine=d=2:sample_rate=22050 -ac 1 -f s16le");
  for (int rate : {22050, 44100}) {
    SCOPED_TRACE(rate);
    const std::string out = OutPath(Format("named_%d.mp3", rate));
    ConvertRecord rec = RunConvert({raw}, out, [rate](TAVConverter& c) {
      ToMp3(c);
      c.ConvertOptions().AudioOptions().SetAudioSampleRate(rate);
      c.ConvertOptions().AudioOptions().SetAudioChannels(1);
      c.ConvertOptions().InputFormats().Add("s16le");
    });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;
    const std::string tool =
        FfmpegConvert(Format("-f s16le -ar %d -ac 1 -i %s -c:a libmp3lame -ar %d -ac 1", rate, ShellQuote(raw).c_str(), rate),
                      OutPath(Format("named_tool_%d.mp3", rate)));
    EXPECT_NEAR(ProbeDuration(out), ProbeDuration(tool), 0.03);
    EXPECT_NEAR(ProbeDuration(out), 2.0 * 22050 / rate, 0.1);
  }
}

// A converter keeps the frame size of its last conversion; a picture opened
// next is still read at its own size and format, and scaled to that size.
TEST(InputRate, APictureKeepsItsOwnSizeAfterASizedConversion) {
  for (const char* name : {"still.jpg", "still.png", "still.bmp", "still.tga"}) {
    SCOPED_TRACE(name);
    const std::string picture = MakeMedia(name, "-f lavfi -i testsrc2=s=160x120 -frames:v 1");
    ConvertRecord rec;
    TAVConverter c;
    Record(c, rec);
    c.InputFiles().Add(ClipMp4());
    c.OutputFiles().Add(OutPath("sized_first.mp4"));
    TVideoOptions& v = c.ConvertOptions().VideoOptions();
    v.SetFrameWidth(320);
    v.SetFrameHeight(240);
    v.SetFramePixFormat(AV_PIX_FMT_YUV420P);
    c.Convert();
    ASSERT_TRUE(WaitIdle(c));
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;

    rec = {};
    v.SetFrameWidth(0);
    v.SetFrameHeight(0);
    const std::string out = OutPath(std::string("sized_") + name + ".mp4");
    c.InputFiles().Clear();
    c.InputFiles().Add(picture);
    c.OutputFiles().Clear();
    c.OutputFiles().Add(out);
    c.Convert();
    ASSERT_TRUE(WaitIdle(c));
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;
    EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), "320");
    const std::string tool = FfmpegConvert("-i " + ShellQuote(picture) + " -s 320x240 -pix_fmt yuv420p",
                                           OutPath(std::string("sized_tool_") + name + ".mp4"));
    EXPECT_LT(MeanDifference(ReadFrame(out, 0), ReadFrame(tool, 0)), 6);
  }
}
}  // namespace
