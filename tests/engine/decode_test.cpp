// Decoding: damaged input data converts or ends in a reported decoding
// error, never in a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/engine/transcode_support.h"

namespace {
// A copy of src with `count` random bytes written at each of the offsets
// (fractions of the file's length).
std::string Damaged(const std::string& src, const std::string& name, std::initializer_list<double> where, int count) {
  const std::string path = TestTempDir() + "/" + name;
  std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing);
  const auto size = std::filesystem::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937 rng(7);
  for (double w : where) {
    f.seekp(static_cast<std::streamoff>(static_cast<double>(size) * w));
    for (int i = 0; i < count; ++i) f.put(static_cast<char>(rng()));
  }
  return path;
}

struct DamageCase {
  const char* name;
  std::string (*source)();
  const char* output;
};

std::string Mpeg4Avi() {
  return MakeMedia("clip_mpeg4.avi", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                                     "sine=duration=2 -c:v mpeg4 -c:a libmp3lame");
}

std::string Mp3() {
  return MakeMedia("clip_sine.mp3", "-f lavfi -i sine=duration=2 -c:a libmp3lame");
}

class DamagedInputTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInputTest, ConvertsOrReportsTheDecoder) {
  const DamageCase& k = GetParam();
  const std::string in = Damaged(k.source(), std::string("damaged_") + k.name, {0.3, 0.5, 0.7}, 400);
  const std::string out = OutPath(k.output);
  ConvertRecord rec = RunConvert({in}, out);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back(), "complete");
  if (rec.events.front() == "error") {
    EXPECT_EQ(rec.error, "Error while decoding stream");
    // What was converted before the damage is a finished, readable file.
    EXPECT_GT(ProbeDuration(out), 0.0);
  } else {
    EXPECT_EQ(rec.events.size(), 1u);
    EXPECT_GT(FrameCount(out, "v:0"), 25);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedInputTest,
                         ::testing::Values(DamageCase{"h264_mp4", ClipMp4, "from_damaged.mkv"},
                                           DamageCase{"mpeg4_avi", Mpeg4Avi, "from_damaged.mp4"},
                                           // MP3 damage always stops the decoder.
                                           DamageCase{"mp3", Mp3, "from_damaged.m4a"}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
