/*
 * Tests copying pixels between raw 4-byte-per-pixel frames and IGUIBitmap objects, along with
 * small helpers: time and millisecond text, colour conversion, median of three, FourCC packing,
 * and parsing stream handles out of URLs. FakeBitmap stands in for a GUI bitmap: its rows can be
 * longer than the pixels need, with the extra bytes set to 0xEE so that any write into them shows,
 * and it counts maps and unmaps and can refuse to be mapped. Frame builds source pictures whose
 * bytes differ, so a misplaced byte is caught.
 */
#include "media/avhelpers.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/errors.h"
#include "media/handles.h"

namespace {
// A bitmap whose rows may be padded, with the padding bytes marked.
class FakeBitmap : public IGUIBitmap {
 public:
  // Every byte starts as 0xEE, so bytes that no copy touched still read 0xEE afterwards.
  FakeBitmap(int w, int h, int pitch) : w_(w), h_(h), pitch_(pitch), pixels(size_t(pitch) * h, 0xEE) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  // Width or height changes go through Resize, which makes rows tightly packed (pitch w*4) and
  // zero-filled; this is how an empty bitmap gets sized in the view test.
  void SetWidth(int w) override { Resize(w, h_); }
  void SetHeight(int h) override { Resize(w_, h); }
  // The read/write flag is ignored; returning null when not mappable lets the tests check that
  // copies give up without writing.
  uint8_t* Map(bool, int& pitch) override {
    if (!mappable) return nullptr;
    ++maps;
    pitch = pitch_;
    return pixels.data();
  }
  void Unmap() override { ++unmaps; }
  void Resize(int w, int h) {
    w_ = w;
    h_ = h;
    pitch_ = w * 4;
    pixels.assign(size_t(pitch_) * h, 0);
  }
  int w_, h_, pitch_;
  std::vector<uint8_t> pixels;
  bool mappable = true;
  int maps = 0, unmaps = 0;
};

// Byte i holds (i*7+1) mod 256, e.g. 1, 8, 15, so neighbouring bytes and rows differ.
std::vector<uint8_t> Frame(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7 + 1);
  return f;
}
}  // namespace

TEST(Bitmap, CopyToPaddedRowsFillsEachRowAndKeepsThePadding) {
  // Each row needs 3*4 = 12 bytes of the 16-byte pitch, leaving 4 padding bytes per row that must
  // stay 0xEE.
  const int w = 3, h = 2, pitch = 16;
  auto frame = Frame(w, h);
  FakeBitmap bmp(w, h, pitch);
  CopyDataToBmp(frame.data(), bmp, w, h);
  for (int y = 0; y < h; ++y) {
    // The bitmap is indexed by its pitch and the frame by its packed width, w*4.
    for (int x = 0; x < w * 4; ++x) EXPECT_EQ(bmp.pixels[y * pitch + x], frame[y * w * 4 + x]);
    for (int x = w * 4; x < pitch; ++x) EXPECT_EQ(bmp.pixels[y * pitch + x], 0xEE);
  }
  // One copy unmaps exactly once.
  EXPECT_EQ(bmp.unmaps, 1);
}

TEST(Bitmap, ViewResizesEmptyBitmapAndChecksSizesBackwards) {
  const int w = 4, h = 3;
  auto frame = Frame(w, h);
  // The view refers to frame's memory, so copies back from a bitmap land in frame itself.
  TAVBitmap view(frame.data(), w, h);
  FakeBitmap bmp(0, 0, 0);
  // The 0x0 bitmap is resized to the view's 4x3 before the copy.
  view.CopyDataToBitmap(bmp);
  EXPECT_EQ(bmp.Width(), w);
  EXPECT_EQ(bmp.Height(), h);
  // After Resize the bitmap is packed at pitch 16, so its bytes match the frame one for one.
  EXPECT_EQ(std::vector<uint8_t>(bmp.pixels.begin(), bmp.pixels.end()), frame);

  bmp.pixels[0] = 99;
  // Copying back carries the changed first byte into frame.
  view.CopyDataFromBitmap(bmp);
  EXPECT_EQ(frame[0], 99);

  // Width 3 and height 4 are both wrong; the width error is the one reported.
  FakeBitmap narrow(w - 1, h + 1, (w - 1) * 4);
  try {
    view.CopyDataFromBitmap(narrow);
    FAIL();
  } catch (const EAVError& e) {
    EXPECT_STREQ(e.what(), "Bitmap Width incorrect");
  }
  FakeBitmap low(w, h - 1, w * 4);
  // Correct width with one row too few also throws.
  EXPECT_THROW(view.CopyDataFromBitmap(low), EAVError);
}

TEST(Bitmap, UnmappableBitmapIsLeftAloneAndPaddedReadIsOneBlock) {
  auto frame = Frame(2, 2);
  FakeBitmap bmp(2, 2, 8);
  bmp.mappable = false;
  CopyDataToBmp(frame.data(), bmp, 2, 2);
  // The copy must leave an unmappable bitmap untouched.
  EXPECT_EQ(bmp.pixels[0], 0xEE);

  FakeBitmap padded(2, 2, 12);
  // Byte i of the 2x2 bitmap at pitch 12 holds i, so each output byte shows which source offset it
  // came from.
  for (size_t i = 0; i < padded.pixels.size(); ++i) padded.pixels[i] = uint8_t(i);
  std::vector<uint8_t> out(16, 0);
  CopyBmpToData(out.data(), padded, 16);
  // Reading 16 bytes yields offsets 0 to 15: row 0's 8 pixel bytes, its 4 padding bytes, then row
  // 1's first pixel.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i);  // rows come out shifted, as documented
}

TEST(Helpers, TimeStrings) {
  // Hours are not wrapped (360000 gives 100) and fields are not zero-padded; -61 gives -1 minute
  // and -1 second, as with truncating division and remainder.
  const std::pair<int64_t, const char*> cases[] = {{90, "0:1:30"},      {36000, "10:0:0"},
                                                   {3599, "0:59:59"},   {3600, "1:0:0"},
                                                   {360000, "100:0:0"}, {-61, "0:-1:-1"},
                                                   {0, "0:0:0"}};
  // The seconds value is printed on failure to identify the case.
  for (auto& [secs, text] : cases) EXPECT_EQ(GetTimeString(secs), text) << secs;
  // Microseconds as seconds to the millisecond, over the whole range.
  const std::pair<int64_t, const char*> us[] = {{0, "0.000"},
                                                {1499, "0.001"},
                                                {1500, "0.002"},
                                                {-1500, "-0.002"},
                                                {-999, "-0.001"},
                                                {-499, "0.000"},
                                                {5000000, "5.000"},
                                                {INT64_MAX, "9223372036854.776"},
                                                {INT64_MIN, "-9223372036854.776"}};
  // Halves round away from zero (1500 to 0.002, -1500 to -0.002), -499 rounds to 0.000 with no
  // minus sign, and both int64 limits convert without overflow.
  for (auto& [t, text] : us) EXPECT_EQ(MillisecondsText(t), text) << t;
}

TEST(Helpers, ColourMedianAndFourCC) {
  // The top (alpha) byte is cleared and the RGB bytes are kept.
  EXPECT_EQ(AlphaColor2CColor(0xFFFF0000u), 0x00FF0000u);
  EXPECT_EQ(AlphaColor2CColor(0x80123456u), 0x00123456u);
  // mid_pred returns the median of three, e.g. (-7, 100, 4) gives 4.
  EXPECT_EQ(mid_pred(3, 1, 2), 2);
  EXPECT_EQ(mid_pred(5, 5, 1), 5);
  EXPECT_EQ(mid_pred(-7, 100, 4), 4);
  // The first character goes into the lowest byte: 'a' is 0x61.
  EXPECT_EQ(MAKEFOURCC('a', 'b', 'c', 'd'), 0x64636261u);
}

TEST(Helpers, StreamUrlsNameRegisteredObjectsOnly) {
  int object = 0;
  int32_t h = RegisterObjectHandle(&object);
  const std::string n = std::to_string(h);
  // The lookup accepts the decimal handle with or without "stream:" and with an extension after
  // it, and also $-prefixed hex.
  EXPECT_EQ(GetStreamFromUrl("stream:" + n + ".mp4"), &object);
  EXPECT_EQ(GetStreamFromUrl(n), &object);
  char hex[16];
  snprintf(hex, sizeof hex, "$%X", h);
  EXPECT_EQ(GetStreamFromUrl(std::string("stream:") + hex), &object);
  UnregisterObjectHandle(h);
  // After unregistering, the same URL gives null.
  EXPECT_EQ(GetStreamFromUrl("stream:" + n + ".mp4"), nullptr);  // unknown: no dereference

  const std::pair<const char*, int32_t> numbers[] = {
      {"stream:1234.mp4", 1234}, {"stream:$4D2", 1234}, {"1234", 1234}, {"0x4d2", 1234},
      {" -5", -5},           {"$FFFFFFFF", -1}};
  for (auto& [url, value] : numbers) EXPECT_EQ(GetStreamHandleFromUrl(url), value) << url;
  // Rejected: a number with two dots, an empty number, a value just past the int32 maximum, nine
  // hex digits, and trailing letters.
  for (const char* bad : {"stream:12.34.mp4", "stream:", "2147483648", "$123456789", "12a"}) {
    try {
      GetStreamHandleFromUrl(bad);
      ADD_FAILURE() << bad;
    } catch (const EAVError& e) {
      // Only the fixed part of the message is checked, since the rest varies with the input.
      EXPECT_NE(std::string(e.what()).find("is not a valid integer value"), std::string::npos);
    }
  }
}
