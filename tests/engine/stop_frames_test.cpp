// A Stop at any moment of a filtered conversion leaves no frame behind: what
// the filter graphs made or still hold is released with them. The sanitizer
// build reports any frame that is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_support.h"

namespace {
struct StopCase {
  const char* name;
  const char* output;
  bool video;
  const char* audioFilters;
  const char* videoFilters;
  const char* complexFilters = "";  // one graph whose unlabelled outputs are the output streams
};

void PrintTo(const StopCase& k, std::ostream* os) { *os << k.name; }

std::string Source(bool video) {
  if (!video)
    return MakeMedia("stop_tone.ogg", "-f lavfi -i sine=f=440:d=2:sample_rate=22050 -ac 1 -c:a libvorbis -b:a 48k");
  return MakeMedia("stop_clip.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                                    "sine=f=440:d=2:sample_rate=22050 -ac 1 -c:v mpeg4 -c:a libvorbis -b:a 48k");
}

class StopFramesTest : public ::testing::TestWithParam<StopCase> {};

// A filter that logs every frame it passes sits behind the resampler and the
// frame-rate filter, so that the Stop is asked for at the moment each frame
// leaves them: while the loop feeds the graph, while it asks the graph for
// the next frame, and while it takes the frames out. Every moment is tried,
// one conversion each, until a conversion ends before its moment comes.
TEST_P(StopFramesTest, EveryMomentReleasesEveryFrame) {
  const StopCase& k = GetParam();
  const std::string in = Source(k.video);
  for (int moment = 1;; ++moment) {
    ConvertRecord rec;
    TAVConverter c;
    Record(c, rec);
    c.InputFiles().Add(in);
    c.OutputFiles().Add(OutPath(std::string("stopped_") + k.name + k.output));
    TAVConvertOptions& o = c.ConvertOptions();
    o.AudioOptions().SetEncoderAudioCodecName("wmav2");
    o.AudioOptions().SetAudioSampleRate(44100);
    o.AudioOptions().SetAudioChannels(2);
    o.FilterOptions().SetAudioFilters(k.audioFilters);
    if (k.video) o.FilterOptions().SetVideoFilters(k.videoFilters);
    if (*k.complexFilters) o.FilterOptions().ComplexFilters().Add(k.complexFilters);
    c.SetLogLevel(llInfo);
    int frames = 0;
    c.OnLog = [&c, &frames, moment](void*, int, const std::string& text) {
      if (text.find("pts_time:") != std::string::npos && ++frames == moment) c.Stop();
    };
    c.Convert();
    ASSERT_TRUE(WaitIdle(c)) << moment;
    if (c.Outcome() != coStopped) {
      EXPECT_EQ(c.Outcome(), coFinished) << moment << ": " << rec.error;
      EXPECT_GT(moment, 10) << "too few moments tried";
      break;
    }
    EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << moment << ": " << rec.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, StopFramesTest,
    ::testing::Values(StopCase{"resampled", ".wma", false, "aresample=44100,ashowinfo", ""},
                      StopCase{"resampled_with_video", ".wmv", true, "aresample=44100,ashowinfo", "fps=50,showinfo"},
                      // Two sinks of one graph: the graph is asked for the oldest frame of either.
                      StopCase{"complex_two_outputs", ".mka", false, "", "", "[0:a]aresample=44100,ashowinfo,asplit"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });
}  // namespace
