/*
 * Checks the text parsing that the capture inputs share: whole 32-bit numbers in decimal or
 * hexadecimal, camera index, width and height from a name, and input format lookup by name.
 */
#include <gtest/gtest.h>

#include "inputs/QtCap.h"
#include "inputs/capture_common.h"
#include "media/registry.h"

TEST(ReferenceText, ReadsDecimalAndHexadecimalNumbers) {
  // $, 0x and X mark hexadecimal. Leading spaces and one sign are accepted, while trailing space,
  // a tab or two signs fail. Hexadecimal of up to 32 bits wraps to signed ($FFFFFFFF reads as -1),
  // whereas decimal beyond INT32_MAX fails.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"123456", true, 123456},   {"  +123456", true, 123456}, {"$1E240", true, 123456},
      {"0x1e240", true, 123456},  {"X1E240", true, 123456},    {"-42", true, -42},
      {"007", true, 7},           {"$000000001", true, 1},     {"$FFFFFFFF", true, -1},
      {"-$10", true, -16},        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},   {"$100000000", false, 0},    {"123456 ", false, 0},
      {"", false, 0},             {"$", false, 0},             {"0x", false, 0},
      {"12a", false, 0},          {"\t1", false, 0},           {"+-1", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = 0;
    // v is checked only on success; a failure may leave it as anything.
    EXPECT_EQ(ReadReferenceText(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ReferenceText, CameraParametersNeedExactlyThreeItems) {
  // Any count of items other than three, including the four items from a trailing comma, still
  // returns true but gives 0, 320, 240. Items are split by commas or spaces and read as reference
  // text, so $280 is 640.
  struct Case {
    const char* text;
    int index, width, height;
  } cases[] = {
      {"1,640,480", 1, 640, 480}, {"1", 0, 320, 240},          {"1,640", 0, 320, 240},
      {"", 0, 320, 240},          {"0, 640, 480", 0, 640, 480}, {"0 640 480", 0, 640, 480},
      {"2,$280,480", 2, 640, 480}, {"1,640,480,", 0, 320, 240},
  };
  for (const Case& c : cases) {
    int index = -1, width = -1, height = -1;
    EXPECT_TRUE(ParseParameters(c.text, index, width, height)) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
    EXPECT_EQ(width, c.width) << c.text;
    EXPECT_EQ(height, c.height) << c.text;
  }
  int index, width, height;
  // A non-numeric item among three is the failing case.
  EXPECT_FALSE(ParseParameters("a,640,480", index, width, height));
}

TEST(ReferenceText, InputNamesMatchRegardlessOfCase) {
  // Names match without regard to case but otherwise exactly: spaces, prefixes or extra characters
  // find nothing.
  for (const char* name : {"bmpcap", "BMPCAP", "BmpCap2", "Gdi", "QTCAP", "qtAudioCap", "AIR"})
    EXPECT_NE(FindOwnInputFormat(name), nullptr) << name;
  for (const char* name : {" bmpcap", "bmpcap ", "bmp", "qtcap2"})
    EXPECT_EQ(FindOwnInputFormat(name), nullptr) << name;
}
