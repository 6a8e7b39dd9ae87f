// Whole stream-copy conversions, checked with ffprobe.
#include <gtest/gtest.h>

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
  EXPECT_EQ(ProbeStreamCount(out, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(out, "a"), 1);
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "v:0"), "h264");
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name", "a:0"), "aac");
  EXPECT_NEAR(ProbeDuration(out), 2.0, 0.1);
  EXPECT_EQ(ProbeEntry(out, "stream=nb_read_frames", "v:0").empty(), false);
}

INSTANTIATE_TEST_SUITE_P(Containers, CopyTest,
                         ::testing::Values(CopyCase{"mp4_to_mkv", ClipMp4, "copy1.mkv"},
                                           CopyCase{"mkv_to_mp4", ClipMkv, "copy2.mp4"},
                                           CopyCase{"ts_to_mp4", ClipTs, "copy3.mp4"}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
