/*
 * Tests inputs named "bmpcap" and "bmpcap2", which capture an IGUIBitmap named by a handle's text.
 * Each read copies the bitmap's current RGBA pixels into one raw-video packet, stamped in
 * microseconds. Packets come at 30000/1001 per second. The "bmpcap2" form takes BitmapCapParams
 * whose callback is asked for bitmaps until it reports one ready.
 */
#include <gtest/gtest.h>

#include "inputs/BitmapCap.h"
#include "media/avlib.h"
#include "tests/inputs/inputs_support.h"

TEST(BitmapCap, FramesAreTheBitmapsPixelsWithRisingWallClockStamps) {
  TestBitmap bmp(640, 480, 0x80402010);
  ScopedHandle h(static_cast<IGUIBitmap*>(&bmp));
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("bmpcap", h.Text(), &in.ctx), 0);
  ASSERT_EQ(in.ctx->nb_streams, 1u);
  const AVStream* st = in.ctx->streams[0];
  EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(st->codecpar->format, AV_PIX_FMT_RGBA);
  EXPECT_EQ(st->codecpar->width, 640);
  EXPECT_EQ(st->codecpar->height, 480);
  EXPECT_EQ(st->time_base.num, 1);
  EXPECT_EQ(st->time_base.den, 1000000);
  EXPECT_EQ(st->r_frame_rate.num, 30000);
  EXPECT_EQ(st->r_frame_rate.den, 1001);

  // Both reads return the same pixels, but the second stamp is later, so stamps follow the clock
  // rather than picture changes.
  ASSERT_GE(ReadPacket(in.ctx, in.pkt), 0);
  ASSERT_EQ(in.pkt->size, 640 * 480 * 4);
  std::vector<uint8_t> first(in.pkt->data, in.pkt->data + in.pkt->size);
  const int64_t pts = in.pkt->pts;
  EXPECT_EQ(first, bmp.pixels);
  ASSERT_GE(ReadPacket(in.ctx, in.pkt), 0);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), in.pkt->data));
  EXPECT_GT(in.pkt->pts, pts);

  // Pixels changed after opening show up in the next packet, so each read copies the bitmap anew.
  bmp.Fill(0x01020304);
  ASSERT_GE(ReadPacket(in.ctx, in.pkt), 0);
  EXPECT_EQ(std::vector<uint8_t>(in.pkt->data, in.pkt->data + in.pkt->size), bmp.pixels);
}

TEST(BitmapCap, BadNamesFailTheOpenAndAnEmptyBitmapGivesEmptyPackets) {
  AVFormatContext* ctx = nullptr;
  EXPECT_EQ(OpenOwnInput("bmpcap", "", &ctx), AVERROR(EINVAL));
  TestBitmap bmp(4, 4);
  ScopedHandle h(static_cast<IGUIBitmap*>(&bmp));
  // A trailing space is refused, and an unknown handle gives ENOENT rather than EINVAL.
  EXPECT_EQ(OpenOwnInput("bmpcap", h.Text() + " ", &ctx), AVERROR(EINVAL));
  EXPECT_EQ(OpenOwnInput("bmpcap", std::to_string(h.Handle() + 1000), &ctx), AVERROR(ENOENT));
  EXPECT_EQ(ctx, nullptr);

  TestBitmap empty(0, 10);
  ScopedHandle he(static_cast<IGUIBitmap*>(&empty));
  OpenedInput in;
  // Leading spaces, a '+' and a '$' before hex digits are accepted as the same handle.
  ASSERT_EQ(OpenOwnInput("bmpcap", "  +$" + [&] {
    char buf[16];
    snprintf(buf, sizeof buf, "%X", he.Handle());
    return std::string(buf);
  }(), &in.ctx), 0);
  ASSERT_EQ(av::av_read_frame(in.ctx, in.pkt), 0);
  EXPECT_EQ(in.pkt->size, 0);
}

TEST(BitmapCap, ShrunkBitmapIsNotReadPastItsEnd) {
  TestBitmap bmp(8, 8);
  ScopedHandle h(static_cast<IGUIBitmap*>(&bmp));
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("bmpcap", h.Text(), &in.ctx), 0);
  // With fewer rows than at opening, the read fails instead of copying eight rows. Restoring the
  // height makes reads work again.
  bmp.SetHeight(4);
  EXPECT_EQ(ReadPacket(in.ctx, in.pkt), AVERROR(EINVAL));
  bmp.SetHeight(8);
  EXPECT_GE(ReadPacket(in.ctx, in.pkt), 0);
}

TEST(BitmapCap, RecordFormAsksTheCallbackUntilAFrameIsReady) {
  TestBitmap sizing(16, 8, 0);
  TestBitmap frames[3] = {TestBitmap(16, 8, 0x11111111), TestBitmap(16, 8, 0x22222222), TestBitmap(16, 8, 0x33333333)};
  int calls = 0;
  std::vector<IGUIBitmap*> seen;
  BitmapCapParams params;
  params.Bitmap = &sizing;
  // Comment states no effect; nothing below checks it.
  params.FrameSize = 7;  // has no effect
  params.Callback = [&](IGUIBitmap*& bitmap, bool& ready) {
    seen.push_back(bitmap);
    EXPECT_FALSE(ready);
    bitmap = &frames[calls % 3];
    ready = ++calls % 3 == 0;
  };
  ScopedHandle h(&params);
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("bmpcap2", h.Text(), &in.ctx), 0);
  // Reset after opening so that only the read's own callback calls are counted.
  calls = 0;
  seen.clear();
  // Call 1 sees null and gives frames[0], not ready. Call 2 sees frames[0] and gives frames[1],
  // not ready. Call 3 sees frames[1] and gives frames[2], ready, so the packet holds frames[2].
  ASSERT_GE(ReadPacket(in.ctx, in.pkt), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, (std::vector<IGUIBitmap*>{nullptr, &frames[0], &frames[1]}));
  ASSERT_EQ(in.pkt->size, 16 * 8 * 4);
  EXPECT_EQ(std::vector<uint8_t>(in.pkt->data, in.pkt->data + in.pkt->size), frames[2].pixels);
}

TEST(BitmapCap, ConversionCopiesTheFramesIntoAFile) {
  TestBitmap bmp(8, 4, 0xFF0000FF);
  ScopedHandle h(static_cast<IGUIBitmap*>(&bmp));
  const std::string out = OutPath("bmpcap.rgb");  // raw frames, one after the other
  ConvertRecord rec = ConvertOwnInput("bmpcap", h.Text(), out, 0.2);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  std::vector<uint8_t> bytes = ReadFileBytes(out);
  ASSERT_GT(bytes.size(), bmp.pixels.size());
  // A whole number of frames, each of 8x4x4 = 128 bytes, checked one by one below.
  ASSERT_EQ(bytes.size() % bmp.pixels.size(), 0u);
  for (size_t at = 0; at < bytes.size(); at += bmp.pixels.size())
    ASSERT_TRUE(std::equal(bmp.pixels.begin(), bmp.pixels.end(), bytes.begin() + at)) << "frame at " << at;
}

// A bitmap always holds a picture: it is copied 30000/1001 times a second
// however fast the reader asks, not as often as it can be.
TEST(BitmapCap, CopiesAtTheStreamRate) {
  TestBitmap bmp(8, 4, 0x11223344);
  ScopedHandle h(static_cast<IGUIBitmap*>(&bmp));
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("bmpcap", h.Text(), &in.ctx), 0);
  // Ten reads must span at least nine frame intervals, 9 × 1001 / 30000 ≈ 0.300 s.
  EXPECT_GE(SecondsForReads(in, 10), 9 * 1001 / 30000.0);
  // 0.4 s at about 29.97 per second is about 12 frames; the bounds allow for timing slack.
  const int frames = FramesRecorded("bmpcap", h.Text(), 8 * 4 * 4, 0.4);
  EXPECT_GE(frames, 6);
  EXPECT_LE(frames, 15);
}
