// The frame hooks: the video-buffer event shows (and may change) every
// encoded picture, the audio-buffer event every encoded block of samples,
// and the statistics event every encoded video frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/engine/transcode_support.h"

namespace {
const std::vector<std::string> kComplete = {"complete"};

bool IsGreen(const uint8_t* p) { return p[1] > 180 && p[0] < 90 && p[2] < 90; }

// An H.264 clip with one key frame: later pictures are predicted from the
// first, so a change written into a shared picture would spread to them.
std::string LongGopClip() {
  return MakeMedia("longgop.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -preset ultrafast "
                                  "-g 100 -bf 0 -pix_fmt yuv420p");
}

// Paints the top-left 40x40 pixels of a picture green.
void PaintCornerGreen(TAVBitmap& bmp) {
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = bmp.Buffer() + (static_cast<size_t>(y) * bmp.VideoWidth() + x) * 4;
      p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
    }
}

TEST(FrameHooks, PaintedBitmapIsEncodedAndLaterFramesStayIntact) {
  const std::string out = OutPath("painted.mp4");
  int calls = 0, stats = 0;
  double last_time = -1;
  bool sizes_ok = true, times_rise = true;
  ConvertRecord rec = RunConvert({LongGopClip()}, out, [&](TAVConverter& c) {
    c.ConvertOptions().AudioOptions().SetAudioDisable(true);
    // One decoding thread: each picture is decoded after the one before it
    // has been shown (and painted).
    c.ConvertOptions().SetInputOption("threads", "1");
    c.OnVideoBuffer = [&](void*, TAVBitmap& bmp, double t, bool& modified) {
      sizes_ok = sizes_ok && bmp.VideoWidth() == 160 && bmp.VideoHeight() == 120;
      times_rise = times_rise && t >= last_time;
      last_time = t;
      if (calls++ != 0) return;
      PaintCornerGreen(bmp);
      modified = true;
    };
    c.OnVideoStats = [&](void*, int w, int h, double, double, int, double) {
      EXPECT_EQ(w, 160);
      EXPECT_EQ(h, 120);
      ++stats;
    };
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(stats, 50);
  EXPECT_TRUE(sizes_ok);
  EXPECT_TRUE(times_rise);
  RGBFrame first = ReadFrame(out, 0);
  ASSERT_FALSE(first.bytes.empty());
  EXPECT_TRUE(IsGreen(first.At(20, 20)));
  for (int n : {1, 10, 45}) {
    RGBFrame f = ReadFrame(out, n);
    ASSERT_FALSE(f.bytes.empty());
    EXPECT_FALSE(IsGreen(f.At(20, 20))) << "frame " << n;
  }
}

// A handler that shows only every tenth frame gets only those made into
// bitmaps; what it paints into them is still encoded, the rest pass untouched.
TEST(FrameHooks, OnlyTheWantedFramesReachTheVideoBufferEvent) {
  const std::string out = OutPath("wanted.mp4");
  int asked = 0;
  std::vector<double> shown;
  ConvertRecord rec = RunConvert({LongGopClip()}, out, [&](TAVConverter& c) {
    c.ConvertOptions().AudioOptions().SetAudioDisable(true);
    c.OnVideoBufferWanted = [&asked](void*) { return ++asked % 10 == 0; };
    c.OnVideoBuffer = [&shown](void*, TAVBitmap& bmp, double t, bool& modified) {
      shown.push_back(t);
      PaintCornerGreen(bmp);
      modified = true;
    };
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(asked, 50);
  ASSERT_EQ(shown.size(), 5u);
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i], (10.0 * static_cast<double>(i) + 9) / 25, 0.041) << i;
  for (int n : {8, 9, 10, 19, 20}) {
    RGBFrame f = ReadFrame(out, n);
    ASSERT_FALSE(f.bytes.empty());
    EXPECT_EQ(IsGreen(f.At(20, 20)), n % 10 == 9) << "frame " << n;
  }
}

// The size handed with each block must match what its pointer holds: one
// channel's plane for planar samples, all channels for interleaved ones.
TEST(FrameHooks, AudioBufferSizeMatchesThePointer) {
  struct Case {
    const char* output;
    const char* format;
  };
  for (const Case& k : {Case{"stereo.m4a", "fltp"}, Case{"stereo.wav", "s16"}}) {
    int64_t total = 0;
    const std::string out = OutPath(k.output);
    ConvertRecord rec = RunConvert({ClipMp4()}, out, [&total](TAVConverter& c) {
      c.ConvertOptions().AudioOptions().SetAudioChannels(2);
      c.OnAudioBuffer = [&total](void*, const uint8_t* buf, int size) {
        // Touch every byte the size promises.
        volatile uint8_t sum = 0;
        for (int i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
        total += size;
      };
    });
    ASSERT_EQ(rec.events, kComplete) << k.output << ": " << rec.error << ": " << rec.lastError;
    EXPECT_EQ(ProbeEntry(out, "stream=sample_fmt", "a:0"), k.format);
    // Two seconds at 44100 Hz: 4 bytes a sample of one float plane, or of
    // two interleaved 16-bit channels.
    EXPECT_NEAR(static_cast<double>(total), 2 * 44100 * 4, 2 * 44100 * 4 * 0.05) << k.output;
  }
}
// Palette pictures: the scaler reads them for the preview but cannot write
// them back, so a change made by the handler is dropped and the file converts.
TEST(FrameHooks, PalettePicturesConvertWithAPreview) {
  const std::string in =
      MakeMedia("palette.avi", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v png -pix_fmt pal8");
  const std::string out = OutPath("palette_out.avi");
  int calls = 0;
  ConvertRecord rec = RunConvert({in}, out, [&calls](TAVConverter& c) {
    c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName("png");
    c.OnVideoBuffer = [&calls](void*, TAVBitmap&, double, bool& modified) {
      ++calls;
      modified = true;
    };
  });
  ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
  EXPECT_EQ(ProbeEntry(out, "stream=pix_fmt", "v:0"), "pal8");
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(FrameCount(out, "v:0"), 10);
}

// Tiny and odd sizes: the scaler writes whole blocks, so the handler's
// picture and the picture written back must leave it room at their ends.
TEST(FrameHooks, TinyAndOddPicturesReachTheHandler) {
  struct Case {
    const char* name;
    const char* args;
    const char* codec;
  } cases[] = {
      {"tiny_vp8.webm", "-f lavfi -i testsrc2=size=8x8:rate=10:duration=1 -c:v libvpx", "libvpx"},
      {"two.mkv", "-f lavfi -i testsrc2=size=2x2:rate=10:duration=1 -c:v ffv1", "ffv1"},
      {"odd.mkv", "-f lavfi -i testsrc2=size=33x17:rate=10:duration=1 -c:v ffv1 -pix_fmt yuv444p", "ffv1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = OutPath(std::string("hooked_") + k.name);
    int calls = 0;
    ConvertRecord rec = RunConvert({MakeMedia(k.name, k.args)}, out, [&](TAVConverter& c) {
      c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName(k.codec);
      c.OnVideoBuffer = [&calls](void*, TAVBitmap& bmp, double, bool& modified) {
        ++calls;
        std::memset(bmp.Buffer(), 0x80, static_cast<size_t>(bmp.VideoWidth()) * bmp.VideoHeight() * 4);
        modified = true;
      };
    });
    ASSERT_EQ(rec.events, kComplete) << rec.error << ": " << rec.lastError;
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(FrameCount(out, "v:0"), 10);
  }
}
}  // namespace
