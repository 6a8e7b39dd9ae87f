/*
 * Produces turned and mirrored mp4 test clips. CornerClip encodes a one-second blue clip with a
 * red block in its top left corner through MakeMedia, WithMatrix copies such a clip with its track
 * header's display matrix overwritten, and TurnCases lists the matrices and source sizes to
 * combine them with. Every file lands in TestTempDir.
 */
#include "tests/support/turned_clips.h"

#include <fstream>
#include <iterator>

#include "tests/support/fixtures.h"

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

namespace {
void PutBE32(std::string& bytes, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  // Most significant byte first: kMatrixOne, 0x00010000, is written as 00 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(u >> (24 - 8 * i));
}
}  // namespace

std::string WithMatrix(const std::string& src, const std::string& name, const Matrix& m) {
  std::ifstream in(src, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes the first "tkhd" bytes anywhere in the file, so the source is expected to have one
  // track.
  const size_t tkhd = bytes.find("tkhd");
  // Version 0: version and flags, five 32-bit fields, 8 reserved bytes, four
  // 16-bit fields, then the nine matrix entries.
  if (tkhd == std::string::npos || bytes[tkhd + 4] != 0) return {};
  // tkhd + 4 is the version byte; 4 + 20 + 8 + 8 = 40 bytes later the matrix begins.
  const size_t at = tkhd + 4 + 40;
  // The third column, 0, 0, 1 << 30, is 2.30 fixed point: w is 1 and the translation is zero.
  const int32_t entries[9] = {m.a, m.b, 0, m.c, m.d, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i) PutBE32(bytes, at + 4 * i, entries[i]);
  const std::string path = TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

const std::vector<TurnCase>& TurnCases() {
  constexpr int32_t kOne = kMatrixOne;
  // Built once, on the first call, and returned by reference.
  static const std::vector<TurnCase> cases{
      {"rotate90", {0, -kOne, kOne, 0}, 320, 240},
      {"rotate180", {-kOne, 0, 0, -kOne}, 320, 240},
      {"rotate270", {0, kOne, -kOne, 0}, 320, 240},
      {"hflip", {-kOne, 0, 0, kOne}, 320, 240},
      {"vflip", {kOne, 0, 0, -kOne}, 320, 240},
      {"transpose", {0, kOne, kOne, 0}, 320, 240},
      {"antitranspose", {0, -kOne, -kOne, 0}, 320, 240},
      {"rotate90_odd_size", {0, -kOne, kOne, 0}, 321, 241},
      // 30 degrees: not a quarter turn, the frame keeps its size.
      {"rotate30", {56756, -32768, 32768, 56756}, 320, 240},
  };
  return cases;
}
