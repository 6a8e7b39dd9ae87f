// Clips whose display matrix turns or mirrors the picture (a phone held
// upright), for the tests of the converter and of the preview alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 16.16 fixed point, as the matrix stores its first two columns.
constexpr int32_t kMatrixOne = 1 << 16;

struct Matrix {
  int32_t a, b, c, d;  // the turning part; no translation
};

// A video-only mp4 with a red block in its top left corner on blue, so that
// where the corner went shows how the picture was turned.
std::string CornerClip(int width, int height);
// A copy of an mp4 whose (only) track header carries the matrix m, in
// TestTempDir(); "" when the header is not found.
std::string WithMatrix(const std::string& src, const std::string& name, const Matrix& m);

struct TurnCase {
  const char* name;
  Matrix matrix;
  int width, height;  // of the source
};
// Quarter turns, mirrors, both transpositions, an odd size and an angle that
// is no quarter turn.
const std::vector<TurnCase>& TurnCases();
