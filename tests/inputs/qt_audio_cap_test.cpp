#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "inputs/QtAudioCap.h"
#include "media/avlib.h"
#include "media/avlog.h"
#include "tests/inputs/inputs_support.h"

namespace {
TAudioStreamBasicDescription Description(double rate, uint32_t flags, uint32_t bits, uint32_t channels = 2,
                                         uint32_t id = kAudioFormatLinearPCM) {
  TAudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = id;
  d.mFormatFlags = flags;
  d.mBitsPerChannel = bits;
  d.mChannelsPerFrame = channels;
  return d;
}

TAudioSampleBufferRef Buffer(const TAudioStreamBasicDescription& d, std::vector<std::vector<uint8_t>> planes) {
  auto b = std::make_shared<TAudioSampleBuffer>();
  b->Format = d;
  b->Planes = std::move(planes);
  return b;
}

// An audio input the test drives: Deliver hands over buffers; with a first
// buffer given, a thread of the device's own delivers it again and again.
struct FakeMicrophone {
  int index = -1;
  TAudioBufferSink sink;
  TAudioSampleBufferRef repeat;
  std::atomic<bool> started{false};
};

class FakeMicrophoneDevice : public IAudioCaptureDevice {
 public:
  explicit FakeMicrophoneDevice(FakeMicrophone& mic) : mic_(mic) {}
  ~FakeMicrophoneDevice() override { Stop(); }
  bool Start(TAudioBufferSink sink) override {
    mic_.sink = std::move(sink);
    mic_.started = true;
    if (mic_.repeat) thread_.Start([this] { mic_.sink(mic_.repeat); });
    return true;
  }
  void Stop() override { thread_.Stop(); }

 private:
  FakeMicrophone& mic_;
  DeviceThread thread_;
};

class QtAudioCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAudioDeviceFactory([this](int index) {
      mic.index = index;
      return std::make_unique<FakeMicrophoneDevice>(mic);
    });
  }
  void TearDown() override { SetAudioDeviceFactory(nullptr); }
  // Opens the input while the device's first buffer arrives from another thread.
  int OpenWithFirst(TAudioSampleBufferRef first) {
    std::thread device([&] {
      while (!mic.started) std::this_thread::yield();
      mic.sink(first);
    });
    int err = in.Open("qtaudiocap", "0");
    device.join();
    return err;
  }
  FakeMicrophone mic;
  OpenedInput in;
};

constexpr uint32_t kFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
constexpr uint32_t kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
}  // namespace

TEST(QtAudioCapFormat, PcmCodecOfEveryLayout) {
  const uint32_t F = kAudioFormatFlagIsFloat, B = kAudioFormatFlagIsBigEndian, S = kAudioFormatFlagIsSignedInteger,
                 P = kAudioFormatFlagIsPacked, N = kAudioFormatFlagIsNonInterleaved;
  struct Case {
    uint32_t bits, flags;
    AVCodecID id;
  } cases[] = {
      {32, F | B, AV_CODEC_ID_PCM_F32BE},      {32, F | P | N, AV_CODEC_ID_PCM_F32LE},
      {64, F | B | S, AV_CODEC_ID_PCM_F64BE},  {64, F, AV_CODEC_ID_PCM_F64LE},
      {8, S | B, AV_CODEC_ID_PCM_S8},          {8, 0, AV_CODEC_ID_PCM_U8},
      {16, S | B, AV_CODEC_ID_PCM_S16BE},      {16, S | P, AV_CODEC_ID_PCM_S16LE},
      {16, S, AV_CODEC_ID_PCM_S16LE_PLANAR},   {16, B, AV_CODEC_ID_PCM_U16BE},
      {16, P, AV_CODEC_ID_PCM_U16LE},          {16, 0, AV_CODEC_ID_NONE},
      {32, S | B, AV_CODEC_ID_PCM_S32BE},      {32, S, AV_CODEC_ID_PCM_S32LE},
      {32, B, AV_CODEC_ID_PCM_U32BE},          {32, P, AV_CODEC_ID_PCM_U32LE},
      {32, 0, AV_CODEC_ID_NONE},               {24, S | P, AV_CODEC_ID_NONE},
      {16, F, AV_CODEC_ID_NONE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PCMCodecOfDescription(Description(44100, c.flags, c.bits)), c.id) << c.bits << " " << c.flags;
  EXPECT_EQ(PCMCodecOfDescription(Description(44100, S | P, 16, 2, 0x2E6D7033)), AV_CODEC_ID_NONE);
}

TEST(QtAudioCapFormat, PlanesAreInterleavedSampleBySample) {
  TAudioSampleBuffer buf;
  buf.Planes = {{1, 2, 3, 4, 5, 6, 7, 8}, {11, 12, 13, 14}};
  std::vector<uint8_t> out(12);
  InterleaveSamples(buf, false, 4, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 7, 8}));
  InterleaveSamples(buf, true, 4, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14}));
  buf.Planes = {{1, 2, 3}, {4, 5}};  // not whole samples: nothing is read past a plane
  out.assign(5, 0);
  InterleaveSamples(buf, false, 2, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 4, 5, 3}));
}

TEST_F(QtAudioCapTest, FirstBufferFixesTheFormatAndPlanarReadsComeInterleaved) {
  const auto fmt = Description(22050.5, kFloatPacked | kAudioFormatFlagIsNonInterleaved, 32);
  ASSERT_EQ(OpenWithFirst(Buffer(fmt, {{1, 1, 1, 1, 2, 2, 2, 2}, {9, 9, 9, 9, 8, 8, 8, 8}})), 0);
  EXPECT_EQ(in.Par().codec_id, AV_CODEC_ID_PCM_F32LE);
  EXPECT_EQ(in.Par().sample_rate, 22050);
  EXPECT_EQ(in.Par().ch_layout.nb_channels, 2);
  EXPECT_EQ(in.Next(), (std::vector<uint8_t>{1, 1, 1, 1, 9, 9, 9, 9, 2, 2, 2, 2, 8, 8, 8, 8}));
  // Later buffers of another layout are still read as the first one said.
  mic.sink(Buffer(Description(44100, kSignedPacked, 16), {{1, 2}, {3, 4}}));
  mic.sink(Buffer(Description(44100, kSignedPacked, 16), {{5, 6, 7, 8}, {9, 10, 11, 12}}));
  EXPECT_EQ(in.Next(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(in.Next(), (std::vector<uint8_t>{5, 6, 7, 8, 9, 10, 11, 12}));
}

// A reader that falls behind gets every buffer the device delivered, in order,
// up to two seconds of them; beyond that the oldest are dropped and the log
// says how many.
TEST_F(QtAudioCapTest, LateReaderGetsEveryBufferUpToTwoSeconds) {
  struct Case {
    int delivered;    // 10 ms buffers after the first
    int first_read;   // the number of the first buffer read (0: the first)
    const char* log;  // "" when nothing may be dropped
  } cases[] = {{50, 0, ""}, {300, 101, "101 audio buffers dropped"}};
  const auto fmt = Description(44100, kSignedPacked, 16);
  auto buffer = [&](int n) { return Buffer(fmt, {std::vector<uint8_t>(441 * 4, static_cast<uint8_t>(n))}); };
  for (const Case& c : cases) {
    struct ThreadLog : IAVLogger {
      std::string text;
      ThreadLog() { AVLoggers::Add(std::this_thread::get_id(), this); }
      ~ThreadLog() override { AVLoggers::Remove(std::this_thread::get_id()); }
      void DoLog(int, const std::string& line) override { text += line; }
      int GetLogLevel() override { return AV_LOG_WARNING; }
    } logger;
    OpenedInput input;
    mic.started = false;
    std::thread device([&] {
      while (!mic.started) std::this_thread::yield();
      for (int n = 0; n <= c.delivered; ++n) mic.sink(buffer(n));
      mic.sink(nullptr);
    });
    const int opened = input.Open("qtaudiocap", "0");
    device.join();  // the whole burst arrives before the first read
    ASSERT_EQ(opened, 0);
    int expected = c.first_read;
    size_t bytes = 0;
    for (std::vector<uint8_t> p = input.Next(); !p.empty(); p = input.Next(), ++expected) {
      ASSERT_EQ(p, buffer(expected)->Planes[0]) << "buffer " << expected;
      bytes += p.size();
    }
    EXPECT_EQ(expected, c.delivered + 1);
    EXPECT_EQ(bytes, static_cast<size_t>(c.delivered + 1 - c.first_read) * 441 * 4);
    EXPECT_EQ(input.Read(), AVERROR(EIO));
    if (*c.log) {
      EXPECT_NE(logger.text.find(c.log), std::string::npos) << logger.text;
    } else {
      EXPECT_EQ(logger.text.find("dropped"), std::string::npos) << logger.text;
    }
  }
}

// Buffers read late, in a burst, keep the times they came at: the sound is
// not squeezed together.
TEST_F(QtAudioCapTest, LateBuffersKeepTheTimesTheyCameAt) {
  const auto fmt = Description(44100, kSignedPacked, 16);
  const auto buffer = Buffer(fmt, {std::vector<uint8_t>(441 * 4, 1)});
  constexpr int kBuffers = 10;
  std::thread device([&] {
    while (!mic.started) std::this_thread::yield();
    for (int n = 0; n < kBuffers; ++n) {
      mic.sink(buffer);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_EQ(in.Open("qtaudiocap", "0"), 0);
  device.join();  // every buffer waits before the first read
  int64_t last = AV_NOPTS_VALUE;
  for (int n = 0; n < kBuffers; ++n) {
    ASSERT_GE(in.Read(), 0);
    // The device slept at least 10 ms between buffers.
    if (last != AV_NOPTS_VALUE) {
      EXPECT_GE(in.pkt->pts - last, 9000) << "buffer " << n;
    }
    last = in.pkt->pts;
  }
}

TEST_F(QtAudioCapTest, FormatsWithoutACodecFailTheOpen) {
  EXPECT_EQ(OpenWithFirst(Buffer(Description(44100, kSignedPacked, 24), {{0, 0, 0}})), -1);
  EXPECT_EQ(in.ctx, nullptr);
  mic.started = false;
  EXPECT_EQ(OpenWithFirst(Buffer(Description(44100, kSignedPacked, 16, 2, 0x2E6D7033), {{0, 0}})), -1);
}

TEST_F(QtAudioCapTest, ConversionOfALiveDeviceIntoAWaveFile) {
  mic.repeat = Buffer(Description(44100.0, kSignedPacked, 16), {std::vector<uint8_t>(4 * 441, 0x10)});
  const std::string out = OutPath("qtaudiocap.wav");
  ConvertRecord rec = ConvertOwnInput("qtaudiocap", "0", out, 0.2);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name,sample_rate,channels", "a:0"), "pcm_s16le\n44100\n2");
  EXPECT_GT(PacketCount(out, "a:0"), 1);
}

// The ALSA backend reads a fixture through ALSA's file plugin, which this
// process's configuration makes the default device.
TEST(QtAudioCapDevice, AlsaDefaultDeviceThroughTheFilePlugin) {
  const std::string raw = MakeMedia("tone.raw", "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -f s16le");
  const std::string home = TestTempDir() + "/alsa-home";
  std::filesystem::create_directories(home);
  WriteFileBytes(home + "/.asoundrc",
                 [&] {
                   std::string conf = "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                                      raw + "\" format \"raw\" }\n";
                   return std::vector<uint8_t>(conf.begin(), conf.end());
                 }());
  setenv("HOME", home.c_str(), 1);
  OpenedInput in;
  ASSERT_EQ(in.Open("qtaudiocap", "0"), 0);
  EXPECT_EQ(in.Par().codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(in.Par().sample_rate, 44100);
  EXPECT_EQ(in.Par().ch_layout.nb_channels, 2);
  const std::vector<uint8_t> packet = in.Next();
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(packet.size() % 4, 0u);
  // The plugin reads its file as fast as it is asked and then gives silence:
  // a packet holds a piece of the tone or nothing but zeros.
  const std::vector<uint8_t> tone = ReadFileBytes(raw);
  const bool silent = std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0; });
  EXPECT_TRUE(silent || std::search(tone.begin(), tone.end(), packet.begin(), packet.end()) != tone.end());
}
