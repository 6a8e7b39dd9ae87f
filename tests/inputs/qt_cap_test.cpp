/*
 * Tests the qtcap camera input against a fake device supplied through the video device factory,
 * and against a real camera when /dev/video0 is usable. SetUp installs a factory that records the
 * requested index and returns a FakeCameraDevice bound to the fixture's FakeCamera, so tests can
 * read back from cam the width, height and sink that the input passed to Start. Frames reach the
 * input in one of two ways. Either the test calls Deliver on its own thread, or, when running is
 * set, a DeviceThread delivers frames whose fill byte is the running count. TearDown clears the
 * factory again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "inputs/QtCap.h"
#include "inputs/capture_devices.h"
#include "media/avlib.h"
#include "tests/inputs/inputs_support.h"

namespace {
// A camera the test drives: frames are delivered by Deliver, or by a thread
// of the device's own when running is set.
struct FakeCamera {
  int index = -1, width = 0, height = 0;
  bool opens = true;
  bool running = false;
  int limit = 0;  // frames the running device delivers before it stalls; 0: no limit
  // Atomic because the device thread increments it while the test thread polls it.
  std::atomic<int> delivered{0};
  TVideoFrameSink sink;
  // Calls the sink on the caller's thread; Start must have stored the sink first.
  void Deliver(TVideoFrameRef f) { sink(std::move(f)); }
};

class FakeCameraDevice : public IVideoCaptureDevice {
 public:
  explicit FakeCameraDevice(FakeCamera& cam) : cam_(cam) {}
  ~FakeCameraDevice() override { Stop(); }
  bool Start(int width, int height, TVideoFrameSink sink) override {
    // A camera that does not open makes the input's open return -1.
    if (!cam_.opens) return false;
    cam_.width = width, cam_.height = height, cam_.sink = std::move(sink);
    if (cam_.running)
      thread_.Start([this] {
        // Once limit frames are out, each step returns at once: the thread keeps running but the
        // camera stalls, e.g. limit 40 stops after fills 0 to 39.
        if (cam_.limit != 0 && cam_.delivered >= cam_.limit) return;
        // The fill byte is the delivered count cut to eight bits, and the rows have no padding.
        cam_.sink(MakeFrame(cam_.width, cam_.height, cam_.width * 4, static_cast<uint8_t>(cam_.delivered)));
        ++cam_.delivered;
      });
    return true;
  }
  void Stop() override { thread_.Stop(); }
  static TVideoFrameRef MakeFrame(int w, int h, int pitch, uint8_t fill) {
    auto f = std::make_shared<TVideoFrame>();
    f->Width = w, f->Height = h, f->BytesPerRow = pitch;
    // Padding bytes carry the fill too; e.g. 64 x 32 with pitch 272 gives 8704 bytes.
    f->Data.assign(static_cast<size_t>(pitch) * h, fill);
    return f;
  }

 private:
  FakeCamera& cam_;
  DeviceThread thread_;
};

class QtCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVideoDeviceFactory([this](int index) {
      cam.index = index;
      return std::make_unique<FakeCameraDevice>(cam);
    });
  }
  void TearDown() override { SetVideoDeviceFactory(nullptr); }
  uint8_t ReadFill() {
    std::vector<uint8_t> bytes = in.Next();
    // A failed read gives 0, which cannot be told apart from a frame filled with 0.
    return bytes.empty() ? 0 : bytes[0];
  }
  FakeCamera cam;
  OpenedInput in;
};
}  // namespace

TEST_F(QtCapTest, OpensTheNamedDeviceAndCopiesPaddedRows) {
  // The name gives the index, width and height; spaces after the commas are accepted.
  ASSERT_EQ(in.Open("qtcap", "1, 64, 32"), 0);
  EXPECT_EQ(cam.index, 1);
  EXPECT_EQ(cam.width, 64);
  EXPECT_EQ(cam.height, 32);
  EXPECT_EQ(in.Par().format, AV_PIX_FMT_ARGB);
  EXPECT_EQ(in.Par().width, 64);
  EXPECT_EQ(in.Par().height, 32);
  EXPECT_EQ(in.ctx->streams[0]->r_frame_rate.num, 25);
  cam.Deliver(FakeCameraDevice::MakeFrame(64, 32, 64 * 4 + 16, 7));
  // The packet keeps the 272-byte padded rows (8704 bytes), not 256-byte rows.
  EXPECT_EQ(in.Next(), std::vector<uint8_t>((64 * 4 + 16) * 32, 7));
}

TEST_F(QtCapTest, EveryReadWaitsForAFrameNewerThanTheLastOne) {
  // An empty name falls back to device 0 at 320 x 240.
  ASSERT_EQ(in.Open("qtcap", ""), 0);
  EXPECT_EQ(cam.index, 0);
  EXPECT_EQ(cam.width, 320);
  EXPECT_EQ(cam.height, 240);
  cam.Deliver(FakeCameraDevice::MakeFrame(320, 240, 1280, 1));
  // Only the newest unread frame is kept.
  cam.Deliver(FakeCameraDevice::MakeFrame(320, 240, 1280, 2));  // replaces the unread one
  EXPECT_EQ(ReadFill(), 2);
  // No frame since: the read waits for the next one instead of repeating 2.
  std::atomic<int> got{-1};
  // The read blocks until a newer frame arrives, so it runs on another thread while this one
  // delivers.
  std::thread reader([&] { got = ReadFill(); });
  cam.Deliver(FakeCameraDevice::MakeFrame(320, 240, 1280, 3));
  reader.join();
  EXPECT_EQ(got, 3);
  // A null frame marks the end, after which reads return EIO.
  cam.Deliver(nullptr);  // the device stopped delivering
  EXPECT_EQ(in.Read(), AVERROR(EIO));
}

TEST_F(QtCapTest, DeviceThatDoesNotOpenFailsTheOpen) {
  cam.opens = false;
  EXPECT_EQ(in.Open("qtcap", "0,64,48"), -1);
  // A name that does not parse gives EINVAL rather than the -1 of a failed device.
  EXPECT_EQ(in.Open("qtcap", "0,x,48"), AVERROR(EINVAL));
  SetVideoDeviceFactory(nullptr);  // the V4L2 devices: there is no /dev/video99
  // Without the fake factory, the open goes to the real devices, and a missing one gives -1.
  EXPECT_EQ(in.Open("qtcap", "99,64,48"), -1);
}

TEST_F(QtCapTest, ConversionOfALiveCameraStopsCleanly) {
  cam.running = true;
  const std::string out = OutPath("qtcap.nut");
  ConvertRecord rec = ConvertOwnInput("qtcap", "0,16,8", out, 0.2);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "stream=codec_name,width,height", "v:0"), "rawvideo\n16\n8");
  EXPECT_GT(PacketCount(out, "v:0"), 1);
}

TEST_F(QtCapTest, StopEndsAConversionWaitingForAStalledCamera) {
  cam.running = true;
  cam.limit = 40;
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, "0,16,8", OutPath("stalled.nut"));
  c.ConvertOptions().InputFormats().Add("qtcap");
  c.Convert();
  // Waits until all 40 frames are out, so the input is left waiting for a frame that never comes.
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return cam.delivered == cam.limit; }, 20000));
  // Stop has to end that wait; the record must show "stopped" and then "complete".
  c.Stop();
  EXPECT_TRUE(WaitIdle(c, 20000));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
}

TEST(QtCapDevice, RealCameraDeliversFrames) {
  // Skipped unless the device node can be both read and written.
  if (access("/dev/video0", R_OK | W_OK) != 0) GTEST_SKIP() << "no camera at /dev/video0";
  const std::string out = OutPath("camera.nut");
  ConvertRecord rec = ConvertOwnInput("qtcap", "0,64,48", out, 0.5);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(ProbeEntry(out, "stream=width,height", "v:0"), "64\n48");
}
