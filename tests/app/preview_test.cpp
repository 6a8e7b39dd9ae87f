// The preview control: opening files (tiny and odd pictures, pictures the
// header does not describe, no pictures at all), the duration, the frame on
// screen at a requested time compared with ffmpeg's decode of it in many
// containers, painting, and the window's slider with its frame-time label.
#include "app/AVPreview.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "media/errors.h"
#include "tests/app/app_support.h"
#include "tests/engine/quiet_pipe.h"
#include "tests/support/fixtures.h"
#include "tests/support/turned_clips.h"

namespace {
std::string RedThenBlue() {
  return MakeMedia("red_blue.mp4",
                   "-f lavfi -i color=red:s=64x48:r=10:d=1 -f lavfi -i color=blue:s=64x48:r=10:d=1 "
                   "-filter_complex [0][1]concat=n=2:v=1 -c:v mpeg4 -g 5 -q:v 2");
}

enum class Colour { Red, Blue, Other };
Colour CentreColour(const QImage& img) {
  QColor c = img.pixelColor(img.width() / 2, img.height() / 2);
  if (c.red() > 200 && c.green() < 60 && c.blue() < 60) return Colour::Red;
  if (c.blue() > 200 && c.red() < 60 && c.green() < 60) return Colour::Blue;
  return Colour::Other;
}

class PreviewTest : public AppTest {};
}  // namespace

TEST_F(PreviewTest, ShowsTheFrameAtTheRequestedTime) {
  TAVPreview p;
  int actives = 0, errors = 0;
  p.OnActive = [&](void*) { ++actives; };
  p.OnError = [&](void*) { ++errors; };
  p.SetInputFile(RedThenBlue());
  p.SetActive(true);
  ASSERT_TRUE(p.Active());
  EXPECT_EQ(actives, 1);
  EXPECT_EQ(errors, 0);
  EXPECT_NEAR(p.Duration(), 2.0, 0.15);
  ASSERT_EQ(p.Bitmap().size(), QSize(64, 48));
  EXPECT_EQ(CentreColour(p.Bitmap()), Colour::Red);
  EXPECT_NEAR(p.timestamp(), 0.0, 0.001);

  struct {
    double at;
    Colour colour;
    double shown;  // the frame on screen at the request, not its key frame
  } steps[] = {{1.5, Colour::Blue, 1.5}, {0.2, Colour::Red, 0.2}, {1.2, Colour::Blue, 1.2}};
  const uchar* pixels = p.Bitmap().constBits();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    p.Settimestamp(s.at);
    EXPECT_EQ(CentreColour(p.Bitmap()), s.colour);
    EXPECT_NEAR(p.timestamp(), s.shown, 0.001);
  }
  EXPECT_EQ(p.Bitmap().constBits(), pixels);  // frames of one size reuse the bitmap

  p.SeekToFrame(13);
  EXPECT_NEAR(p.timestamp(), 1.3, 0.001);
  EXPECT_EQ(CentreColour(p.Bitmap()), Colour::Blue);
  p.Settimestamp(0.3);
  EXPECT_EQ(CentreColour(p.Bitmap()), Colour::Red);

  EXPECT_TRUE(AppHost().messages.empty());
  p.Settimestamp(5);
  ASSERT_EQ(AppHost().messages, std::vector<std::string>{"timestamp can not be large than stream duration!"});
  EXPECT_EQ(CentreColour(p.Bitmap()), Colour::Red);

  p.SetInputFile(RedThenBlue());  // closes; the frame shown stays
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(CentreColour(p.Bitmap()), Colour::Red);
}

// While a conversion runs the preview gives its decoder's pictures back; the
// frame shown stays, and later requests decode afresh.
TEST_F(PreviewTest, ReleasingTheDecoderKeepsTheFrameShown) {
  TAVPreview p;
  p.SetInputFile(RedThenBlue());
  p.SetActive(true);
  ASSERT_TRUE(p.Active());
  p.Settimestamp(1.5);
  const double shown = p.timestamp();
  p.ReleaseDecoder();
  EXPECT_TRUE(p.Active());
  EXPECT_EQ(CentreColour(p.Bitmap()), Colour::Blue);
  EXPECT_EQ(p.timestamp(), shown);
  for (const auto& [at, colour] : {std::pair{0.2, Colour::Red}, std::pair{1.2, Colour::Blue}}) {
    p.Settimestamp(at);
    EXPECT_EQ(CentreColour(p.Bitmap()), colour) << at;
  }
}

namespace {
// A transport stream that lists a picture stream which never carries a packet.
std::string EmptyPictureStream() {
  return MakeMedia("empty_picture.ts", "-f lavfi -i sine=d=1 -f lavfi -i testsrc2=s=64x48:d=1 -map 0:a -map 1:v "
                                       "-frames:v 0 -c:v libx264 -c:a mp2");
}
}  // namespace

// A file without pictures: sound alone, a listed picture stream without a
// packet, or one whose packets were all lost.
TEST_F(PreviewTest, FileWithoutPictureFailsToOpen) {
  const char* colour = "-f lavfi -i color=c=0x3070C0:s=64x64:r=10:d=1 ";
  const std::string files[] = {
      MakeMedia("tone.wav", "-f lavfi -i sine=d=1"),
      EmptyPictureStream(),
      MakeMedia("dropped.avi", std::string(colour) + "-f lavfi -i sine=d=1 -c:v mpeg4 -bsf:v noise=drop=1"),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    AppHost().messages.clear();
    TAVPreview p;
    int errors = 0;
    p.OnError = [&](void*) { ++errors; };
    p.SetInputFile(file);
    p.SetActive(true);
    EXPECT_FALSE(p.Active());
    EXPECT_EQ(errors, 1);
    EXPECT_NEAR(p.Duration(), 1.0, 0.1);
    // The owner learns that there is no picture; the control itself says nothing.
    EXPECT_FALSE(p.HasPicture());
    EXPECT_EQ(p.ErrorMessage(), "The file has no picture");
    EXPECT_TRUE(AppHost().messages.empty());
  }
  TAVPreview p;
  p.SetInputFile(TestTempDir() + "/missing.mp4");
  p.SetActive(true);
  EXPECT_FALSE(p.Active());
  EXPECT_FALSE(p.ErrorMessage().empty());
}

// A file whose pictures all fail to decode says so in a box, and the box
// does not stand over the picture of the file opened before.
TEST_F(PreviewTest, UndecodablePicturesShowNoPictureOfTheFileBefore) {
  const std::string good = MakeMedia("before_bad.mp4", "-f lavfi -i testsrc2=s=64x48:r=10:d=1 -c:v libx264");
  const std::string bad = MakeMedia("bad_jpegs.avi", "-f lavfi -i testsrc2=s=64x48:r=10:d=1 -c:v mjpeg -bsf:v noise=amount=1");
  TAVPreview p;
  p.SetInputFile(good);
  p.SetActive(true);
  ASSERT_TRUE(p.Active());
  ASSERT_FALSE(p.Bitmap().isNull());
  p.SetActive(false);
  bool pictureUnder = true;
  AppHost().onMessage = [&](const std::string&) { pictureUnder = !p.Bitmap().isNull(); };
  p.SetInputFile(bad);
  p.SetActive(true);
  AppHost().onMessage = nullptr;
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(AppHost().messages, std::vector<std::string>{"No picture could be decoded from the file"});
  EXPECT_FALSE(pictureUnder);
}

// A listed picture stream that never carries a packet, in a long recording
// or a live one, is looked for no longer than the conversion looks for it:
// the file is not read to its end. The input here is a pipe that sends 30 s
// of sound and then goes quiet without ending; it is let go after a while
// only so that a preview that waits for its end cannot hang the test.
TEST_F(PreviewTest, PictureThatNeverComesIsNotWaitedFor) {
  const std::string recording = MakeMedia(
      "never_pictures.ts", "-f lavfi -i sine=d=30 -f lavfi -i testsrc2=s=64x48:d=1 -filter_complex "
                           "[1:v]trim=start=100[v] -map [v] -map 0:a -c:v libx264 -preset ultrafast -c:a mp2");
  QuietPipe pipe(recording, QuietPipe::kWholeClip, false);
  std::atomic<bool> opened{false}, letGo{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!opened) {
      letGo = true;
      pipe.Release();
    }
  });
  TAVPreview p;
  p.SetInputFile(pipe.Url());
  p.SetActive(true);
  opened = true;
  watchdog.join();
  EXPECT_FALSE(letGo) << "the preview waited for the end of the input";
  EXPECT_FALSE(p.Active());
  EXPECT_FALSE(p.HasPicture());
  EXPECT_EQ(p.ErrorMessage(), "The file has no picture");
}

TEST_F(PreviewTest, ContainerStartTimeIsSoughtFirst) {
  TAVPreview p;
  p.SetInputFile(MakeMedia("start.ts", "-f lavfi -i testsrc2=s=64x48:r=10:d=1 -c:v mpeg2video"));
  p.SetActive(true);
  ASSERT_TRUE(p.Active());
  // The time is the first frame's own, on the container's time line, which
  // starts late in a transport stream.
  EXPECT_GE(p.StartTime(), 1.4 - 0.001);
  EXPECT_NEAR(p.timestamp(), p.StartTime(), 0.001);
}

// A time asked for counts from the file's start, even when it equals the
// shown frame's own time on the container's time line.
TEST_F(PreviewTest, TimeAskedForCountsFromTheFilesStart) {
  TAVPreview p;
  p.SetInputFile(MakeMedia("start3.ts", "-f lavfi -i testsrc2=s=64x48:r=10:d=3 -c:v mpeg2video"));
  p.SetActive(true);
  ASSERT_TRUE(p.Active());
  const double start = p.StartTime();
  ASSERT_GT(start, 1.0);
  p.Settimestamp(start);  // the first frame's own time, but from the start
  EXPECT_NEAR(p.timestamp(), 2 * start, 0.001);
}

TEST_F(PreviewTest, PaintingPlacesTheFrameByWrapMode) {
  const std::string big = MakeMedia("red640.mp4", "-f lavfi -i color=red:s=640x360:d=0.1 -c:v mpeg4 -q:v 2");
  const std::string small = MakeMedia("red160.mp4", "-f lavfi -i color=red:s=160x90:d=0.1 -c:v mpeg4 -q:v 2");
  struct {
    const std::string& file;
    TImageWrapMode mode;
    QRect drawn;
  } cases[] = {
      {big, TImageWrapMode::Fit, {0, 0, 320, 180}},       {small, TImageWrapMode::Fit, {80, 45, 160, 90}},
      {small, TImageWrapMode::Stretch, {0, 0, 320, 180}}, {small, TImageWrapMode::Original, {0, 0, 160, 90}},
      {big, TImageWrapMode::Original, {0, 0, 320, 180}},  {small, TImageWrapMode::Center, {80, 45, 160, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TAVPreview p;
    p.resize(320, 180);
    p.setAttribute(Qt::WA_OpaquePaintEvent);
    p.SetInputFile(c.file);
    p.SetActive(true);
    ASSERT_TRUE(p.Active());
    p.SetWrapMode(c.mode);
    QImage shot(320, 180, QImage::Format_RGB32);
    shot.fill(Qt::black);
    p.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    QRect red;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (QColor(shot.pixel(x, y)).red() > 128) red |= QRect(x, y, 1, 1);
    EXPECT_EQ(red, c.drawn);
  }
}

// A picture scaled smoothly is painted in bands of rows: the pixels are those
// of one smooth draw of the whole, no seam between the bands, also where
// the picture's top falls between two rows of the widget.
TEST_F(PreviewTest, SmoothPaintingInBandsGivesThePixelsOfOneDraw) {
  const std::string file = MakeMedia("bands.mp4", "-f lavfi -i testsrc2=s=704x400:d=0.1 -c:v mpeg4 -q:v 2");
  TAVPreview p;
  p.resize(321, 301);
  p.setAttribute(Qt::WA_OpaquePaintEvent);
  p.SetInputFile(file);
  p.SetActive(true);
  ASSERT_TRUE(p.Active());
  p.SetWrapMode(TImageWrapMode::Fit);
  QImage shot(p.size(), QImage::Format_RGB32), want(p.size(), QImage::Format_RGB32);
  shot.fill(Qt::black);
  want.fill(Qt::black);
  p.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
  const double ratio = 704.0 / 321;
  QRectF dst(0, 0, 704 / ratio, 400 / ratio);
  dst.moveCenter(QPointF(321 / 2.0, 301 / 2.0));
  ASSERT_GT(dst.height(), 128);
  ASSERT_NE(dst.top(), std::floor(dst.top()));
  {
    QPainter one(&want);
    one.setRenderHint(QPainter::SmoothPixmapTransform);
    one.drawImage(dst, p.Bitmap(), QRectF(0, 0, 704, 400));
  }
  int differ = 0;
  for (int y = 0; y < want.height(); ++y)
    for (int x = 0; x < want.width(); ++x) differ += shot.pixel(x, y) != want.pixel(x, y);
  EXPECT_EQ(differ, 0);
}

namespace {
// The presentation times (seconds on the container's time line) of a file's
// video frames, in the order ffmpeg decodes them.
std::vector<double> FrameTimes(const std::string& file) {
  std::vector<double> times;
  std::istringstream out(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                       "frame=best_effort_timestamp_time -of csv=p=0 " + ShellQuote(file)));
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  return times;
}

// Frame number n of a file as ffmpeg decodes it, in RGBA.
QImage FfmpegFrame(const std::string& file, int n, QSize size) {
  const std::string raw = CommandOutput("ffmpeg -nostdin -loglevel error -i " + ShellQuote(file) + " -vf " +
                                        ShellQuote("select=eq(n\\," + std::to_string(n) + ")") +
                                        " -frames:v 1 -f rawvideo -pix_fmt rgba -");
  if (raw.size() != static_cast<size_t>(size.width()) * size.height() * 4) return {};
  return QImage(reinterpret_cast<const uchar*>(raw.data()), size.width(), size.height(), QImage::Format_RGBA8888)
      .copy();
}

// 12 s with B-frames and key frames 10 s apart.
std::string KeysEvery10s() {
  return MakeMedia("keys10.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -c:v libx264 -g 250 -pix_fmt yuv420p");
}

// A transport stream, which starts well after 0.
std::string LateStart() {
  return MakeMedia("late.ts", "-f lavfi -i testsrc2=s=160x120:r=25:d=3 -c:v mpeg2video -g 25");
}

// Mean absolute difference of the colour channels of two pictures of one size.
double MeanDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 255;
  const QImage x = a.convertToFormat(QImage::Format_RGBA8888), y = b.convertToFormat(QImage::Format_RGBA8888);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int i = 0; i < x.width() * 4; ++i)
      if (i % 4 != 3) sum += std::abs(x.constScanLine(row)[i] - y.constScanLine(row)[i]);
  return sum / (x.width() * x.height() * 3.0);
}
}  // namespace

// Tiny, odd and unusual pictures open and show the colour ffmpeg decodes;
// none may write outside a picture buffer.
TEST_F(PreviewTest, TinyAndOddPicturesOpen) {
  const char* colour = "-f lavfi -i color=c=0x3070C0:s=64x64:r=10:d=0.5 ";
  struct {
    const char* name;
    std::string args;
    QSize size;
  } cases[] = {
      {"1x1.avi", std::string(colour) + "-vf scale=1:1 -c:v mpeg4", {1, 1}},
      {"2x2.webm", std::string(colour) + "-vf scale=2:2 -c:v libvpx", {2, 2}},
      {"2x2.mp4", std::string(colour) + "-vf scale=2:2 -c:v libx264 -pix_fmt yuv420p", {2, 2}},
      {"8x8.webm", "-f lavfi -i testsrc2=s=8x8:r=25:d=0.5 -c:v libvpx", {8, 8}},
      {"odd.mkv", std::string(colour) + "-vf scale=33:17 -c:v ffv1 -pix_fmt yuv420p", {33, 17}},
      {"palette.gif", std::string(colour) + "-vf scale=9:7 -pix_fmt pal8", {9, 7}},
      {"10bit.mkv", std::string(colour) + "-vf scale=31:9 -c:v ffv1 -pix_fmt yuv420p10le", {31, 9}},
      {"16bit.mkv", std::string(colour) + "-vf scale=7:5 -c:v ffv1 -pix_fmt yuv444p16le", {7, 5}},
      {"rgb48.mkv", std::string(colour) + "-vf scale=5:3 -c:v png -pix_fmt rgb48be", {5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHost().messages.clear();
    const std::string file = MakeMedia(c.name, c.args);
    TAVPreview p;
    p.SetInputFile(file);
    p.SetActive(true);
    ASSERT_TRUE(p.Active()) << p.ErrorMessage();
    EXPECT_TRUE(AppHost().messages.empty());
    ASSERT_EQ(p.Bitmap().size(), c.size);
    const QImage ref = FfmpegFrame(file, 0, c.size);
    ASSERT_FALSE(ref.isNull());
    const QPoint centre(c.size.width() / 2, c.size.height() / 2);
    const QColor shown = p.Bitmap().pixelColor(centre), want = ref.pixelColor(centre);
    EXPECT_NEAR(shown.red(), want.red(), 12);
    EXPECT_NEAR(shown.green(), want.green(), 12);
    EXPECT_NEAR(shown.blue(), want.blue(), 12);
    p.Settimestamp(0.25);  // a seek and the last frame
    p.Settimestamp(p.Duration());
    EXPECT_EQ(p.Bitmap().size(), c.size);
  }
}

// The picture shown for a time is the frame on screen at that time (the
// last one that starts at or before it), labelled with its own time, also
// across long key-frame intervals, B-frames, gaps and a late start.
TEST_F(PreviewTest, ShowsTheFrameOnScreenAtTheRequestedTime) {
  const std::string keys10 = KeysEvery10s();
  const std::string gap = MakeMedia(
      "gap.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=3 -vf 'select=not(between(n\\,20\\,40))' -vsync vfr "
                 "-c:v libx264 -g 50 -pix_fmt yuv420p");
  const std::string late = LateStart();
  struct {
    const std::string& file;
    std::vector<double> at;  // seconds from the file's start, in this order
  } cases[] = {
      {keys10, {7.37, 9.97, 10.0, 0.5, 0, 11.99, 12.0, 3.001}},
      {gap, {1.2, 0.78, 0.8, 1.65, 2.999, 0}},
      {late, {1.5, 0.33, 2.99, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<double> times = FrameTimes(c.file);
    ASSERT_FALSE(times.empty());
    TAVPreview p;
    p.SetInputFile(c.file);
    p.SetActive(true);
    ASSERT_TRUE(p.Active());
    const double start = p.StartTime();
    for (double at : c.at) {
      SCOPED_TRACE(at);
      p.Settimestamp(at);
      size_t n = 0;
      while (n + 1 < times.size() && times[n + 1] <= start + at + 1e-6) ++n;
      EXPECT_NEAR(p.timestamp(), times[n], 0.001);
      const QImage want = FfmpegFrame(c.file, static_cast<int>(n), p.Bitmap().size());
      const double shownDiff = MeanDifference(p.Bitmap(), want);
      EXPECT_LT(shownDiff, 3.0);
      if (n > 0) {
        const QImage before = FfmpegFrame(c.file, static_cast<int>(n - 1), p.Bitmap().size());
        EXPECT_GT(MeanDifference(p.Bitmap(), before), shownDiff + 3);
      }
    }
    EXPECT_TRUE(AppHost().messages.empty());
  }
}

// A file that does not tell its length still shows the frame at each time
// asked for, and the last one for a time past its end; its length is not
// taken for a time before its start.
TEST_F(PreviewTest, FileOfUnknownLengthShowsTheFramesAskedFor) {
  const std::string file = CommittedFixture("damaged/damaged-unknown-length.avi");
  TAVPreview p;
  p.SetInputFile(file);
  p.SetActive(true);
  ASSERT_TRUE(p.Active()) << p.ErrorMessage();
  EXPECT_FALSE(p.DurationKnown());
  ASSERT_NEAR(p.StartTime(), 1.0, 0.001);
  p.Settimestamp(0.5);  // the frame of 1.48 s on the file's time line, the 13th decoded
  EXPECT_NEAR(p.timestamp(), 1.48, 0.001);
  EXPECT_LT(MeanDifference(p.Bitmap(), FfmpegFrame(file, 12, p.Bitmap().size())), 3.0);
  p.Settimestamp(100);
  // The file's last frame: its halves are swapped, so it ends with the frame of 0.96 s.
  EXPECT_NEAR(p.timestamp(), 0.96, 0.001);
  EXPECT_TRUE(AppHost().messages.empty());
}

// The frame shown for a time asked in containers sought by position
// (transport and program streams) with key frames far apart, with B-frames,
// cut between key frames, with pictures that start long after the sound,
// with a coarse time base, and in MP4; compared with the frames ffmpeg
// decodes from each file's start.
namespace {
// The frames ffmpeg decodes from a file's start: their presentation times in
// seconds on the file's own time line, and their pictures in RGBA.
struct Decoded {
  double start = 0;  // the container's start time
  std::vector<double> times;
  std::vector<QImage> pictures;
};

Decoded DecodeWithFfmpeg(const std::string& file) {
  Decoded d;
  d.start = std::atof(ProbeEntry(file, "format=start_time").c_str());
  // Each frame's time, width and height.
  std::istringstream probe(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                         "frame=best_effort_timestamp_time,width,height -of csv=p=0 " +
                                         ShellQuote(file)));
  int w = 0, h = 0;
  for (std::string line; std::getline(probe, line);) {
    if (line.empty()) continue;
    // A last picture drained without a time follows the one before it by
    // the same spacing, as the conversion times it.
    const size_t n = d.times.size();
    d.times.push_back(line.rfind("N/A", 0) != 0 ? std::atof(line.c_str())
                      : n >= 2                  ? 2 * d.times[n - 1] - d.times[n - 2]
                                                : 0);
    if (const size_t comma = line.find(','); comma != std::string::npos)
      std::sscanf(line.c_str() + comma, ",%d,%d", &w, &h);
  }
  // Every decoded picture once, none repeated or dropped for a constant rate.
  const std::string raw = CommandOutput("ffmpeg -nostdin -loglevel error -i " + ShellQuote(file) +
                                        " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt rgba -");
  const size_t size = static_cast<size_t>(w) * h * 4;
  for (size_t at = 0; size && at + size <= raw.size(); at += size)
    d.pictures.push_back(
        QImage(reinterpret_cast<const uchar*>(raw.data() + at), w, h, QImage::Format_RGBA8888).copy());
  return d;
}

// The number of the frame on screen at a time asked (seconds from the start).
size_t FrameOnScreen(const Decoded& d, double asked) {
  size_t n = 0;
  while (n + 1 < d.times.size() && d.times[n + 1] <= d.start + asked + 1e-7) ++n;
  return n;
}

// The preview shows frame n: its time, and its picture rather than a
// neighbour's.
void ExpectFrame(const TAVPreview& p, const Decoded& d, size_t n) {
  ASSERT_LT(n, d.pictures.size());
  EXPECT_NEAR(p.timestamp(), d.times[n], 2e-6);
  const double shown = MeanDifference(p.Bitmap(), d.pictures[n]);
  EXPECT_LT(shown, 3.0);
  for (size_t m : {n - 1, n + 1}) {
    if (m >= d.pictures.size()) continue;
    EXPECT_GT(MeanDifference(p.Bitmap(), d.pictures[m]), shown + 3) << "frame " << m;
  }
}

const char* const kPicture = "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i sine=d=12 ";
// x264's own key-frame spacing, 250 pictures: 10 s.
const char* const kFarKeys = "-c:v libx264 -preset ultrafast -x264-params keyint=250:min-keyint=250:scenecut=0 ";

std::string FarKeysTs() { return MakeMedia("far_keys.ts", std::string(kPicture) + kFarKeys + "-c:a mp2 -shortest"); }

std::string CopyOf(const std::string& name) { return MakeMedia(name, "-i " + ShellQuote(FarKeysTs()) + " -c copy"); }

// The transport stream cut between its key frames, on a packet boundary, as
// a recording that starts late is.
std::string CutTs() {
  const std::string whole = FarKeysTs(), cut = TestTempDir() + "/cut.ts";
  RunCommand("tail -c +$((($(stat -c%s " + ShellQuote(whole) + ")/10/188)*188+1)) " + ShellQuote(whole) + " > " +
             ShellQuote(cut));
  return cut;
}

// Pictures that start `late` seconds after the sound.
std::string LatePictures(const std::string& name, int late, const std::string& codecs) {
  return MakeMedia(name, "-f lavfi -i sine=d=" + std::to_string(late + 2) +
                             ":samples_per_frame=64 -f lavfi -i testsrc2=s=160x120:r=25:d=2 -filter_complex "
                             "[1:v]setpts=PTS+" + std::to_string(late) + "/TB[v] -map [v] -map 0:a " + codecs);
}

struct PositionCase {
  const char* name;
  std::string (*file)();
};

void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class PreviewPositionTest : public AppTest, public ::testing::WithParamInterface<PositionCase> {};
}  // namespace

// Times just before and just after frames all through the file, in an order
// that jumps back and forth, then a slider dragged over the file's end.
TEST_P(PreviewPositionTest, ShowsTheFrameOnScreenAtEveryTimeAsked) {
  const std::string file = GetParam().file();
  const Decoded d = DecodeWithFfmpeg(file);
  ASSERT_GT(d.times.size(), 10u);
  ASSERT_EQ(d.pictures.size(), d.times.size());
  TAVPreview p;
  p.SetInputFile(file);
  p.SetActive(true);
  ASSERT_TRUE(p.Active()) << p.ErrorMessage();
  EXPECT_TRUE(p.HasPicture());
  EXPECT_NEAR(p.StartTime(), d.start, 2e-6);
  ExpectFrame(p, d, 0);

  // 1 ms into a frame, and 2 ms before it starts (inside the tick before it
  // when the time base is coarse); no frame here is that short.
  std::vector<double> asked;
  const double span = static_cast<double>(d.times.size() - 1);
  for (double at : {0.55, 0.83, 0.12, 0.97, 0.4, 0.02}) {
    const double first = d.times[static_cast<size_t>(std::lround(at * span))] - d.start;
    asked.insert(asked.end(), {first - 0.002, first + 0.001});
  }
  // Exactly where frames start, also when the file's start is no whole
  // microsecond.
  for (double at : {0.3, 0.71}) asked.push_back(d.times[static_cast<size_t>(std::lround(at * span))] - d.start);
  // Before the first picture (late pictures), and the file's start.
  asked.insert(asked.end(), {(d.times[0] - d.start) / 2, 0.0});
  for (double at : asked) {
    if (at < 0) continue;
    SCOPED_TRACE(at);
    p.Settimestamp(at);
    ExpectFrame(p, d, FrameOnScreen(d, at));
  }

  // The next frames after a seek, also once the decoder was given back.
  p.Settimestamp(asked[0]);
  const size_t n = FrameOnScreen(d, asked[0]);
  p.NextFrame();
  ExpectFrame(p, d, n + 1);
  p.ReleaseDecoder();
  p.NextFrame();
  ExpectFrame(p, d, n + 2);

  // A frame's number counts pictures at the stream's rate, also where the
  // prober did not reach them (pictures that begin late): the frame that
  // starts there, or within 10 ms after.
  const size_t k = d.times.size() * 2 / 3;
  const double frame = d.times[k + 1] - d.times[k];
  const int32_t number = static_cast<int32_t>(std::lround((d.times[k] - d.start) / frame));
  p.SeekToFrame(number);
  size_t m = FrameOnScreen(d, number * frame);
  if (d.times[m] - d.start < number * frame - 0.01 && m + 1 < d.times.size()) ++m;
  ExpectFrame(p, d, m);

  // A slider dragged in steps of 0.2 s up to the file's end, where the last
  // frame stays; it gives whole milliseconds.
  const int last = static_cast<int>(p.Duration() * 1000);
  for (int step = 6; step >= 0; --step) {
    const double at = std::max(last - 200 * step, 0) / 1000.0;
    SCOPED_TRACE(at);
    p.Settimestamp(at);
    ExpectFrame(p, d, FrameOnScreen(d, at));
  }
  ExpectFrame(p, d, d.times.size() - 1);
  EXPECT_TRUE(AppHost().messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Containers, PreviewPositionTest,
    ::testing::Values(
        PositionCase{"ts_far_keys", FarKeysTs},
        PositionCase{"ps_far_keys",
                     [] { return MakeMedia("far_keys.mpg", std::string(kPicture) + "-c:v mpeg2video -g 250 -c:a mp2"); }},
        PositionCase{"ts_b_frames",
                     [] {
                       return MakeMedia("b_frames.ts", std::string(kPicture) +
                                                           "-c:v libx264 -preset veryfast -bf 3 -x264-params "
                                                           "keyint=100:min-keyint=100:scenecut=0 -c:a mp2");
                     }},
        PositionCase{"ts_cut", CutTs},
        PositionCase{"mkv_late_pictures",
                     [] { return LatePictures("late12.mkv", 12, "-c:v libx264 -preset ultrafast -c:a pcm_s16le"); }},
        PositionCase{"ts_late_pictures",
                     [] { return LatePictures("late12.ts", 12, "-c:v libx264 -preset ultrafast -c:a mp2"); }},
        // Later than the span the other streams may run while pictures are
        // looked for: a file is looked through however late they begin.
        PositionCase{"mkv_pictures_16s_late",
                     [] { return LatePictures("late16.mkv", 16, "-c:v libx264 -preset ultrafast -c:a aac"); }},
        PositionCase{"mp4_pictures_16s_late",
                     [] {
                       const std::string mkv =
                           LatePictures("late16.mkv", 16, "-c:v libx264 -preset ultrafast -c:a aac");
                       return MakeMedia("late16.mp4", "-i " + ShellQuote(mkv) + " -map 0 -c copy");
                     }},
        PositionCase{"mkv_pictures_60s_late",
                     [] { return LatePictures("late60.mkv", 60, "-c:v libx264 -preset ultrafast -c:a aac"); }},
        PositionCase{"ts_first_key_without_decoding_time",
                     [] { return FirstKeyFrameWithoutDecodingTime("first_key_no_dts.ts"); }},
        PositionCase{"ts_start_not_a_whole_microsecond",
                     [] {
                       return MakeMedia("odd_start.ts", "-f lavfi -i testsrc2=s=160x120:r=24:d=6 -c:v libx264 "
                                                        "-preset ultrafast -muxdelay 0 -muxpreload 0 "
                                                        "-output_ts_offset 26.459722");
                     }},
        PositionCase{"avi_coarse_time_base", [] { return CopyOf("far_keys.avi"); }},
        // Past the index's last key frame: the last picture stays.
        PositionCase{"mkv_pictures_end_before_sound",
                     [] {
                       return MakeMedia("short_pictures.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=4 -f lavfi -i "
                                                              "sine=d=12 -c:v libx264 -preset ultrafast -g 50 -c:a mp2");
                     }},
        PositionCase{"mp4", [] { return CopyOf("far_keys.mp4"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Pictures that begin after the sound and end after it, in a transport
// stream: their end, read from the file's tail, is the file's, and holds
// against one damaged time among them (ten hours added to the tenth-last
// picture's). That picture is never on screen; the pictures after it are,
// each at its time.
TEST_F(PreviewTest, OneDamagedTimeInTheTailIsNoEnd) {
  const std::string clean = MakeMedia(
      "late_end.ts", "-f lavfi -i sine=d=20 -f lavfi -i testsrc2=s=160x120:r=25:d=8 -filter_complex "
                     "[1:v]setpts=PTS+16/TB[v] -map [v] -map 0:a -c:v libx264 -preset ultrafast -g 250 -c:a mp2");
  const std::string wild = WildPresentationTime(clean, "late_end_wild.ts", 10, 10LL * 3600 * 90000);
  const Decoded d = DecodeWithFfmpeg(clean);
  ASSERT_EQ(d.pictures.size(), 200u);
  const double end = d.times.back() + 0.04 - d.start;
  ASSERT_GT(end, 23.0);  // after the sound
  const size_t damaged = d.times.size() - 10;
  for (const std::string& file : {clean, wild}) {
    SCOPED_TRACE(file);
    TAVPreview p;
    p.SetInputFile(file);
    p.SetActive(true);
    ASSERT_TRUE(p.Active()) << p.ErrorMessage();
    EXPECT_NEAR(p.Duration(), end, 0.01);
    const bool damagedShown = file == clean;
    const struct {
      size_t picture;
      size_t shown;
    } asked[] = {{damaged + 1, damaged + 1},
                 {damaged, damagedShown ? damaged : damaged - 1},
                 {d.times.size() - 1, d.times.size() - 1},
                 {damaged - 1, damaged - 1}};
    for (const auto& a : asked) {
      const double at = d.times[a.picture] - d.start + 0.001;
      SCOPED_TRACE(at);
      p.Settimestamp(at);
      ExpectFrame(p, d, a.shown);
    }
    p.Settimestamp(p.Duration());
    ExpectFrame(p, d, d.times.size() - 1);
    EXPECT_TRUE(AppHost().messages.empty());
  }
}

namespace {
class PreviewTurnTest : public AppTest, public ::testing::WithParamInterface<TurnCase> {};
}  // namespace

// A clip whose display matrix turns its pictures (a phone held upright) is
// shown as its conversion will look: upright, at the converted size, the
// pixels those of ffmpeg's decode, which turns them as the converter does.
TEST_P(PreviewTurnTest, ShowsThePictureTurnedAsTheConversionTurnsIt) {
  const TurnCase& k = GetParam();
  const std::string file = WithMatrix(CornerClip(k.width, k.height), std::string("shown_") + k.name + ".mp4", k.matrix);
  ASSERT_FALSE(file.empty());
  TAVPreview p;
  p.SetInputFile(file);
  p.SetActive(true);
  ASSERT_TRUE(p.Active()) << p.ErrorMessage();
  const bool sideways = k.matrix.a == 0;
  EXPECT_EQ(p.Bitmap().size(), sideways ? QSize(k.height, k.width) : QSize(k.width, k.height));
  EXPECT_LT(MeanDifference(p.Bitmap(), FfmpegFrame(file, 0, p.Bitmap().size())), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Matrices, PreviewTurnTest, ::testing::ValuesIn(TurnCases()),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
class PreviewWindowTest : public FormTest {};
}  // namespace

// The window's slider shows the frame on screen at its time and labels it
// with that frame's own time from the file's start.
TEST_F(PreviewWindowTest, SliderShowsTheFrameAtItsTimeLabelledWithThatTime) {
  struct {
    std::string file;
    int slider;  // milliseconds
    QString label;
    int frame;  // its number at 25 frames a second
  } cases[] = {
      {KeysEvery10s(), 7370, "Frame: 0:0:7.360", 184},
      {LateStart(), 330, "Frame: 0:0:0.320", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Open(c.file);
    ASSERT_TRUE(w->prvPreview->Active());
    EXPECT_EQ(w->lblFrameTime->text(), "Frame: 0:0:0.000");
    w->barPreview->setValue(c.slider);
    Rest();
    EXPECT_EQ(w->lblFrameTime->text(), c.label);
    EXPECT_LT(MeanDifference(w->prvPreview->Bitmap(), FfmpegFrame(c.file, c.frame, QSize(160, 120))), 3.0);
  }
}

// Pictures that begin 16 s after the sound, later than the span the other
// streams may run while they are looked for: the slider spans the file, a
// time before them shows the first picture, a time after them the picture
// on screen, and a trim is set there.
TEST_F(PreviewWindowTest, PicturesThatBeginLateCanBeShownAndTrimmed) {
  const std::string file = LatePictures("late16.mkv", 16, "-c:v libx264 -preset ultrafast -c:a aac");
  const Decoded d = DecodeWithFfmpeg(file);
  ASSERT_FALSE(d.pictures.empty());
  const auto label = [&d](size_t n) {
    const int ms = static_cast<int>(std::lround((d.times[n] - d.start) * 1000));
    return QString::fromStdString(Format("Frame: 0:0:%d.%03d", ms / 1000, ms % 1000));
  };
  Open(file);
  ASSERT_TRUE(w->prvPreview->Active()) << w->prvPreview->ErrorMessage();
  EXPECT_TRUE(w->lblNoPreview->isHidden());
  EXPECT_GE(w->barPreview->maximum(), 17000);
  for (int slider : {5000, 17330}) {
    SCOPED_TRACE(slider);
    w->barPreview->setValue(slider);
    Rest();
    const size_t n = FrameOnScreen(d, slider / 1000.0);
    EXPECT_EQ(n == 0, slider < 16000);
    EXPECT_EQ(w->lblFrameTime->text(), label(n));
    EXPECT_LT(MeanDifference(w->prvPreview->Bitmap(), d.pictures[n]), 3.0);
  }
  w->btnStartTime->click();
  EXPECT_EQ(w->lblStart->text(), "Start Time: 0:0:17");
  const size_t n = FrameOnScreen(d, 17.33);
  EXPECT_NEAR(w->AVConverter1->ConvertOptions().StartTime() / 1e6, d.times[n] - d.start, 2e-6);
  EXPECT_TRUE(AppHost().messages.empty());
}

// A listed picture stream without a packet is no picture: the window says
// so without a message, and the sound converts.
TEST_F(PreviewWindowTest, EmptyPictureStreamLeavesTheSoundToConvert) {
  Open(EmptyPictureStream());
  EXPECT_FALSE(w->prvPreview->Active());
  EXPECT_FALSE(w->lblNoPreview->isHidden());
  EXPECT_EQ(w->lblNoPreview->text(), "No picture to preview");
  EXPECT_EQ(w->lblDuration->text(), "Duration: 0:0:1");
  EXPECT_TRUE(w->btnConvert->isEnabled());
  EXPECT_TRUE(AppHost().messages.empty());
}

// Trimmed in the window at slider points between the key frames of a
// transport stream, of MPEG-2 with B-frames in a program stream (late in
// the interval, where the search goes far back), after pictures that begin
// 16 s after the sound, one inside a frame, just before and after key
// frames of raw H.264 with open GOPs, and among pictures that begin after
// the sound has ended, in Matroska written to a pipe, in Matroska remuxed
// into a transport stream, in an MPEG-2 elementary stream, in raw H.264 with
// intra refresh and in raw H.261: the converted file begins
// with the picture the preview showed at Start, not the next key frame's nor
// the picture after the one shown, and ends at the End chosen a second later.
TEST_F(PreviewWindowTest, ConversionBeginsWithThePictureShownAtStart) {
  const std::string dir = TestTempDir() + "/window_trim";
  std::filesystem::create_directories(dir);
  const struct {
    std::string file;
    std::vector<int> sliders;  // milliseconds
    int pictures = 25;         // in a second
  } cases[] = {
      {FarKeysTs(), {2610, 7400}},
      {MakeMedia("far_keys_b.mpg", std::string(kPicture) + "-c:v mpeg2video -g 250 -bf 2 -b:v 1M -c:a mp2"),
       {9730, 10610}},
      {LatePictures("late16.mkv", 16, "-c:v libx264 -preset ultrafast -c:a aac"), {16530}},
      // A raw stream with open GOPs: its pictures timed by their count, the
      // B-pictures shown before a key frame among them.
      {MakeMedia("open_gop.h264", "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -c:v libx264 -preset veryfast "
                                  "-x264-params keyint=50:min-keyint=50:scenecut=0:bframes=3:open-gop=1 -f h264"),
       {3970, 5990}},
      // Pictures that begin 30 s after the sound has ended in a transport
      // stream: the slider reaches them, and a start among them keeps them.
      {MakeMedia("gap30.ts", "-f lavfi -i sine=d=4 -itsoffset 30 -f lavfi -i testsrc2=s=160x120:r=25:d=6 -map 0:a "
                             "-map 1:v -fps_mode passthrough -c:v libx264 -preset ultrafast -c:a mp2"),
       {32330}},
      // Matroska written to a pipe (no index, no length in its header).
      {MakeMedia("piped.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=8 -f lavfi -i sine=d=8 -c:v libx264 -preset "
                              "veryfast -g 50 -c:a aac -shortest -f matroska - >"),
       {3130, 5990}},
      // Matroska remuxed into a transport stream: B-pictures' times a tick
      // apart run backwards, and FFmpeg times the pictures by decoding times.
      {MakeMedia("late16_remuxed.ts",
                 "-i " + ShellQuote(LatePictures("late16_b_frames.mkv", 16, "-c:v libx264 -preset veryfast -bf 3 -c:a aac")) +
                     " -map 0 -c copy"),
       {16530, 16910}},
      // An MPEG-2 elementary stream with open GOPs.
      {MakeMedia("gop12.m2v", "-f lavfi -i testsrc2=s=160x120:r=25:d=8 -c:v mpeg2video -g 12 -bf 2 -b:v 1M -f mpeg2video"),
       {4710, 6970}},
      // Decoding from an intra refresh's recovery point shows pictures from
      // a later one on.
      {MakeMedia("intra_refresh.h264", "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -c:v libx264 -preset veryfast "
                                       "-x264-params keyint=50:intra-refresh=1:bframes=0 -f h264"),
       {8320}},
      // H.261 tells no picture type, and counts its pictures at 30000/1001
      // a second.
      {MakeMedia("cif.h261", "-f lavfi -i testsrc2=s=352x288:r=25:d=8 -c:v h261 -f h261"), {4710}, 30},
  };
  for (const auto& c : cases) {
    const std::string source = dir + "/" + std::filesystem::path(c.file).filename().string();
    std::filesystem::copy_file(c.file, source, std::filesystem::copy_options::overwrite_existing);
    for (const int slider : c.sliders) {
      SCOPED_TRACE(source + " at " + std::to_string(slider));
      // The window's timer enables Open again once a conversion is over.
      w->tmrUpdateTimer();
      Open(source);
      ASSERT_TRUE(w->prvPreview->Active());
      w->barPreview->setValue(slider);
      // Start takes the picture of the slider's time, finished first.
      w->btnStartTime->click();
      const QImage shown = w->prvPreview->Bitmap().copy();
      w->barPreview->setValue(slider + 1000);
      w->btnEndTime->click();
      w->cbbProfile->setCurrentIndex(w->cbbProfile->findText("[General - Video] General_MP4"));
      w->tmrUpdateTimer();
      w->btnConvert->click();
      ASSERT_TRUE(ServeUntil([this] { return w->AVConverter1->State() == csNone; }));
      ASSERT_EQ(w->AVConverter1->Outcome(), coFinished);
      const std::string out = w->AVConverter1->OutputFiles()[0];
      const QImage first = FfmpegFrame(out, 0, shown.size());
      w->prvPreview->Settimestamp(slider / 1000.0);
      w->prvPreview->NextFrame();
      const QImage next = w->prvPreview->Bitmap().copy();
      EXPECT_LT(MeanDifference(first, shown), 6.0);
      EXPECT_LT(MeanDifference(first, shown), MeanDifference(first, next));
      // From the picture shown to the End: a second of pictures.
      const std::string frames = CommandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                               "stream=nb_read_frames -of csv=p=0 " + ShellQuote(out));
      EXPECT_NEAR(std::atoi(frames.c_str()), c.pictures, 1) << out;
    }
  }
  EXPECT_TRUE(AppHost().messages.empty());
}

// Past the last picture no picture is on screen: Start takes the slider's
// time, not the last picture's, and the sound from there converts as the
// command gives it.
TEST_F(PreviewWindowTest, StartPastTheLastPictureIsTheSlidersTime) {
  const std::string file = MakeMedia("shortpic.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=8 -f lavfi -i sine=d=20 "
                                                     "-c:v libx264 -preset ultrafast -c:a aac");
  Open(file);
  ASSERT_TRUE(w->prvPreview->Active());
  EXPECT_EQ(w->barPreview->maximum(), 20000);
  w->barPreview->setValue(15000);
  w->btnStartTime->click();
  EXPECT_EQ(w->AVConverter1->ConvertOptions().StartTime(), 15000000);
  EXPECT_EQ(w->lblStart->text(), "Start Time: 0:0:15");
  // Inside the last picture it is still the picture's start.
  w->barPreview->setValue(7970);
  w->btnStartTime->click();
  EXPECT_NEAR(w->AVConverter1->ConvertOptions().StartTime() / 1e6, 7.96, 0.001);
  w->barPreview->setValue(15000);
  w->btnStartTime->click();
  w->barPreview->setValue(18000);
  w->btnEndTime->click();
  w->cbbProfile->setCurrentIndex(w->cbbProfile->findText("[General - Video] General_MP4"));
  w->tmrUpdateTimer();
  w->btnConvert->click();
  ASSERT_TRUE(ServeUntil([this] { return w->AVConverter1->State() == csNone; }));
  ASSERT_EQ(w->AVConverter1->Outcome(), coFinished);
  const std::string out = w->AVConverter1->OutputFiles()[0];
  const std::string want = TestTempDir() + "/shortpic_command.mp4";
  CommandOutput("ffmpeg -v error -y -ss 15 -i " + ShellQuote(file) + " -t 3 " + ShellQuote(want));
  auto sound = [](const std::string& f) {
    return std::atof(CommandOutput("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
                                   ShellQuote(f))
                         .c_str());
  };
  EXPECT_NEAR(sound(out), sound(want), 0.05) << out;
  EXPECT_NEAR(sound(out), 3.0, 0.05) << out;
  EXPECT_TRUE(AppHost().messages.empty());
}

namespace {
// A raw stream carries no times (H.264, HEVC), or times its demuxer counts
// from the picture clock (H.263, H.261): each picture is shown at the time
// its count puts it, as the conversion counts them. The preview moves back
// and forth to the picture at the time asked.
struct RawCase {
  const char* name;
  const char* format;
  const char* encoder;
  const char* size;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class PreviewRawTest : public AppTest, public ::testing::WithParamInterface<RawCase> {};
}  // namespace

TEST_P(PreviewRawTest, MovesBackAndForthToThePictureAtTheTime) {
  const RawCase& k = GetParam();
  const std::string file =
      MakeMedia(std::string("raw_") + k.name + "." + k.format,
                std::string("-f lavfi -i testsrc2=s=") + k.size + ":r=25:d=8 -c:v " + k.encoder + " -f " + k.format);
  Decoded d = DecodeWithFfmpeg(file);
  ASSERT_EQ(d.pictures.size(), 200u);
  // Without times, one picture after the other at the stream's rate.
  if (d.times.back() == 0)
    for (size_t n = 0; n < d.times.size(); ++n) d.times[n] = n / 25.0;
  TAVPreview p;
  p.SetInputFile(file);
  p.SetActive(true);
  ASSERT_TRUE(p.Active()) << p.ErrorMessage();
  // Forward and back over key frames 50 pictures apart, back to the start,
  // and forward by a picture: a time that far from a picture's start.
  const struct {
    size_t picture;
    double from;
  } asked[] = {{125, 0.01}, {32, 0.02}, {199, 0.01}, {0, 0},    {100, -0.01},
               {100, 0},    {62, 0.02}, {12, 0.02},  {155, 0}, {156, 0}};
  for (const auto& a : asked) {
    const double at = d.times[a.picture] - d.start + a.from;
    SCOPED_TRACE(at);
    p.Settimestamp(at);
    ExpectFrame(p, d, a.from < 0 ? a.picture - 1 : a.picture);
  }
  p.NextFrame();
  ExpectFrame(p, d, 157);
  EXPECT_TRUE(AppHost().messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PreviewRawTest,
    ::testing::Values(
        RawCase{"h264", "h264", "libx264 -preset ultrafast -x264-params keyint=50:min-keyint=50:scenecut=0",
                "160x120"},
        // Closed GOPs: a key frame shows before the pictures after it.
        RawCase{"hevc", "hevc",
                "libx265 -preset ultrafast -x265-params keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=none",
                "160x120"},
        // Intra refresh: decoding from a recovery point shows pictures only
        // from a later one on.
        RawCase{"h264_intra_refresh", "h264", "libx264 -preset ultrafast -x264-params keyint=50:intra-refresh=1:bframes=0",
                "160x120"},
        // Their demuxers call every picture a key frame; the first picture
        // comes at the demuxer's rate, the others at the picture clock's.
        RawCase{"h263", "h263", "h263 -g 50", "352x288"}, RawCase{"h261", "h261", "h261 -g 50", "352x288"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// 12 s of 640x360 with B-frames, key frames 10 s apart: decoding on to a
// picture late in the first interval takes a while.
std::string LongGop() {
  return MakeMedia("long_gop.mp4", "-f lavfi -i testsrc2=s=640x360:r=25:d=12 -c:v libx264 -preset veryfast "
                                   "-x264-params keyint=250:min-keyint=250:scenecut=0 -pix_fmt yuv420p");
}

// The exact picture at a time, as Settimestamp shows it.
struct ExactShown {
  double frame;
  double timestamp;
  QImage picture;
};

ExactShown ExactAt(const std::string& file, double seconds) {
  TAVPreview p;
  p.SetInputFile(file);
  p.SetActive(true);
  p.Settimestamp(seconds);
  return {p.ShownFrameTime(), p.timestamp() - p.StartTime(), p.Bitmap().copy()};
}
}  // namespace

namespace {
// 12 s of 30 frames a second, runs of nine pictures dropped (the first gap
// from about 0.97 s to 1.3 s), the times jittered, one key frame.
std::string VfrGaps() {
  return MakeMedia("vfr_gaps.mp4", "-f lavfi -i testsrc2=s=160x120:r=30:d=12 -vf " +
                                       ShellQuote("select='not(between(mod(n\\,47)\\,30\\,38))',"
                                                  "setpts='PTS+0.4*sin(N)/30/TB'") +
                                       " -fps_mode vfr -c:v libx264 -preset veryfast -bf 3 "
                                       "-x264-params keyint=300:min-keyint=300:scenecut=0 -pix_fmt yuv420p");
}
}  // namespace

// Times inside a gap of the timing show the picture before it, which is
// converted and handed over once; the picture after the gap is handed over
// as it comes.
TEST_F(PreviewTest, TimesInsideOnePictureHandItOverOnce) {
  TPreviewDecoder d;
  int handed = 0;
  d.OnPicture = [&handed](const AVFrame*) { ++handed; };
  ASSERT_TRUE(d.Open(VfrGaps())) << d.ErrorMessage();
  const int64_t start = d.StartTime();
  ASSERT_EQ(d.ShowFrameAt(start + 1050000), TPreviewDecoder::TResult::Shown);
  const int64_t before = d.Shown().time;
  handed = 0;
  for (int64_t us : {1100000, 1150000, 1250000}) {
    SCOPED_TRACE(us);
    d.ShowNearFrameAt(start + us);
    EXPECT_EQ(d.ShowFrameAt(start + us), TPreviewDecoder::TResult::Shown);
    EXPECT_EQ(d.Shown().time, before);
  }
  EXPECT_EQ(handed, 0) << "the picture on screen was handed over again";
  ASSERT_EQ(d.ShowFrameAt(start + 1400000), TPreviewDecoder::TResult::Shown);
  EXPECT_GT(d.Shown().time, before);
  EXPECT_EQ(handed, 1);
}

// Steps of 0.2 s inside a key frame's interval decode on from the picture
// shown, also where a step lands in a gap of a variable frame rate's timing
// after a B-frame: no seek, and the picture a seek of its own shows.
TEST_F(PreviewTest, StepsInsideAKeyIntervalDecodeOnAcrossTimingGaps) {
  const std::string file = VfrGaps();
  TPreviewDecoder stepping;
  ASSERT_TRUE(stepping.Open(file)) << stepping.ErrorMessage();
  const int64_t start = stepping.StartTime();
  ASSERT_EQ(stepping.ShowFrameAt(start + 1000000), TPreviewDecoder::TResult::Shown);
  const int seeks = stepping.Seeks();
  int gaps = 0;
  for (int ms = 1200; ms <= 9600; ms += 200) {
    SCOPED_TRACE(ms);
    const double before = stepping.Shown().seconds;
    ASSERT_EQ(stepping.ShowFrameAt(start + ms * 1000), TPreviewDecoder::TResult::Shown);
    TPreviewDecoder seeking;
    ASSERT_TRUE(seeking.Open(file));
    seeking.ShowFrameAt(start + ms * 1000);
    EXPECT_EQ(stepping.Shown().time, seeking.Shown().time);
    // A step that lands where no picture starts for more than a frame.
    gaps += stepping.Shown().seconds - start / 1e6 < ms / 1000.0 - 1.5 / 30 && stepping.Shown().seconds > before;
  }
  EXPECT_EQ(stepping.Seeks(), seeks) << "a step sought its key frame again";
  EXPECT_GT(gaps, 0) << "no step landed in a gap";
}

// A slider dragged forward inside one key frame's interval, each time given
// up after a picture or two as the next one comes: decoding goes on from
// what was decoded (the frames nothing refers to left out on the way), so
// the picture never goes back and nothing is sought again. The picture
// after the one shown and the exact picture at rest are the ones a decoder
// of their own shows.
namespace {
// A decoder that keeps the last picture it showed.
struct Decoder {
  TPreviewDecoder d;
  std::vector<uint8_t> picture;
  explicit Decoder(const std::string& file) {
    d.OnPicture = [this](const AVFrame* rgba) {
      picture.clear();
      for (int y = 0; y < rgba->height; ++y)
        picture.insert(picture.end(), rgba->data[0] + y * rgba->linesize[0],
                       rgba->data[0] + y * rgba->linesize[0] + rgba->width * 4);
    };
    EXPECT_TRUE(d.Open(file)) << d.ErrorMessage();
  }
};

// The exact picture at a time (microseconds from the file's start), as a
// decoder of its own shows it.
std::unique_ptr<Decoder> ExactDecoded(const std::string& file, int64_t us) {
  auto own = std::make_unique<Decoder>(file);
  own->d.ShowFrameAt(own->d.StartTime() + us);
  return own;
}
}  // namespace

TEST_F(PreviewTest, ForwardDragInsideAKeyIntervalGoesOnFromWhatWasDecoded) {
  const std::string file =
      MakeMedia("drag_gop.mp4", "-f lavfi -i testsrc2=s=640x360:r=25:d=4 -c:v libx264 -preset veryfast -bf 3 "
                                "-g 250 -pix_fmt yuv420p");
  const auto exact = [&file](int64_t us) { return ExactDecoded(file, us); };
  Decoder drag(file);
  TPreviewDecoder& d = drag.d;
  const int64_t start = d.StartTime();
  ASSERT_EQ(d.ShowFrameAt(start + 200000), TPreviewDecoder::TResult::Shown);
  int pictures = 0;
  const auto twoPictures = [&pictures] { return ++pictures > 2; };
  ASSERT_EQ(d.ShowFrameAt(start + 2000000, twoPictures), TPreviewDecoder::TResult::Abandoned);
  const int seeks = d.Seeks();
  for (int64_t us = 2040000; us <= 2200000; us += 40000) {
    SCOPED_TRACE(us);
    const double before = d.Shown().seconds;
    d.ShowNearFrameAt(start + us);
    EXPECT_GE(d.Shown().seconds, before) << "the picture went back";
    pictures = 0;
    EXPECT_EQ(d.ShowFrameAt(start + us, twoPictures), TPreviewDecoder::TResult::Abandoned);
    EXPECT_GE(d.Shown().seconds, before) << "the picture went back";
  }
  EXPECT_EQ(d.Seeks(), seeks) << "a step sought its key frame again";
  const double last = d.Shown().seconds;
  ASSERT_LT(last, 2.0);
  ASSERT_TRUE(d.NextFrame());
  const auto next = exact(TruncUs(last - start / 1e6 + 0.04));
  EXPECT_EQ(d.Shown().time, next->d.Shown().time);
  EXPECT_EQ(drag.picture, next->picture);
  ASSERT_EQ(d.ShowFrameAt(start + 2200000), TPreviewDecoder::TResult::Shown);
  const auto rest = exact(2200000);
  EXPECT_EQ(d.Shown().time, rest->d.Shown().time);
  EXPECT_EQ(drag.picture, rest->picture);
}

// A seek to the key frame near a time, given up for a newer time right
// after it landed, shows nothing; once the key frame's packet is being
// decoded, its picture is shown, the key frame's own as an exact seek to
// its time shows it. Either way nothing is left to go on from: the newer
// time's picture, and the one after it, are the exact ones.
TEST_F(PreviewTest, NearSeekGivenUpShowsNothingAndTheNextTimeIsExact) {
  const std::string file = LongGop();
  const auto rest = ExactDecoded(file, 10500000), next = ExactDecoded(file, 10540000);
  for (int after : {1, 2, 4}) {
    SCOPED_TRACE(after);
    Decoder scrub(file);
    TPreviewDecoder& d = scrub.d;
    const int64_t start = d.StartTime();
    ASSERT_EQ(d.ShowFrameAt(start + 1000000), TPreviewDecoder::TResult::Shown);
    const int64_t before = d.Shown().time;
    const int seeks = d.Seeks();
    int asked = 0;
    const bool shown = d.ShowNearFrameAt(start + 11000000, [&asked, after] { return ++asked >= after; });
    EXPECT_EQ(d.Seeks(), seeks + 1);
    if (after == 1) {
      EXPECT_FALSE(shown);
      EXPECT_EQ(d.Shown().time, before);
    } else {
      ASSERT_TRUE(shown);
      EXPECT_LE(d.Shown().seconds - start / 1e6, 11.0);
      const auto key = ExactDecoded(file, TruncUs(d.Shown().seconds) - start);
      EXPECT_EQ(d.Shown().time, key->d.Shown().time);
      EXPECT_EQ(scrub.picture, key->picture);
    }
    ASSERT_EQ(d.ShowFrameAt(start + 10500000), TPreviewDecoder::TResult::Shown);
    EXPECT_EQ(d.Shown().time, rest->d.Shown().time);
    EXPECT_EQ(scrub.picture, rest->picture);
    ASSERT_TRUE(d.NextFrame());
    EXPECT_EQ(d.Shown().time, next->d.Shown().time);
    EXPECT_EQ(scrub.picture, next->picture);
  }
}

// The picture shown at once near a time is the key frame at or before it,
// the picture an exact seek to the key frame's time shows, with that time:
// whether the key frame was decoded alone or by the picture decoder (a
// packet without a presentation time, an AVI's), in every codec and
// container a key frame there may hold leading pictures, fields or slices.
TEST_F(PreviewTest, NearPictureIsTheKeyFrameAnExactSeekShows) {
  const std::string pic = "-f lavfi -i testsrc2=s=160x120:r=25:d=4 ";
  const std::string files[] = {
      MakeMedia("near_b.mp4", pic + "-c:v libx264 -preset veryfast -bf 3 -g 25 -pix_fmt yuv420p"),
      MakeMedia("near_open.mkv", pic + "-c:v libx264 -preset veryfast -bf 2 -x264-params "
                                       "keyint=25:min-keyint=25:scenecut=0:open-gop=1 -pix_fmt yuv420p"),
      MakeMedia("near_hevc10.mp4", pic + "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params "
                                         "keyint=25:min-keyint=25:scenecut=0:open-gop=1:log-level=none"),
      MakeMedia("near_mbaff.ts", pic + "-c:v libx264 -preset veryfast -flags +ilme+ildct -bf 2 -g 25 -pix_fmt yuv420p"),
      MakeMedia("near_tv.ts", pic + "-c:v mpeg2video -flags +ilme+ildct -top 1 -g 12 -bf 2 -b:v 2M"),
      MakeMedia("near_ps.mpg", pic + "-c:v mpeg2video -g 12 -bf 2 -b:v 2M"),
      MakeMedia("near_bf.avi", pic + "-c:v mpeg4 -g 25 -bf 2 -q:v 4"),
      MakeMedia("near_vfr.mp4", "-f lavfi -i testsrc2=s=160x120:r=30:d=4 -vf " +
                                    ShellQuote("select='not(between(mod(n\\,47)\\,30\\,38))',"
                                               "setpts='PTS+0.4*sin(N)/30/TB'") +
                                    " -fps_mode vfr -c:v libx264 -preset veryfast -bf 3 -g 20 -pix_fmt yuv420p"),
  };
  for (const std::string& file : files) {
    for (int64_t at : {int64_t{1500000}, int64_t{2000000}, int64_t{2960000}}) {
      SCOPED_TRACE(file + " at " + std::to_string(at));
      Decoder near(file);
      const int64_t start = near.d.StartTime();
      ASSERT_TRUE(near.d.ShowNearFrameAt(start + at));
      EXPECT_LE(near.d.Shown().timestamp, start + at);
      const auto key = ExactDecoded(file, near.d.Shown().timestamp - start);
      EXPECT_EQ(near.d.Shown().time, key->d.Shown().time);
      EXPECT_EQ(near.picture, key->picture);
      // The exact picture after it, decoded by the picture decoder.
      ASSERT_EQ(near.d.ShowFrameAt(start + at), TPreviewDecoder::TResult::Shown);
      const auto exact = ExactDecoded(file, at);
      EXPECT_EQ(near.d.Shown().time, exact->d.Shown().time);
      EXPECT_EQ(near.picture, exact->picture);
    }
  }
}

// Scrubbing gives up a time when a newer one comes; closing the file,
// giving back the decoder (a conversion starts) and destroying the control
// while a picture is being decoded wait for the scrubbing thread and leave
// nothing behind (the sanitizer build runs these roads).
TEST_F(PreviewTest, ScrubPendingGivesWayToANewTimeACloseAndAConversion) {
  const std::string file = LongGop();
  const ExactShown want = ExactAt(file, 9.5);
  {
    TAVPreview p;
    p.SetInputFile(file);
    p.SetActive(true);
    ASSERT_TRUE(p.Active());
    int shown = 0;
    p.OnShown = [&shown](void*) { ++shown; };
    for (double at : {9.9, 3.3, 9.5}) p.Scrub(at);  // the first two given up on the way
    ASSERT_TRUE(ServeUntil([&p] { return !p.ScrubPending(); }));
    EXPECT_GT(shown, 0);
    EXPECT_EQ(p.ShownFrameTime(), want.frame);
    EXPECT_LT(MeanDifference(p.Bitmap(), want.picture), 0.5);

    p.Scrub(8.0);
    p.ReleaseDecoder();  // a conversion starts
    EXPECT_FALSE(p.ScrubPending());
    p.Settimestamp(9.5);
    EXPECT_EQ(p.ShownFrameTime(), want.frame);

    p.Scrub(7.0);
    p.SetActive(false);  // the file closed
    EXPECT_FALSE(p.ScrubPending());
    p.SetActive(true);
    ASSERT_TRUE(p.Active());
    p.Scrub(9.5);
    p.FinishScrub();
    EXPECT_EQ(p.ShownFrameTime(), want.frame);
    p.Scrub(6.0);
  }  // destroyed while pending
  // Events the scrubbing thread queued for it are dropped with it.
  QCoreApplication::processEvents();
}

// The window's slider dragged as a user drags it, over key frames a second
// apart and inside an interval of 10 s: pictures follow it on the way, the
// picture at rest is the exact one, and Start pressed at once after the drag
// takes its time.
TEST_F(PreviewWindowTest, DraggedSliderRestsOnTheExactPictureAndStartTakesIt) {
  const struct {
    std::string file;
    int from, to;  // milliseconds
  } cases[] = {
      {MakeMedia("keys1s.mkv", "-f lavfi -i testsrc2=s=320x240:r=25:d=20 -c:v libx264 -preset veryfast -bf 3 "
                               "-x264-params keyint=25:min-keyint=25:scenecut=0 -pix_fmt yuv420p"),
       2330, 15770},
      {LongGop(), 1210, 9730},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    w->tmrUpdateTimer();
    Open(c.file);
    ASSERT_TRUE(w->prvPreview->Active());
    const ExactShown want = ExactAt(c.file, c.to / 1000.0);
    std::set<QString> labels;
    w->barPreview->setSliderDown(true);
    for (int i = 0; i <= 30; ++i) {
      w->barPreview->setSliderPosition(c.from + (c.to - c.from) * i / 30);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(16);
      while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
      labels.insert(w->lblFrameTime->text());
    }
    w->barPreview->setSliderDown(false);
    w->btnStartTime->click();
    EXPECT_GE(labels.size(), 2u) << "no picture followed the slider";
    EXPECT_EQ(w->barPreview->value(), c.to);
    EXPECT_EQ(w->prvPreview->ShownFrameTime(), want.frame);
    EXPECT_LT(MeanDifference(w->prvPreview->Bitmap(), want.picture), 0.5);
    EXPECT_EQ(w->AVConverter1->ConvertOptions().StartTime(), std::llround(want.timestamp * 1e6));
    const int ms = static_cast<int>(std::llround(want.timestamp * 1000));
    EXPECT_EQ(w->lblFrameTime->text().toStdString(), Format("Frame: 0:0:%d.%03d", ms / 1000, ms % 1000));
    EXPECT_FALSE(w->prvPreview->ScrubPending());
  }
  EXPECT_TRUE(AppHost().messages.empty());
}

// PageUp held inside a key frame's interval of 10 s (the slider moves
// forward), and PageDown held back over its key frame: no key press waits
// for a picture (each comes between the window's events), the times the key
// passed are given up rather than decoded one after another once it is
// let go, and at rest the picture is the exact one at the slider's time.
TEST_F(PreviewWindowTest, HeldPageKeysOnALongGopFileDoNotPileUp) {
  const std::string file = LongGop();
  Open(file);
  ASSERT_TRUE(w->prvPreview->Active());
  w->barPreview->setFocus();
  // Key events make Qt's default keyboard, which would be destroyed after
  // the registry it leaves as the tests' application object goes at exit:
  // it goes with the test.
  struct DropKeyboard {
    ~DropKeyboard() { delete QInputDevice::primaryKeyboard(); }
  } dropKeyboard;
  int shown = 0;
  const auto label = w->prvPreview->OnShown;
  w->prvPreview->OnShown = [&shown, label](void* sender) {
    ++shown;
    label(sender);
  };
  const struct {
    Qt::Key key;
    int from;
  } holds[] = {{Qt::Key_PageUp, 7000}, {Qt::Key_PageDown, 10300}};
  for (const auto& h : holds) {
    SCOPED_TRACE(h.from);
    w->barPreview->setValue(h.from);
    Rest();
    const int presses = 40;
    std::set<double> frames;
    for (int i = 0; i < presses; ++i) {
      // The key repeats 30 times a second while held.
      QKeyEvent press(QEvent::KeyPress, h.key, Qt::NoModifier, QString(), i > 0);
      const int before = shown;
      QApplication::sendEvent(w->barPreview, &press);
      EXPECT_EQ(shown, before) << "a key press waited for a picture";
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
      while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
      frames.insert(w->prvPreview->ShownFrameTime());
    }
    QKeyEvent release(QEvent::KeyRelease, h.key, Qt::NoModifier);
    QApplication::sendEvent(w->barPreview, &release);
    const int step = h.key == Qt::Key_PageUp ? w->barPreview->pageStep() : -w->barPreview->pageStep();
    EXPECT_EQ(w->barPreview->value(), h.from + presses * step);
    EXPECT_GT(frames.size(), 1u) << "the picture did not follow the key";
    // A picture made before the key was let go, what is near the last time
    // and its exact picture: no more.
    const int released = shown;
    Rest();
    EXPECT_LE(shown - released, 3) << "work piled up behind the key";
    const ExactShown want = ExactAt(file, w->barPreview->value() / 1000.0);
    EXPECT_EQ(w->prvPreview->ShownFrameTime(), want.frame);
    EXPECT_LT(MeanDifference(w->prvPreview->Bitmap(), want.picture), 0.5);
  }
}
