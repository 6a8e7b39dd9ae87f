// Video whose display matrix turns or mirrors the picture (a phone held
// upright): encoding applies the matrix to the pictures and writes none; a
// copy keeps the matrix where the container stores one. FFmpeg's own command
// on the same input is the reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/engine/transcode_support.h"
#include "tests/support/turned_clips.h"

namespace {
// The stream's display matrix as ffprobe prints it; empty when it has none.
std::string DisplayMatrix(const std::string& file) {
  return ProbeEntry(file, "stream_side_data=displaymatrix", "v:0");
}

// Share of sampled pixels whose colour differs clearly between the first
// pictures of two files of the same size. Encoder noise stays far below.
double DifferingShare(const std::string& a, const std::string& b) {
  const RGBFrame fa = ReadFrame(a, 0);
  const RGBFrame fb = ReadFrame(b, 0);
  if (fa.bytes.empty() || fa.width != fb.width || fa.height != fb.height) return 1.0;
  int samples = 0, differing = 0;
  for (int y = 1; y < fa.height; y += 4) {
    for (int x = 1; x < fa.width; x += 4) {
      ++samples;
      for (int ch = 0; ch < 3; ++ch) {
        if (std::abs(fa.At(x, y)[ch] - fb.At(x, y)[ch]) > 80) {
          ++differing;
          break;
        }
      }
    }
  }
  return static_cast<double>(differing) / samples;
}

class OrientationTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(OrientationTest, EncodedPicturesAreTurnedLikeFFmpegTurnsThem) {
  const TurnCase& k = GetParam();
  const std::string in = WithMatrix(CornerClip(k.width, k.height), std::string("matrix_") + k.name + ".mp4", k.matrix);
  ASSERT_FALSE(in.empty());
  ASSERT_FALSE(DisplayMatrix(in).empty()) << "the fixture has no display matrix";
  const std::string want = ToolConvert(in, "-c:v libx264", std::string("tool_turned_") + k.name + ".mp4");
  ASSERT_FALSE(want.empty());

  const std::string out = OutPath(std::string("turned_") + k.name + ".mp4");
  ConvertRecord rec = RunConvert({in}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=width,height", "v:0"), ProbeEntry(want, "stream=width,height", "v:0"));
  EXPECT_LT(DifferingShare(out, want), 0.02);
  // The pictures are upright now: no player may turn them again.
  EXPECT_EQ(DisplayMatrix(out), DisplayMatrix(want));
  EXPECT_EQ(DisplayMatrix(out), "");
}

INSTANTIATE_TEST_SUITE_P(Matrices, OrientationTest, ::testing::ValuesIn(TurnCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy keeps the matrix in containers that store one and drops it, as
// FFmpeg does, in those that cannot.
TEST(Orientation, CopyKeepsTheMatrixWhereTheContainerStoresIt) {
  const std::string in = WithMatrix(CornerClip(320, 240), "matrix_for_copy.mp4", {0, -kMatrixOne, kMatrixOne, 0});
  for (const char* ext : {".mp4", ".mov", ".mkv"}) {
    const std::string want = ToolConvert(in, "-c copy", std::string("tool_turned_copy") + ext);
    ASSERT_FALSE(want.empty());
    const std::string out = OutPath(std::string("turned_copy") + ext);
    ConvertRecord rec = RunCopy({in}, out);
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << ext << ": " << rec.error;
    EXPECT_EQ(ProbeEntry(out, "stream=width,height", "v:0"), "320\n240") << ext;
    EXPECT_EQ(DisplayMatrix(out), DisplayMatrix(want)) << ext;
    if (std::strcmp(ext, ".mkv") != 0) {
      EXPECT_EQ(DisplayMatrix(out), DisplayMatrix(in)) << ext;
    }
  }
}
}  // namespace
