#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inputs/ScreenCap.h"
#include "media/avlib.h"
#include "tests/inputs/inputs_support.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace {
// A private X server of 320 x 240 pixels for each test; the inputs find it
// through DISPLAY.
class ScreenCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CommandOutput("command -v Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The display number and a newline, once it accepts clients. The pipe stays
    // open while the server runs: it may write to it more than once.
    displayfd_ = fds[0];
    std::string number;
    char c;
    while (read(displayfd_, &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    const std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (displayfd_ >= 0) close(displayfd_);
  }
  // Paints a rectangle of the root window in 0xRRGGBB.
  void Paint(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  pid_t pid_ = -1;
  int displayfd_ = -1;
  Display* dpy_ = nullptr;
};

class Region : public TScreenRegion {
 public:
  int w = 16, h = 8, left = 0, top = 0;
  int RegionWidth() override { return w; }
  int RegionHeight() override { return h; }
  int RegionLeft() override { return left; }
  int RegionTop() override { return top; }
};

// w * h opaque RGBA pixels of one colour.
std::vector<uint8_t> Solid(int w, int h, unsigned long rgb) {
  std::vector<uint8_t> v;
  for (int i = 0; i < w * h; ++i)
    v.insert(v.end(), {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb), 255});
  return v;
}
}  // namespace

TEST_F(ScreenCapTest, WholeScreenWhenTheNameIsZero) {
  Paint(0, 0, 320, 240, 0x336699);
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("gdi", "0", &in.ctx), 0);
  const AVCodecParameters* par = in.ctx->streams[0]->codecpar;
  EXPECT_EQ(par->width, 320);
  EXPECT_EQ(par->height, 240);
  EXPECT_EQ(par->format, AV_PIX_FMT_RGBA);
  EXPECT_EQ(in.ctx->streams[0]->r_frame_rate.num, 25);
  EXPECT_EQ(in.Next(), Solid(320, 240, 0x336699));
}

TEST_F(ScreenCapTest, RegionMovesBetweenReadsWithItsSizeFixedAtOpen) {
  Paint(10, 20, 16, 8, 0xFF0000);
  Paint(100, 50, 16, 8, 0x00FF00);
  Paint(300, 0, 20, 8, 0x0000FF);
  Region region;
  region.left = 10, region.top = 20;
  ScopedHandle h(static_cast<TScreenRegion*>(&region));
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("gdi", h.Text(), &in.ctx), 0);
  region.w = 50;  // no effect after open
  EXPECT_EQ(in.Next(), Solid(16, 8, 0xFF0000));
  region.left = 100, region.top = 50;
  EXPECT_EQ(in.Next(), Solid(16, 8, 0x00FF00));
  region.left = 312, region.top = 0;  // half off screen: the visible half fills the frame
  EXPECT_EQ(in.Next(), Solid(16, 8, 0x0000FF));
  region.left = 1000;  // nothing on screen: the previous frame again
  EXPECT_EQ(in.Next(), Solid(16, 8, 0x0000FF));
  AVFormatContext* ctx = nullptr;
  EXPECT_EQ(OpenOwnInput("gdi", "x", &ctx), AVERROR(EINVAL));
}

TEST_F(ScreenCapTest, ConversionCopiesTheRegionIntoAFile) {
  Paint(40, 40, 8, 4, 0xABCDEF);
  Region region;
  region.w = 8, region.h = 4, region.left = 40, region.top = 40;
  ScopedHandle h(static_cast<TScreenRegion*>(&region));
  const std::string out = OutPath("gdi.rgb");
  ConvertRecord rec = ConvertOwnInput("gdi", h.Text(), out, 0.2);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  const std::vector<uint8_t> frame = Solid(8, 4, 0xABCDEF), bytes = ReadFileBytes(out);
  ASSERT_GT(bytes.size(), frame.size());
  ASSERT_EQ(bytes.size() % frame.size(), 0u);
  for (size_t at = 0; at < bytes.size(); at += frame.size())
    ASSERT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + at)) << "frame at " << at;
}

// The screen is grabbed 25 times a second however fast the reader asks: ten
// reads span at least nine periods, and a 0.4 s recording holds about ten
// frames (a generous margin either way; the bound on time is a lower one).
TEST_F(ScreenCapTest, GrabsAtTheStreamRate) {
  Region region;
  region.w = 8, region.h = 4;
  ScopedHandle h(static_cast<TScreenRegion*>(&region));
  OpenedInput in;
  ASSERT_EQ(OpenOwnInput("gdi", h.Text(), &in.ctx), 0);
  EXPECT_GE(SecondsForReads(in, 10), 9 / 25.0);
  const int frames = FramesRecorded("gdi", h.Text(), 8 * 4 * 4, 0.4);
  EXPECT_GE(frames, 5);
  EXPECT_LE(frames, 12);
}

TEST(ScreenCapNoDisplay, OpenFailsWithoutAnXServer) {
  const char* old = getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":9999", 1);  // no server there
  AVFormatContext* ctx = nullptr;
  EXPECT_EQ(OpenOwnInput("gdi", "0", &ctx), -1);
  EXPECT_EQ(ctx, nullptr);
  if (old)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}
