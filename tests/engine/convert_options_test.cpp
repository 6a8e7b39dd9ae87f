/*
 * Checks the option objects that configure a conversion: keyed advanced options, defaults at
 * creation, validating setters and Assign. Bad values are rejected in two ways: some setters throw
 * EAVError, others report a message to the test host. In both cases the old value is kept. Assign
 * copies only some stored fields, and copies nested objects rather than sharing them.
 */
#include "engine/AVConvertOptions.h"

#include <gtest/gtest.h>

#include "media/errors.h"
#include "tests/support/fixtures.h"

namespace {
// Runs fn and returns the message of any EAVError it throws, or an empty string if fn returns
// normally; other exceptions propagate.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EAVError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(ConvertOptions, SetOptionAppendsReplacesAndDeletes) {
  TAVConvertOptions o;
  // An empty value for a new key appends "b="; the same call again deletes that line, leaving a
  // count of 0.
  o.SetAdvancedOption("b", "");
  EXPECT_EQ(o.OutputOptions().Lines(), std::vector<std::string>{"b="});
  o.SetAdvancedOption("b", "");
  EXPECT_EQ(o.OutputOptions().Count(), 0);
  o.SetAdvancedOption("b", "1000");
  // Keys compare without case, so "B" replaces the "b=1000" line instead of adding a second one;
  // the "FRAMERATE" lookup below relies on the same rule.
  o.SetAdvancedOption("B", "2000");
  EXPECT_EQ(o.OutputOptions().Lines(), std::vector<std::string>{"B=2000"});
  o.SetInputOption("framerate", "25");
  EXPECT_EQ(o.InputOptions().Values("FRAMERATE"), "25");
}

TEST(ConvertOptions, DefaultsAtCreation) {
  TAVConvertOptions o;
  EXPECT_EQ(o.LimitFileSize(), HighInt64);
  EXPECT_EQ(o.RecordingTime(), HighInt64);
  EXPECT_EQ(o.ThreadCount(), 1);
  EXPECT_EQ(o.SwsFlags(), 4);
  EXPECT_EQ(o.AudioOptions().AudioVolume(), 256);
  EXPECT_FLOAT_EQ(o.AudioOptions().AudioQScale(), -99999.0f);
  EXPECT_EQ(o.VideoOptions().VideoSyncMethod(), -1);
  EXPECT_EQ(o.VideoOptions().FramePixFormat(), -1);
  EXPECT_EQ(o.VideoOptions().MaxFrames(), MaxInt);
  EXPECT_EQ(o.VideoOptions().FrameRate().num(), 0);  // not the stored default 25/1
  EXPECT_EQ(o.VideoOptions().FrameRate().den(), 0);
  EXPECT_FLOAT_EQ(o.MuxerOptions().MuxPreload(), 0.5f);
}

TEST(ConvertOptions, ValidatingSetters) {
  TVideoOptions v;
  v.SetVideoSyncMethod(255);
  EXPECT_EQ(v.VideoSyncMethod(), 255);
  // 255 is accepted while 254, 3 and -2 throw, and each failure leaves the stored 255 untouched.
  for (int bad : {254, 3, -2}) {
    EXPECT_EQ(ErrorOf([&] { v.SetVideoSyncMethod(bad); }), "Invalid Video Sync Method");
    EXPECT_EQ(v.VideoSyncMethod(), 255);
  }
  EXPECT_EQ(ErrorOf([&] { v.SetTopFieldFirst(2); }), "Invalid TopFieldFirst Value!");
  // The rejected 2 leaves TopFieldFirst at its default of -1.
  EXPECT_EQ(v.TopFieldFirst(), -1);

  TestHost().ClearMessages();
  v.SetPass(3);
  // SetPass does not throw: each of the three bad values adds one message to the test host and
  // keeps pass 3.
  for (int bad : {4, 100, -1}) v.SetPass(bad);
  EXPECT_EQ(v.Pass(), 3);
  EXPECT_EQ(TestHost().Messages(), std::vector<std::string>(3, "pass number can be only 0, 1, 2 or 3"));
  TestHost().ClearMessages();

  TAudioOptions a;
  a.SetAudioSampleFmt(sfS16);
  // sfAuto is ignored by the setter, so the earlier sfS16 survives.
  a.SetAudioSampleFmt(sfAuto);
  EXPECT_EQ(a.AudioSampleFmt(), sfS16);
  TAudioOptions fresh;
  a.Assign(&fresh);  // sfAuto does not overwrite
  EXPECT_EQ(a.AudioSampleFmt(), sfS16);
}

TEST(ConvertOptions, AssignCopiesStoredValuesOnly) {
  TAVConvertOptions src, dst;
  src.SetLimitFileSize(1000);
  src.SetProgramID(3);
  src.SetSynchronous(true);
  src.SetStartTime(5);
  src.SetOutputFormat("mp4");
  src.StreamMaps().Add("0:0");
  src.FilterOptions().ComplexFilters().Add("[0:v]null");
  src.VideoOptions().SetForceFPS(true);
  src.VideoOptions().SetFrameWidth(320);
  src.VideoOptions().FrameRate().Setnum(30);
  src.AudioOptions().SetEncoderAudioCodecName("aac");
  dst.Assign(&src);
  // LimitFileSize, ProgramID, Synchronous and ForceFPS are not copied and keep the destination's
  // defaults; the fields checked after them are.
  EXPECT_EQ(dst.LimitFileSize(), HighInt64);
  EXPECT_EQ(dst.ProgramID(), 0);
  EXPECT_FALSE(dst.Synchronous());
  EXPECT_FALSE(dst.VideoOptions().ForceFPS());
  EXPECT_EQ(dst.StartTime(), 5);
  EXPECT_EQ(dst.OutputFormat(), "mp4");
  EXPECT_EQ(dst.StreamMaps().Lines(), src.StreamMaps().Lines());
  EXPECT_EQ(dst.FilterOptions().ComplexFilters().Count(), 1);
  EXPECT_EQ(dst.VideoOptions().FrameWidth(), 320);
  EXPECT_EQ(dst.VideoOptions().FrameRate().num(), 30);
  EXPECT_EQ(dst.AudioOptions().AudioCodecName(), "aac");
  src.VideoOptions().FrameRate().Setnum(60);  // copies, not shares
  EXPECT_EQ(dst.VideoOptions().FrameRate().num(), 30);
}

TEST(ConvertOptions, AssignFromForeignOrNoSourceRaises) {
  TAudioOptions a;
  TVideoOptions v;
  // Both a null source and a source of another class throw, and the message names the source and
  // target classes.
  EXPECT_EQ(ErrorOf([&] { a.Assign(nullptr); }), "Cannot assign a nil to a TAudioOptions");
  EXPECT_EQ(ErrorOf([&] { a.Assign(&v); }), "Cannot assign a TVideoOptions to a TAudioOptions");
}
