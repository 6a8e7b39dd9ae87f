// The preview control: opening files (tiny and odd pictures among them), the
// duration, the frame on screen at a requested time compared with ffmpeg's
// decode of it, painting, and the window's slider with its frame-time label.
#include "app/AVPreview.h"

#include <QColor>
#include <QLabel>
#include <QSlider>

#include <cmath>
#include <sstream>
#include <vector>

#include "tests/app/app_support.h"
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

TEST_F(PreviewTest, FileWithoutPictureFailsToOpen) {
  TAVPreview p;
  int errors = 0;
  p.OnError = [&](void*) { ++errors; };
  p.SetInputFile(MakeMedia("tone.wav", "-f lavfi -i sine=d=1"));
  p.SetActive(true);
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(errors, 1);
  EXPECT_NEAR(p.Duration(), 1.0, 0.05);
  // The owner learns that there is no picture; the control itself says nothing.
  EXPECT_FALSE(p.HasPicture());
  EXPECT_FALSE(p.ErrorMessage().empty());
  EXPECT_TRUE(AppHost().messages.empty());
  p.SetInputFile(TestTempDir() + "/missing.mp4");
  p.SetActive(true);
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(errors, 2);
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

// Tiny, odd and unusual pictures open and show the colour ffmpeg decodes, or
// are refused with a message; none may write outside a picture buffer.
TEST_F(PreviewTest, TinyAndOddPicturesOpenOrAreRefused) {
  const char* colour = "-f lavfi -i color=c=0x3070C0:s=64x64:r=10:d=0.5 ";
  struct {
    const char* name;
    std::string args;
    QSize size;  // empty: refused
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
      // An MPEG-4 video whose packets are all lost: its pixel format is unknown.
      {"noformat.avi", std::string(colour) + "-vf scale=1:1 -c:v mpeg4 -bsf:v noise=drop=1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHost().messages.clear();
    const std::string file = MakeMedia(c.name, c.args);
    TAVPreview p;
    int errors = 0;
    p.OnError = [&](void*) { ++errors; };
    p.SetInputFile(file);
    p.SetActive(true);
    if (c.size.isEmpty()) {
      EXPECT_FALSE(p.Active());
      EXPECT_EQ(errors, 1);
      EXPECT_TRUE(p.HasPicture());
      EXPECT_EQ(AppHost().messages, std::vector<std::string>{p.ErrorMessage()});
      EXPECT_FALSE(p.ErrorMessage().empty());
      continue;
    }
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
    EXPECT_EQ(w->lblFrameTime->text(), c.label);
    EXPECT_LT(MeanDifference(w->prvPreview->Bitmap(), FfmpegFrame(c.file, c.frame, QSize(160, 120))), 3.0);
  }
}
