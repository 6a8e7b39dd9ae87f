// The main window: preset chooser and search, opening a source, trimming,
// the filter descriptions of the effect pages, and the frame display.
#include "app/CMain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>

#include <fstream>

#include "app/AVPreview.h"
#include "app/filter_text.h"
#include "tests/app/app_support.h"
#include "tests/support/fixtures.h"

namespace {
// Splits the info memo's plain text on '\n', so a preset's description is compared line by line;
// an empty memo gives one empty string.
QStringList MemoLines(const TFormMain& w) { return w.mmoInfo->toPlainText().split('\n'); }

class WindowTest : public FormTest {};

// Writes one line of plain text under the test temp dir and returns its path. The temporary stream
// closes at the end of its statement, so the file is complete before the path is used as the "Not
// a media file" case.
std::string TextFile(const std::string& name) {
  const std::string path = TestTempDir() + "/" + name;
  std::ofstream(path) << "A few words, no media.\n";
  return path;
}

// Two one-second colour sources at 10 frames per second, joined by concat, give a 2 s MPEG-4 clip.
// The tests read it as "Duration: 0:0:2" and a slider maximum of 2000.
std::string RedThenBlue() {
  return MakeMedia("red_blue.mp4",
                   "-f lavfi -i color=red:s=64x48:r=10:d=1 -f lavfi -i color=blue:s=64x48:r=10:d=1 "
                   "-filter_complex [0][1]concat=n=2:v=1 -c:v mpeg4 -g 5 -q:v 2");
}
}  // namespace

TEST_F(WindowTest, StartsWithTheBuiltinPresetsAndGeneralMp4) {
  EXPECT_EQ(w->windowTitle(), "Vorlix");
  ASSERT_EQ(w->cbbProfile->count(), 182);
  EXPECT_EQ(w->cbbProfile->currentIndex(), 7);
  EXPECT_EQ(w->cbbProfile->currentText(), "[General - Video] General_MP4");
  EXPECT_EQ(MemoLines(*w), QStringList({"FrameSize: Original", "Video Bitrate: 2000k", "Audio Sample Rate: 44100",
                                        "Audio Bitrate: 128k"}));
  EXPECT_EQ(w->tbcFilter->currentWidget(), w->tbMain);
  EXPECT_EQ(w->AVConverter1->LogLevel(), llFatal);
  // Before any file is opened, the recording time is 214748364. After an open it is HighInt64, as
  // the trimming test checks.
  EXPECT_EQ(w->AVConverter1->ConvertOptions().RecordingTime(), 214748364);
  // The timer's handler is called directly, so button enabling is refreshed without waiting for
  // the timer.
  w->tmrUpdateTimer();
  EXPECT_TRUE(w->btnOpen->isEnabled());
  EXPECT_FALSE(w->btnConvert->isEnabled());  // no source chosen yet
  EXPECT_FALSE(w->btnPause->isEnabled());

  // Preset 13 carries only audio settings, so the memo shrinks to two lines.
  w->cbbProfile->setCurrentIndex(13);
  EXPECT_EQ(MemoLines(*w), QStringList({"Audio Sample Rate: 22050", "Audio Bitrate: 96k"}));
}

TEST_F(WindowTest, SearchSelectsTheFirstMatchingPreset) {
  // Index 20 is the selection held when the search begins; blank or empty text returns to it.
  w->cbbProfile->setCurrentIndex(20);
  w->EditSearchEnter();
  struct {
    const char* typed;
    int selected;
  } steps[] = {{"nokia e7", 112}, {"no such preset", 112}, {"   ", 20}, {"NOKIA  E7", 112}, {"", 20}};
  for (const auto& s : steps) {
    w->EditSearch->setText(s.typed);
    w->EditSearchTyping();
    EXPECT_EQ(w->cbbProfile->currentIndex(), s.selected) << s.typed;
  }
  EXPECT_EQ(w->cbbProfile->itemText(112), "[to Nokia] - E72,E71 - MPEG4 - AAC - 320x240");
  EXPECT_EQ(w->cbbProfile->count(), 182);  // the list itself is never filtered
  EXPECT_TRUE(AppHost().messages.empty());

  w->EditSearch->setText("[");
  // The signal is emitted rather than calling EditSearchTyping, so the connected slot runs. The
  // message shows the typed text wrapped as the mask "*[*"; the bad mask is reported once and the
  // selection stays.
  emit w->EditSearch->textEdited("[");
  ASSERT_EQ(AppHost().messages.size(), 1u);
  EXPECT_EQ(AppHost().messages[0].rfind("'*[*' is an invalid mask at (", 0), 0u) << AppHost().messages[0];
  EXPECT_EQ(w->cbbProfile->currentIndex(), 20);
}

TEST_F(WindowTest, OpeningAndTrimmingWriteTheTimeRange) {
  TAVConvertOptions& o = w->AVConverter1->ConvertOptions();
  Open(RedThenBlue());
  ASSERT_TRUE(w->prvPreview->Active());
  EXPECT_EQ(w->prvPreview->size(), QSize(320, 180));
  EXPECT_EQ(w->lblDuration->text(), "Duration: 0:0:2");
  EXPECT_EQ(w->barPreview->maximum(), 2000);
  EXPECT_EQ(o.StartTime(), 0);
  EXPECT_EQ(o.RecordingTime(), HighInt64);
  EXPECT_EQ(w->lblStart->text(), "Start Time: 00:00:00");
  EXPECT_EQ(w->lblEnd->text(), "End Time: 99:59:59");
  w->tmrUpdateTimer();
  EXPECT_TRUE(w->btnConvert->isEnabled());

  // Slider values are milliseconds: 1500 puts the preview at 1.5 s once Rest has run.
  w->barPreview->setValue(1500);  // moves the preview too
  Rest();
  EXPECT_NEAR(w->prvPreview->timestamp(), 1.5, 0.001);
  w->btnEndTime->click();
  // Times are kept in microseconds: the end at 1.5 s gives 1.5 × 1,000,000 = 1500000. The label
  // shows it rounded to 0:0:2.
  EXPECT_EQ(o.RecordingTime(), 1500000);
  EXPECT_EQ(w->lblEnd->text(), "End Time: 0:0:2");
  w->barPreview->setValue(600);
  w->btnStartTime->click();
  EXPECT_EQ(o.StartTime(), 600000);
  // With the start at 0.6 s, the recording time becomes end minus start: 1500000 − 600000 =
  // 900000. The start label rounds 0.6 s to 0:0:1.
  EXPECT_EQ(o.RecordingTime(), 900000);  // the chosen end stays at 1.5 s
  EXPECT_EQ(w->lblStart->text(), "Start Time: 0:0:1");
  EXPECT_EQ(w->lblEnd->text(), "End Time: 0:0:2");
  EXPECT_TRUE(AppHost().messages.empty());
  // The slider still sits at 0.6 s, equal to the start, so the end is refused and the recording
  // time is unchanged.
  w->btnEndTime->click();  // at the start
  EXPECT_EQ(AppHost().messages, std::vector<std::string>{"End Time must be larger than start time"});
  EXPECT_EQ(o.RecordingTime(), 900000);
  // A start at or after the chosen end is refused the same way.
  for (int at : {1500, 1800}) {
    AppHost().messages.clear();
    w->barPreview->setValue(at);
    w->btnStartTime->click();
    EXPECT_EQ(AppHost().messages, std::vector<std::string>{"Start Time must be smaller than end time"}) << at;
    EXPECT_EQ(o.StartTime(), 600000);
    EXPECT_EQ(o.RecordingTime(), 900000);
    EXPECT_EQ(w->lblStart->text(), "Start Time: 0:0:1");
  }
  AppHost().messages.clear();

  // Opening starts from the new file: a sound without a picture converts
  // whole, and the window says it has no picture; a file that is no media
  // is said to be so and cannot be converted.
  struct {
    std::string file;
    const char* duration;
    const char* preview;
    bool convertible;
  } files[] = {
      {MakeMedia("tone_3s.wav", "-f lavfi -i sine=d=3"), "Duration: 0:0:3", "No picture to preview", true},
      {TextFile("notes.txt"), "Duration: 0:00:00", "Not a media file", false},
  };
  // Each round first sets a start, so there is a trimmed range and a shown frame that the new open
  // must clear.
  for (const auto& f : files) {
    w->barPreview->setValue(600);
    w->btnStartTime->click();
    ASSERT_FALSE(w->lblFrameTime->text().isEmpty());
    AppHost().messages.clear();
    Open(f.file);
    EXPECT_EQ(w->lblFrameTime->text().toStdString(), "") << "the frame shown of the file before";
    EXPECT_FALSE(w->prvPreview->Active());
    EXPECT_TRUE(w->prvPreview->isHidden()) << "the picture of the file before is not shown";
    EXPECT_FALSE(w->lblNoPreview->isHidden());
    EXPECT_EQ(w->lblNoPreview->text(), f.preview);
    EXPECT_EQ(o.StartTime(), 0);
    EXPECT_EQ(o.RecordingTime(), HighInt64);
    EXPECT_EQ(w->lblDuration->text(), f.duration);
    EXPECT_EQ(w->lblStart->text(), "Start Time: 00:00:00");
    EXPECT_EQ(w->lblEnd->text(), "End Time: 99:59:59");
    // With no picture the slider gets no range, so moving it shows no frame time.
    EXPECT_EQ(w->barPreview->maximum(), 0);
    EXPECT_EQ(w->btnConvert->isEnabled(), f.convertible) << f.file;
    EXPECT_EQ(AppHost().messages, f.convertible ? std::vector<std::string>{}
                                                : std::vector<std::string>{f.file + " is not a media file"});
    w->barPreview->setValue(600);  // no picture: the slider has no range
    EXPECT_EQ(w->lblFrameTime->text().toStdString(), "");
    // The red/blue clip is reopened, so the next round begins from a working preview.
    Open(RedThenBlue());
    EXPECT_FALSE(w->prvPreview->isHidden());
    EXPECT_TRUE(w->lblNoPreview->isHidden());
    EXPECT_EQ(w->lblFrameTime->text(), "Frame: 0:0:0.000");
  }

  // A raw stream's header tells no length: its pictures are counted, and
  // the slider spans them.
  Open(MakeMedia("raw_3s.h264", "-f lavfi -i testsrc2=size=64x48:rate=25:d=3 -c:v libx264"));
  ASSERT_TRUE(w->prvPreview->Active());
  EXPECT_EQ(w->lblDuration->text(), "Duration: 0:0:3");
  // 25 frames per second for 3 s gives 75 counted pictures, spanning 3000 ms on the slider.
  EXPECT_EQ(w->barPreview->maximum(), 3000);
}

TEST_F(WindowTest, EffectPagesBuildTheFilterDescriptions) {
  EXPECT_EQ(w->GetAudioFilters(), "");
  EXPECT_EQ(w->GetVideoFilters(), "");
  w->chkVolume->setChecked(true);
  w->chkEcho->setChecked(true);
  // Each value is wrapped in escaped quotes, and the enabled effects are joined by commas.
  EXPECT_EQ(w->GetAudioFilters(), R"(volume=\'0.5\',aecho=\'0.8\':\'0.88\':\'60.0\':\'0.4\')");
  // Plain setText fires no editingFinished, so neither value is checked yet.
  w->edtVolume->setText("");  // typing: no message yet
  w->edtVolume->setText("0.5x");
  EXPECT_TRUE(AppHost().messages.empty());
  emit w->edtVolume->editingFinished();  // Enter or leaving the field: said so, but used as typed
  EXPECT_EQ(AppHost().messages, std::vector<std::string>{"Invalid Float value!"});
  EXPECT_EQ(w->edtVolume->text(), "0.5x");
  EXPECT_EQ(w->GetAudioFilters().rfind(R"(volume=\'0.5x\',)", 0), 0u);

  // A watermark with no picture chosen, and a caption of only spaces and newlines, both add
  // nothing to the video filters.
  w->chkWatermark->setChecked(true);  // no picture chosen: nothing
  w->chkOverlayText->setChecked(true);
  w->mmoText->setPlainText(" \n ");  // blank caption: nothing
  EXPECT_EQ(w->GetVideoFilters(), "");

  const std::string image = MakeMedia("logo.png", "-f lavfi -i color=white:s=16x16 -frames:v 1");
  // The open dialog is replaced by a lambda returning the image path, so the button fills
  // edtWatermark without showing a dialog.
  w->RunOpenDialog = [image](const QString&) { return image; };
  w->btnFile->click();
  EXPECT_EQ(w->edtWatermark->text().toStdString(), image);
  // The caption mixes a quote, a colon, brackets, a semicolon, a percent sign, a literal
  // backslash-n and a real newline. These are characters a filter description must escape, so the
  // expected text is built by the same helpers from filter_text.h.
  const std::string caption = "It's 5:00, [alarm]; 100%\\n\nsecond line";
  w->mmoText->setPlainText(QString::fromStdString(caption));
  w->edtX3->setText("$10");
  EXPECT_EQ(w->GetVideoFilters(),
            WatermarkItem(image, "100", "100", false) + "," +
                CaptionItem(w->edtFont->text().toStdString(), caption, 16, 100, 32, 0xFF0000));
}

TEST_F(WindowTest, BadCaptionPositionStopsTheConvertClick) {
  Open(RedThenBlue());
  w->chkVolume->setChecked(true);
  w->chkOverlayText->setChecked(true);
  w->mmoText->setPlainText("caption");
  // "1e2" is not read as an integer, so building the caption filter fails on the Convert click.
  w->edtX3->setText("1e2");
  // The earlier video filter value shows that the failed click restores the stored settings rather
  // than keeping this value.
  w->AVConverter1->ConvertOptions().FilterOptions().SetVideoFilters("earlier");
  w->tmrUpdateTimer();
  w->btnConvert->click();
  EXPECT_EQ(AppHost().messages, std::vector<std::string>{"'1e2' is not a valid integer value"});
  // No conversion is started: the state stays csNone.
  EXPECT_EQ(w->AVConverter1->State(), csNone);
  const TFilterOptions& f = w->AVConverter1->ConvertOptions().FilterOptions();
  EXPECT_EQ(f.AudioFilters(), w->GetAudioFilters());
  EXPECT_EQ(f.VideoFilters(), "");  // back to the stored settings; the caption was not written
  ASSERT_EQ(w->AVConverter1->OutputFiles().Count(), 1);
  // The single output name is derived from the input file with the .mp4 extension.
  EXPECT_EQ(w->AVConverter1->OutputFiles()[0], OutputFileName(RedThenBlue(), ".mp4"));
}

TEST_F(WindowTest, EveryThirtiethFrameIsShownAndOptionallyOverlaid) {
  const int fw = 128, fh = 96;
  bool first = true;
  // Fills the frame green (byte 1 of each 4-byte pixel set to 200) and offers it 30 times. It
  // returns what the last OnVideoBuffer call left in modified, which stays false if no call is
  // made.
  auto run = [&](double at, std::vector<uint8_t>& frame) {
    frame.assign(fw * fh * 4, 0);
    for (size_t i = 1; i < frame.size(); i += 4) frame[i] = 200;  // green
    bool modified = false;
    for (int i = 0; i < 30; ++i) {
      // As the engine does: only a frame the window wants becomes a bitmap for it.
      TAVBitmap view(frame.data(), fw, fh);
      if (w->AVConverter1->OnVideoBufferWanted(w->AVConverter1.get()))
        w->AVConverter1->OnVideoBuffer(w->AVConverter1.get(), view, at, modified);
      if (first) {
        // Only on the first run: the preview bitmap stays null for calls 0 to 28 and is set at
        // call 29, the 30th frame.
        EXPECT_EQ(w->PreviewBitmap().isNull(), i < 29);  // shown at the 30th
      }
    }
    first = false;
    return modified;
  };
  // Returns the first three bytes of pixel (x, y) at byte offset (y × fw + x) × 4; for example,
  // (64, 48) is at 24832.
  auto pixel = [&](const std::vector<uint8_t>& f, int x, int y) {
    const uint8_t* p = &f[(y * fw + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  std::vector<uint8_t> frame;
  EXPECT_FALSE(run(30.4, frame));  // overlay unticked: the frame goes on unchanged
  EXPECT_EQ(pixel(frame, fw / 2, fh / 2), (std::array<int, 3>{0, 200, 0}));
  EXPECT_EQ(w->PreviewBitmap().size(), QSize(fw, fh));

  w->chkOverlay->setChecked(true);
  EXPECT_TRUE(run(30.4, frame));  // text and logo
  EXPECT_NE(pixel(frame, fw / 2, 8), (std::array<int, 3>{0, 200, 0}));
  EXPECT_TRUE(run(50.0, frame));  // text only: the edges stay
  EXPECT_EQ(pixel(frame, fw / 2, 8), (std::array<int, 3>{0, 200, 0}));
  // Counts pixels that are bluish and low in green. The background has green 200, so each counted
  // pixel was drawn over by the text; more than 100 are required.
  int blue = 0;
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      auto p = pixel(frame, x, y);
      blue += p[2] > 150 && p[1] < 100;
    }
  EXPECT_GT(blue, 100) << "no blue text";
}

namespace {
// The width a control has for its caption, and the caption's own width.
struct CaptionRoom {
  // The space the control leaves for its caption.
  QSize room;
  // The caption's text advance and font height.
  QSize needed;
};
// Fills r and returns true for a label with text and no pixmap, or for any button. Other widgets,
// empty labels and labels showing a pixmap (cache key differs from a null pixmap's) return false.
// A label's room is its contents rect less twice margin plus indent across (a negative indent
// counts as 0) and twice margin down: 100×20 with margin 2 and indent −1 gives 96×16.
bool Caption(QWidget* c, CaptionRoom& r) {
  const QFontMetrics fm(c->font());
  if (auto* l = qobject_cast<QLabel*>(c)) {
    if (l->text().isEmpty() || l->pixmap().cacheKey() != QPixmap().cacheKey()) return false;
    r = {l->contentsRect().size() - QSize(2 * (l->margin() + std::max(l->indent(), 0)), 2 * l->margin()),
         QSize(fm.horizontalAdvance(l->text()), fm.height())};
    return true;
  }
  if (auto* b = qobject_cast<QAbstractButton*>(c)) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    const bool check = qobject_cast<QCheckBox*>(c) != nullptr;
    // A check box's text room is the style's contents area beside the box; any other button uses
    // the push-button contents area.
    const QRect area =
        b->style()->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &opt, b);
    r = {area.size(), QSize(fm.horizontalAdvance(b->text()), fm.height())};
    return true;
  }
  return false;
}
}  // namespace

TEST_F(WindowTest, TheDesignedSizeIsTheLeastAndEveryCaptionFits) {
  w->show();
  EXPECT_EQ(w->minimumSize(), QSize(931, 509));
  // A smaller resize is clamped up to the minimum size.
  w->resize(700, 420);
  EXPECT_EQ(w->size(), QSize(931, 509));
  EXPECT_TRUE(w->mmoInfo->isReadOnly());
  EXPECT_FALSE(w->btnFont->text().isEmpty());
  const QTabBar* tabs = w->tbcFilter->tabBar();
  // The tab bar's preferred width must fit the tab widget, or tab captions would be cut or
  // scrolled.
  EXPECT_LE(tabs->sizeHint().width(), w->tbcFilter->width()) << "tab captions cut or scrolled";

  auto describe = [](const QWidget* c) {
    QString text;
    if (auto* l = qobject_cast<const QLabel*>(c)) text = l->text();
    if (auto* b = qobject_cast<const QAbstractButton*>(c)) text = b->text();
    return (c->metaObject()->className() + QString(" '") + text + "'").toStdString();
  };
  // Each pair gives a parent whose direct children are checked, and the tab page made current
  // first, so those children are laid out and shown. The panels are checked on the pages that hold
  // them.
  const std::pair<QWidget*, QWidget*> containers[] = {{w.get(), w->tbMain},     {w->tbMain, w->tbMain},
                                                      {w->tbAudio, w->tbAudio}, {w->tbVideo1, w->tbVideo1},
                                                      {w->pnlWatermark, w->tbVideo1}, {w->tbVideo2, w->tbVideo2},
                                                      {w->pnlText, w->tbVideo2}};
  for (const auto& [parent, page] : containers) {
    w->tbcFilter->setCurrentWidget(page);
    // Direct children only: a nested panel is checked as a control here and again as its own
    // parent.
    const QList<QWidget*> controls = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* c : controls) {
      if (c->isHidden()) continue;
      CaptionRoom r{};
      if (Caption(c, r)) {
        EXPECT_LE(r.needed.width(), r.room.width()) << describe(c) << " is clipped";
        EXPECT_LE(r.needed.height(), r.room.height()) << describe(c) << " is cut";
      }
      EXPECT_TRUE(parent->rect().contains(c->geometry())) << describe(c) << " reaches out of its parent";
      // The pointer order makes each pair of visible controls compared once.
      for (QWidget* other : controls)
        if (other < c && !other->isHidden()) {
          EXPECT_FALSE(c->geometry().intersects(other->geometry())) << describe(c) << " overlaps " << describe(other);
        }
    }
  }
}
