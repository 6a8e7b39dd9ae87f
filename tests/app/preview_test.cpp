// The preview control: opening a file, its duration, and the frame shown
// for a requested time (a clip that is red for one second, then blue).
#include "app/AVPreview.h"

#include <QColor>

#include "tests/app/app_support.h"
#include "tests/support/fixtures.h"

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
    double shown;  // the key frame at or before the request
  } steps[] = {{1.5, Colour::Blue, 1.5}, {0.2, Colour::Red, 0.0}, {1.2, Colour::Blue, 1.0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    p.Settimestamp(s.at);
    EXPECT_EQ(CentreColour(p.Bitmap()), s.colour);
    EXPECT_NEAR(p.timestamp(), s.shown, 0.001);
  }

  p.SeekToFrame(13);  // steps on from the key frame at 1.0 s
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
  // The time is that of the packet that completed the first frame: 1.4 s
  // plus the decoder's delay of at most a frame.
  EXPECT_GE(p.timestamp(), 1.4 - 0.001);
  EXPECT_LE(p.timestamp(), 1.5 + 0.001);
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
