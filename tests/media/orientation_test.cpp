#include "media/orientation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using T = TPictureTurn::Transpose;

struct TurnWay {
  const char* name;
  TPictureTurn turn;
  // The source pixel that lands at the turned picture's (x, y), for a
  // source of w x h.
  void (*from)(int x, int y, int w, int h, int& sx, int& sy);
};

const TurnWay kWays[] = {
    {"clock", {T::Clock}, [](int x, int y, int, int h, int& sx, int& sy) { sx = y, sy = h - 1 - x; }},
    {"cclock", {T::CClock}, [](int x, int y, int w, int, int& sx, int& sy) { sx = w - 1 - y, sy = x; }},
    {"cclock_flip", {T::CClockFlip}, [](int x, int y, int, int, int& sx, int& sy) { sx = y, sy = x; }},
    {"clock_flip", {T::ClockFlip}, [](int x, int y, int w, int h, int& sx, int& sy) { sx = w - 1 - y, sy = h - 1 - x; }},
    {"half", {T::None, true, true}, [](int x, int y, int w, int h, int& sx, int& sy) { sx = w - 1 - x, sy = h - 1 - y; }},
    {"hflip", {T::None, true, false}, [](int x, int y, int w, int, int& sx, int& sy) { sx = w - 1 - x, sy = y; }},
};

// Each source pixel holds its own place, so that every turned pixel tells
// where it came from.
uint32_t Place(int x, int y) { return static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x); }

}  // namespace

// A picture big enough to be turned on several cores, its sides no multiple
// of the tiles: every pixel of the turned picture is the one a turn of the
// whole picture puts there, the rows where one core's share meets the next
// and the last short tiles included, and nothing is written past a row.
TEST(TurnPictureTest, BigPictureTurnedInBandsLandsEveryPixelWhereTheTurnPutsIt) {
  const int w = 2501, h = 1699, srcPitch = w * 4 + 12;
  std::vector<uint8_t> src(static_cast<size_t>(srcPitch) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t v = Place(x, y);
      std::memcpy(&src[static_cast<size_t>(y) * srcPitch + 4 * x], &v, 4);
    }
  for (const TurnWay& way : kWays) {
    SCOPED_TRACE(way.name);
    const int outW = way.turn.SwapsAxes() ? h : w, outH = way.turn.SwapsAxes() ? w : h;
    const int dstPitch = outW * 4 + 8;
    std::vector<uint8_t> dst(static_cast<size_t>(dstPitch) * outH, 0xEE);
    TurnPicture(way.turn, src.data(), srcPitch, w, h, dst.data(), dstPitch);
    int wrong = 0;
    for (int y = 0; y < outH && wrong < 5; ++y) {
      for (int x = 0; x < outW && wrong < 5; ++x) {
        int sx = 0, sy = 0;
        way.from(x, y, w, h, sx, sy);
        uint32_t got = 0;
        std::memcpy(&got, &dst[static_cast<size_t>(y) * dstPitch + 4 * x], 4);
        if (got != Place(sx, sy)) {
          ADD_FAILURE() << "(" << x << ", " << y << ") holds (" << (got & 0xFFFF) << ", " << (got >> 16)
                        << "), not (" << sx << ", " << sy << ")";
          ++wrong;
        }
      }
      for (int b = outW * 4; b < dstPitch; ++b)
        if (dst[static_cast<size_t>(y) * dstPitch + b] != 0xEE) {
          ADD_FAILURE() << "row " << y << " written past its end";
          ++wrong;
          break;
        }
    }
  }
}
