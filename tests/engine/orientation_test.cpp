// Video whose display matrix turns or mirrors the picture (a phone held
// upright): encoding applies the matrix to the pictures and writes none; a
// copy keeps the matrix where the container stores one. FFmpeg's own command
// on the same input is the reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/engine/transcode_support.h"

namespace {
// 16.16 fixed point, as the matrix stores its first two columns.
constexpr int32_t kOne = 1 << 16;

struct Matrix {
  int32_t a, b, c, d;  // the turning part; no translation
};

// A video-only mp4 with a red block in its top left corner on blue, so that
// where the corner went shows how the picture was turned.
std::string CornerClip(int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // 4:4:4 takes odd sizes.
  return MakeMedia("corner_" + size + ".mp4", "-f lavfi -i " +
                                                  ShellQuote("color=c=blue:s=" + size +
                                                             ":r=25:d=1,format=yuv444p,drawbox=x=0:y=0:w=" +
                                                             std::to_string(width / 4) + ":h=" +
                                                             std::to_string(height / 4) + ":c=red:t=fill") +
                                                  " -c:v libx264");
}

void PutBE32(std::string& bytes, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(u >> (24 - 8 * i));
}

// A copy of an mp4 whose (only) track header carries the matrix m.
std::string WithMatrix(const std::string& src, const std::string& name, const Matrix& m) {
  std::ifstream in(src, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t tkhd = bytes.find("tkhd");
  // Version 0: version and flags, five 32-bit fields, 8 reserved bytes, four
  // 16-bit fields, then the nine matrix entries.
  if (tkhd == std::string::npos || bytes[tkhd + 4] != 0) return {};
  const size_t at = tkhd + 4 + 40;
  const int32_t entries[9] = {m.a, m.b, 0, m.c, m.d, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i) PutBE32(bytes, at + 4 * i, entries[i]);
  const std::string path = TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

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

struct TurnCase {
  const char* name;
  Matrix matrix;
  int width, height;  // of the source
};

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

INSTANTIATE_TEST_SUITE_P(
    Matrices, OrientationTest,
    ::testing::Values(TurnCase{"rotate90", {0, -kOne, kOne, 0}, 320, 240},
                      TurnCase{"rotate180", {-kOne, 0, 0, -kOne}, 320, 240},
                      TurnCase{"rotate270", {0, kOne, -kOne, 0}, 320, 240},
                      TurnCase{"hflip", {-kOne, 0, 0, kOne}, 320, 240},
                      TurnCase{"vflip", {kOne, 0, 0, -kOne}, 320, 240},
                      TurnCase{"transpose", {0, kOne, kOne, 0}, 320, 240},
                      TurnCase{"antitranspose", {0, -kOne, -kOne, 0}, 320, 240},
                      TurnCase{"rotate90_odd_size", {0, -kOne, kOne, 0}, 321, 241},
                      // 30 degrees: not a quarter turn, the frame keeps its size.
                      TurnCase{"rotate30", {56756, -32768, 32768, 56756}, 320, 240}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy keeps the matrix in containers that store one and drops it, as
// FFmpeg does, in those that cannot.
TEST(Orientation, CopyKeepsTheMatrixWhereTheContainerStoresIt) {
  const std::string in = WithMatrix(CornerClip(320, 240), "matrix_for_copy.mp4", {0, -kOne, kOne, 0});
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
