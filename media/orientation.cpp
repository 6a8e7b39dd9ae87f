#include "media/orientation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "media/avlib.h"

TPictureTurn StreamPictureTurn(const AVStream* st) {
  TPictureTurn turn;
  size_t size = 0;
  const auto* m = reinterpret_cast<const int32_t*>(
      av::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
  if (!m || size < 9 * sizeof(int32_t)) return turn;
  // Clockwise degrees in [0, 360); the matrix counts counterclockwise.
  const double angle = -std::round(av::av_display_rotation_get(m));
  if (std::isnan(angle)) return turn;
  const double clockwise = angle - 360 * std::floor(angle / 360);
  const double quarters = std::round(clockwise / 90);
  if (std::fabs(clockwise - 90 * quarters) >= 1.0) {
    turn.degrees = static_cast<int>(clockwise);
    return turn;
  }
  // A quarter turn swaps the axes: the signs of the crossed terms (a picture
  // row becomes a column) tell which of the four transpositions it is.
  if (static_cast<int>(quarters) % 2 == 1) {
    const bool b_pos = m[1] > 0, c_pos = m[3] > 0;
    using T = TPictureTurn::Transpose;
    turn.transpose = b_pos && c_pos ? T::CClockFlip : b_pos ? T::Clock : c_pos ? T::CClock : T::ClockFlip;
    return turn;
  }
  // Otherwise the axes stay: each one that points backwards is mirrored.
  turn.hflip = m[0] < 0;
  turn.vflip = m[4] < 0;
  return turn;
}

void TurnPicture(const TPictureTurn& turn, const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst,
                 int dstPitch) {
  using T = TPictureTurn::Transpose;
  // Where the source pixel of the turned picture's (x, y) is: x0 + x * dxX +
  // y * dxY across and y0 + x * dyX + y * dyY down.
  int x0 = 0, y0 = 0, dxX = 1, dxY = 0, dyX = 0, dyY = 1;
  switch (turn.transpose) {
    case T::CClockFlip:  // the main diagonal stays
      dxX = 0, dxY = 1, dyX = 1, dyY = 0;
      break;
    case T::Clock:  // the top left corner goes to the top right
      dxX = 0, dxY = 1, dyX = -1, dyY = 0, y0 = height - 1;
      break;
    case T::CClock:  // the top left corner goes to the bottom left
      dxX = 0, dxY = -1, dyX = 1, dyY = 0, x0 = width - 1;
      break;
    case T::ClockFlip:  // the other diagonal stays
      dxX = 0, dxY = -1, dyX = -1, dyY = 0, x0 = width - 1, y0 = height - 1;
      break;
    case T::None:
      if (turn.hflip) dxX = -1, x0 = width - 1;
      if (turn.vflip) dyY = -1, y0 = height - 1;
      break;
  }
  const int outW = turn.SwapsAxes() ? height : width, outH = turn.SwapsAxes() ? width : height;
  if (outW <= 0 || outH <= 0) return;
  // In tiles: a turned row reads down a column of the source, and a tile's
  // columns stay in the cache while its rows are written.
  constexpr int kTile = 32;
  const auto turnRows = [&](int from, int to) {
    for (int ty = from; ty < to; ty += kTile) {
      const int yEnd = std::min(ty + kTile, to);
      for (int tx = 0; tx < outW; tx += kTile) {
        const int xEnd = std::min(tx + kTile, outW);
        for (int y = ty; y < yEnd; ++y) {
          auto* row = dst + static_cast<ptrdiff_t>(y) * dstPitch;
          for (int x = tx; x < xEnd; ++x) {
            const int sx = x0 + x * dxX + y * dxY, sy = y0 + x * dyX + y * dyY;
            std::memcpy(row + 4 * x, src + static_cast<ptrdiff_t>(sy) * srcPitch + 4 * sx, 4);
          }
        }
      }
    }
  };
  // A big picture in bands of tile rows, one on each core: a 4K picture takes
  // 8 ms on one. A small one is not worth the threads.
  constexpr int64_t kPixelsPerBand = 1 << 20;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int tileRows = (outH + kTile - 1) / kTile;
  const int bands = static_cast<int>(
      std::clamp<int64_t>(static_cast<int64_t>(outW) * outH / kPixelsPerBand, 1, std::min(cores, tileRows)));
  const auto bandStart = [&](int band) { return std::min(outH, tileRows * band / bands * kTile); };
  std::vector<std::thread> helpers;
  helpers.reserve(bands - 1);
  for (int band = 1; band < bands; ++band) {
    try {
      helpers.emplace_back(turnRows, bandStart(band), bandStart(band + 1));
    } catch (const std::system_error&) {
      // No thread to be had: this one turns the band.
      turnRows(bandStart(band), bandStart(band + 1));
    }
  }
  turnRows(0, bandStart(1));
  for (std::thread& helper : helpers) helper.join();
}
