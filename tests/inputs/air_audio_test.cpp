/*
 * Tests an input named "air" that turns a format line into ALAC decoder settings and serves
 * packets from a queue. AirInput fills AirAudioParams with the line and the queue, and passes them
 * through a handle's text to OpenOwnInput. Opening gives one audio stream whose parameters and
 * 36-byte extradata come from the line. Reads then take queued packets in order and block while
 * the queue is empty. Once the queue is aborted, reads fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "inputs/AirAudio.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "tests/inputs/inputs_support.h"

namespace {
struct AirInput {
  TAVPacketQueue queue;
  AirAudioParams params;
  // Declared after params, so it is built after params exists and can take its address.
  ScopedHandle handle{&params};
  AVFormatContext* ctx = nullptr;
  explicit AirInput(const char* line) {
    params.FormatLine = line;
    params.Queue = &queue;
  }
  ~AirInput() { av::avformat_close_input(&ctx); }
  int Open() { return OpenOwnInput("air", handle.Text(), &ctx); }
  // Valid only after Open succeeded, because it dereferences ctx and its first stream.
  const AVCodecParameters& Par() const { return *ctx->streams[0]->codecpar; }
};

// ASSERT_EQ in a void helper returns from this helper only; the calling test carries on.
void PutPacket(TAVPacketQueue& q, int size, uint8_t fill) {
  AVPacket* p = av::av_packet_alloc();
  ASSERT_EQ(av::av_new_packet(p, size), 0);
  std::fill(p->data, p->data + size, fill);
  q.Put(p);
  av::av_packet_free(&p);
}

// Each byte becomes "XX " with a trailing space, so 36 bytes give 108 characters; b holds those
// three plus the terminator.
std::string Hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s;
}
}  // namespace

TEST(AirAudio, FormatLineGivesTheDecoderConfiguration) {
  // The expected frame size 352, 16 bits, 2 channels and 44100 Hz are values taken from this line.
  AirInput in("96 352 0 16 40 10 14 2 255 0 0 44100");
  ASSERT_EQ(in.Open(), 0);
  const AVCodecParameters& par = in.Par();
  EXPECT_EQ(par.codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(par.codec_id, AV_CODEC_ID_ALAC);
  EXPECT_EQ(par.sample_rate, 44100);
  EXPECT_EQ(par.ch_layout.nb_channels, 2);
  EXPECT_EQ(par.format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(par.frame_size, 352);
  EXPECT_EQ(par.bits_per_raw_sample, 16);
  ASSERT_EQ(par.extradata_size, 36);
  EXPECT_EQ(Hex(par.extradata, 36),
            "00 00 00 24 61 6C 61 63 00 00 00 00 00 00 01 60 00 10 28 0A 0E 02 00 00 "
            "00 00 00 00 00 00 00 00 00 00 AC 44 ");
}

TEST(AirAudio, BitDepthsAndShortLines) {
  struct Case {
    const char* line;
    int result;
    AVSampleFormat fmt;
    int sample_rate;
  } cases[] = {
      {"96 352 0 24 40 10 14 2 255 0 0 44100", 0, AV_SAMPLE_FMT_S32, 44100},
      {"96 352 0 8 40 10 14 2 255 0 0 8000", 0, AV_SAMPLE_FMT_U8, 8000},
      {"96 352 7 16 40 10 14 2 9 0 0 48000", 0, AV_SAMPLE_FMT_S16, 48000},
      {"96 352 0 16 40 10 14 2 255 0 0", 0, AV_SAMPLE_FMT_S16, 0},
      {"96 352 0 20 40 10 14 2 255 0 0 44100", -1, AV_SAMPLE_FMT_NONE, 0},
      {"97 352 0 16 40 10 14 2 255 0 0 44100", AVERROR_INVALIDDATA, AV_SAMPLE_FMT_NONE, 0},
      {nullptr, AVERROR_INVALIDDATA, AV_SAMPLE_FMT_NONE, 0},
  };
  for (const Case& c : cases) {
    AirInput in(c.line);
    ASSERT_EQ(in.Open(), c.result) << (c.line ? c.line : "null");
    // Failed opens leave no stream, so Par() would dereference a null context.
    if (c.result < 0) continue;
    EXPECT_EQ(in.Par().format, c.fmt) << c.line;
    EXPECT_EQ(in.Par().sample_rate, c.sample_rate) << c.line;
    // Holds for every line that opens, even the third case, whose third field is 7.
    EXPECT_EQ(in.Par().extradata[16], 0) << "compatible version";
    EXPECT_EQ(in.Par().extradata[22] | in.Par().extradata[23], 0) << "max run";
  }
}

TEST(AirAudio, ReadsTakeQueuedPacketsInOrderAndEndWhenTheQueueIsAborted) {
  AirInput in("96 352 0 16 40 10 14 2 255 0 0 44100");
  ASSERT_EQ(in.Open(), 0);
  PutPacket(in.queue, 10, 1);
  PutPacket(in.queue, 20, 2);
  AVPacket* pkt = av::av_packet_alloc();
  ASSERT_GE(ReadPacket(in.ctx, pkt), 0);
  EXPECT_EQ(pkt->size, 10);
  EXPECT_EQ(pkt->data[0], 1);
  const int64_t pts = pkt->pts;
  ASSERT_GE(ReadPacket(in.ctx, pkt), 0);
  EXPECT_EQ(pkt->size, 20);
  EXPECT_GT(pkt->pts, pts);

  // An empty queue blocks the read until the producer adds or aborts.
  std::thread producer([&] {
    PutPacket(in.queue, 30, 3);
    while (in.queue.PacketCount() != 0) std::this_thread::yield();
    in.queue.Abort();
  });
  ASSERT_GE(ReadPacket(in.ctx, pkt), 0);
  EXPECT_EQ(pkt->size, 30);
  EXPECT_LT(ReadPacket(in.ctx, pkt), 0);
  producer.join();
  av::av_packet_free(&pkt);
}

// ALAC packets of a file made by FFmpeg, fed through the queue, come out of a
// conversion as the same decodable stream.
TEST(AirAudio, ConversionOfQueuedAlacPackets) {
  const std::string src = MakeMedia("alac.m4a", "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -c:a alac");
  AVFormatContext* file = nullptr;
  ASSERT_EQ(av::avformat_open_input(&file, src.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(av::avformat_find_stream_info(file, nullptr), 0);
  const AVCodecParameters* fpar = file->streams[0]->codecpar;
  ASSERT_EQ(fpar->extradata_size, 36);
  const uint8_t* c = fpar->extradata;
  // Reads four bytes most-significant first.
  auto be32 = [](const uint8_t* p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; };
  // Builds a line from the cookie bytes at offsets 12, 17 to 21, 24, 28 and 32, with 96 first and
  // 0 in the third and ninth places. Opening it should reproduce the same 36 bytes, which the
  // block below checks.
  const std::string line = Format("96 %d 0 %d %d %d %d %d 0 %d %d %d", be32(c + 12), c[17], c[18], c[19], c[20],
                                   c[21], be32(c + 24), be32(c + 28), be32(c + 32));
  AirInput in(line.c_str());
  int packets = 0;
  AVPacket* pkt = av::av_packet_alloc();
  // Every packet is queued before the conversion starts. The count is compared with the decoded
  // frames at the end.
  while (av::av_read_frame(file, pkt) >= 0) {
    in.queue.Put(pkt);
    ++packets;
  }
  av::av_packet_free(&pkt);
  // Copied before the file is closed, because extradata belongs to the file's context.
  std::vector<uint8_t> cookie(c, c + 36);
  av::avformat_close_input(&file);
  {
    AirInput same(line.c_str());
    ASSERT_EQ(same.Open(), 0);
    EXPECT_EQ(Hex(same.Par().extradata, 36), Hex(cookie.data(), 36));
  }
  // The producer aborts the queue once the conversion has taken every packet.
  std::thread producer([&] {
    while (in.queue.PacketCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    in.queue.Abort();
  });
  const std::string out = OutPath("air.mka");
  ConvertRecord rec = ConvertOwnInput("air", in.handle.Text(), out, 0);
  producer.join();
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name,sample_rate,channels", "a:0"), "alac\n44100\n2");
  EXPECT_EQ(CommandOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                          ShellQuote(out)),
            std::to_string(packets) + "\n");
}
