// Conversions started from the window: the feedback it shows, the Pause,
// Resume and Stop buttons, and closing the window while a conversion runs.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <filesystem>

#include "app/CMain.h"
#include "app/filter_text.h"
#include "tests/app/app_support.h"
#include "tests/support/fixtures.h"

namespace {
class ConversionTest : public FormTest {
 protected:
  // A clip with picture and sound, in a folder of its own so that output
  // names start from 1.
  std::string Source(const std::string& folder, int seconds) {
    std::filesystem::create_directories(TestTempDir() + "/" + folder);
    const std::string d = std::to_string(seconds);
    return MakeMedia(folder + "/clip.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=" + d +
                                               " -f lavfi -i sine=d=" + d + " -c:v mpeg4 -c:a aac -shortest");
  }
  void StartConversion(const std::string& source) {
    Open(source);
    w->tmrUpdateTimer();
    ASSERT_TRUE(w->btnConvert->isEnabled());
    w->btnConvert->click();
    ASSERT_NE(w->AVConverter1->State(), csNone) << "the conversion did not start";
    w->tmrUpdateTimer();
  }
  bool WaitUntilIdle() {
    return ServeUntil([this] { return w->AVConverter1->State() == csNone; });
  }
  QString LastLogLine() const { return w->lstLog->count() ? w->lstLog->item(w->lstLog->count() - 1)->text() : ""; }
};
}  // namespace

// The colour of one pixel of the first frame of a 160 x 120 file, as "r g b"
// with each part rounded to 0 or 255.
std::string FirstFramePixel(const std::string& file, int x, int y) {
  const std::string rgb = CommandOutput("ffmpeg -nostdin -loglevel error -i " + ShellQuote(file) +
                                        " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  if (rgb.size() != 160 * 120 * 3) return "<no frame>";
  auto c = [&](int i) { return std::to_string(static_cast<uint8_t>(rgb[(y * 160 + x) * 3 + i]) > 200 ? 255 : 0); };
  return c(0) + " " + c(1) + " " + c(2);
}

TEST_F(ConversionTest, BuiltinPresetConvertsWithEveryEffectAndFeedsTheWindow) {
  const std::string source = Source("convert", 2);
  const std::string mark = MakeMedia("magenta.png", "-f lavfi -i color=magenta:s=16x16 -frames:v 1");
  w->RunOpenDialog = [mark](const QString&) { return mark; };
  w->btnFile->click();
  w->chkWatermark->setChecked(true);
  w->chkVolume->setChecked(true);
  w->chkEcho->setChecked(true);
  w->chkOverlayText->setChecked(true);
  w->mmoText->setPlainText("It's 5:00, [alarm]; 100%");
  int bitmaps = 0;
  auto show = w->AVConverter1->OnVideoBuffer;
  w->AVConverter1->OnVideoBuffer = [&bitmaps, show](void* s, TAVBitmap& b, double t, bool& m) {
    ++bitmaps;
    show(s, b, t, m);
  };
  StartConversion(source);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_TRUE(AppHost().messages.empty()) << AppHost().messages.front();
  EXPECT_EQ(w->AVConverter1->Outcome(), coFinished);
  EXPECT_EQ(LastLogLine(), "Conversion Finished");
  EXPECT_EQ(w->ProgressBar1->value(), 100);
  EXPECT_EQ(w->PreviewBitmap().size(), QSize(160, 120));
  EXPECT_EQ(bitmaps, 1);  // of the 50 frames only the thirtieth is made into a bitmap
  const std::string output = TestTempDir() + "/convert/clip_1.mp4";
  EXPECT_EQ(ProbeStreamCount(output, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(output, "a"), 1);
  EXPECT_NEAR(std::stod(ProbeEntry(output, "format=duration")), 2.0, 0.3);
  EXPECT_EQ(FirstFramePixel(output, 108, 108), "255 0 255");  // the watermark at 100, 100
  EXPECT_EQ(ProbeEntry(output, "stream=codec_name", "a:0"), "aac");
}

TEST_F(ConversionTest, PauseResumeAndStopButtons) {
  // Counts the worker's loop steps, so that the stop comes once the packet
  // loop runs (a stop during the opening makes the opening fail).
  std::atomic<int> steps{0};
  auto progress = w->AVConverter1->OnProgress;
  w->AVConverter1->OnProgress = [&steps, progress](void* s) {
    ++steps;
    progress(s);
  };
  StartConversion(Source("control", 2));
  w->btnPause->click();
  EXPECT_EQ(w->AVConverter1->State(), csPaused);
  ASSERT_TRUE(ServeUntil([&] { return steps > 0 || w->AVConverter1->State() == csNone; }));
  EXPECT_EQ(w->AVConverter1->State(), csPaused);
  w->tmrUpdateTimer();
  EXPECT_FALSE(w->btnOpen->isEnabled());
  EXPECT_FALSE(w->btnConvert->isEnabled());
  EXPECT_FALSE(w->btnPause->isEnabled());
  EXPECT_TRUE(w->btnResume->isEnabled());
  EXPECT_TRUE(w->btnStop->isEnabled());
  w->btnResume->click();
  EXPECT_EQ(w->AVConverter1->State(), csRunning);
  w->tmrUpdateTimer();
  EXPECT_TRUE(w->btnPause->isEnabled());
  EXPECT_FALSE(w->btnResume->isEnabled());
  w->btnPause->click();
  w->btnStop->click();
  w->tmrUpdateTimer();
  EXPECT_TRUE(w->btnOpen->isEnabled());
  EXPECT_FALSE(w->btnStop->isEnabled());
  w->btnConvert->click();  // still finishing: no new conversion, nothing changes
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(w->AVConverter1->Outcome(), coStopped);
  EXPECT_EQ(LastLogLine(), "Conversion Finished");
  EXPECT_EQ(w->ProgressBar1->value(), 100);
  EXPECT_FALSE(std::filesystem::exists(TestTempDir() + "/control/clip_2.mp4"));
}

TEST_F(ConversionTest, ClosingTheWindowStopsTheConversion) {
  const std::string source = Source("close", 8);
  w->show();
  StartConversion(source);
  // Frames are being shown: the worker hands them to this thread now.
  ASSERT_TRUE(ServeUntil([this] { return !w->PreviewBitmap().isNull() || w->AVConverter1->State() == csNone; }));
  EXPECT_TRUE(w->close());
  EXPECT_EQ(w->AVConverter1->State(), csNone);
  EXPECT_EQ(w->AVConverter1->Outcome(), coStopped);
  const std::string output = TestTempDir() + "/close/clip_1.mp4";
  EXPECT_EQ(ProbeStreamCount(output, "v"), 1);  // finished normally, trailer written
}

// The watermark picture and the caption's font are the files named, as they
// are named: no character of the name is changed, and a name that looks like
// a numbered sequence does not open its numbered neighbours instead.
TEST_F(ConversionTest, WatermarkAndFontOfAnyNameAreUsedAsNamed) {
  namespace fs = std::filesystem;
  const std::string source = Source("marks", 1);
  const fs::path dir = fs::path(TestTempDir()) / "marks";
  const std::string magenta = MakeMedia("marks/magenta.png", "-f lavfi -i color=magenta:s=16x16 -frames:v 1");
  const std::string green = MakeMedia("marks/green.png", "-f lavfi -i color=green:s=16x16 -frames:v 1");
  // What a numbered-sequence reading of the name would open instead.
  for (const char* decoy : {"wm1.png", "wm001.png", "wm%.png"}) fs::copy_file(green, dir / decoy);
  const char* const names[] = {"back\\slash", "wm%d",  "wm%03d", "wm%%",       "it's \"quoted\"", "a:b=c",
                               "a,b",         "[a][b]", "a;b",    "wätermark €", "with  space"};
  w->chkWatermark->setChecked(true);
  w->chkOverlayText->setChecked(true);
  w->mmoText->setPlainText("A");
  w->edtX3->setText("10");  // the caption away from the watermark
  w->edtY3->setText("10");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path mark = dir / (std::string(name) + ".png"), font = dir / (std::string(name) + ".ttf");
    fs::copy_file(magenta, mark);
    fs::copy_file(DefaultFontFile(), font);
    w->edtWatermark->setText(QString::fromStdString(mark.string()));
    w->edtFont->setText(QString::fromStdString(font.string()));
    w->tmrUpdateTimer();
    StartConversion(source);
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(w->AVConverter1->Outcome(), coFinished) << w->AVConverter1->LastErrorMessage();
    EXPECT_EQ(FirstFramePixel(w->AVConverter1->OutputFiles()[0], 108, 108), "255 0 255");
  }
}
