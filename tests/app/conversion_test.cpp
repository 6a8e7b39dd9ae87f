// Conversions started from the window: the feedback it shows, the Pause,
// Resume and Stop buttons, and closing the window while a conversion runs.
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/AVPreview.h"
#include "app/CMain.h"
#include "app/filter_text.h"
#include "tests/app/app_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/engine/timeline_support.h"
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
  // Selects the preset of that description, converts the chosen source and
  // waits for the end; returns the output file's path.
  std::string ConvertWith(const char* preset) {
    const int index = w->cbbProfile->findText(preset);
    EXPECT_GE(index, 0) << preset;
    w->cbbProfile->setCurrentIndex(index);
    w->tmrUpdateTimer();
    w->btnConvert->click();
    EXPECT_TRUE(WaitUntilIdle());
    EXPECT_EQ(w->AVConverter1->Outcome(), coFinished) << preset;
    return w->AVConverter1->OutputFiles().Count() ? w->AVConverter1->OutputFiles()[0] : "";
  }
  // The converter's progress when it reported a stop or a failure, as the
  // window's handlers see it (-1 before).
  const std::atomic<int>& ReportedProgress() {
    auto stopped = w->AVConverter1->OnStopped;
    auto error = w->AVConverter1->OnError;
    w->AVConverter1->OnStopped = [this, stopped](void* s) {
      reported_ = w->AVConverter1->GetProgress();
      stopped(s);
    };
    w->AVConverter1->OnError = [this, error](void* s, const std::string& m, const std::string& l, bool& h) {
      reported_ = w->AVConverter1->GetProgress();
      error(s, m, l, h);
    };
    return reported_;
  }
  // Waits for the end of the conversion and the line that says how it ended.
  std::string EndLine() {
    EXPECT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(ServeUntil([this] { return LastLogLine().startsWith("Conversion "); }));
    return LastLogLine().toStdString();
  }
  std::atomic<int> reported_{-1};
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
  const std::string output = TestTempDir() + "/convert/clip_1.mp4";
  EXPECT_EQ(LastLogLine().toStdString(), "Conversion Finished: " + output);
  EXPECT_EQ(w->ProgressBar1->value(), 100);
  EXPECT_EQ(w->PreviewBitmap().size(), QSize(160, 120));
  EXPECT_EQ(bitmaps, 1);  // of the 50 frames only the thirtieth is made into a bitmap
  EXPECT_EQ(ProbeStreamCount(output, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(output, "a"), 1);
  EXPECT_NEAR(std::stod(ProbeEntry(output, "format=duration")), 2.0, 0.3);
  EXPECT_EQ(FirstFramePixel(output, 108, 108), "255 0 255");  // the watermark at 100, 100
  EXPECT_EQ(ProbeEntry(output, "stream=codec_name", "a:0"), "aac");
}

// The window logs only fatal lines; a failure still tells FFmpeg's reason in
// its box and its end line: the error code's text and FFmpeg's last error
// line, whole where FFmpeg writes it in pieces.
TEST_F(ConversionTest, FailureShowsFFmpegsReason) {
  struct Case {
    const char* folder;
    // Spoils the opened source's conversion; returns what the box starts with.
    std::function<std::string(const std::string& source)> spoil;
    const char* reason;
  } cases[] = {
      {"refused",
       [](const std::string& source) {
         // Damaged after it was opened: the window took it for media, the converter refuses it.
         std::filesystem::resize_file(source, std::filesystem::file_size(source) / 2);
         return "Could not open file:" + source + " error(Invalid data found when processing input)!:";
       },
       "moov atom not found"},
      {"badvolume",
       [this](const std::string&) {
         w->chkVolume->setChecked(true);
         w->edtVolume->setText("loud");
         return std::string("Error opening filters:");
       },
       "Error initializing filter 'volume' with args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string source = TestTempDir() + "/" + c.folder + "/source.mp4";
    std::filesystem::copy_file(Source(c.folder, 1), source, std::filesystem::copy_options::overwrite_existing);
    w->tmrUpdateTimer();  // the end of the conversion before enables Open
    Open(source);
    const std::string head = c.spoil(source);
    AppHost().messages.clear();
    w->tmrUpdateTimer();
    w->btnConvert->click();
    const std::string line = EndLine();
    ASSERT_EQ(AppHost().messages.size(), 1u);
    const std::string& box = AppHost().messages[0];
    EXPECT_EQ(box.rfind(head, 0), 0u) << box;
    EXPECT_NE(box.find(c.reason, head.size()), std::string::npos) << box;
    EXPECT_EQ(w->lstLog->count(), 1) << "a line besides the end line";
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "the end line is one line";
    w->chkVolume->setChecked(false);
  }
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
  const std::atomic<int>& atStop = ReportedProgress();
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
  // Stopped in its first steps, it may have written no media and left no file.
  const std::string output = TestTempDir() + "/control/clip_1.mp4";
  EXPECT_EQ(LastLogLine().toStdString(),
            (std::filesystem::exists(output) ? "Conversion Stopped: " : "Conversion Stopped before writing ") + output);
  EXPECT_EQ(w->ProgressBar1->value(), atStop.load());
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

TEST_F(ConversionTest, EachPresetStartsFromTheStoredSettings) {
  struct {
    const char* before;
    const char* preset;
    const char* format;
    int videoStreams;
    const char* size;
  } cases[] = {
      {"[General - Video] General_MP4", "[to Audio - MP3] - 128Kbps - 44kHz - Stereo", "mp3", 0, ""},
      {"[to Apple] - iPhone 1-3GS - H.264 - AAC - 480x320", "[General - Video] General_WEBM", "matroska,webm", 1,
       "160x120"},
  };
  Open(Source("reset", 1));
  for (const auto& c : cases) {
    ConvertWith(c.before);
    const std::string output = ConvertWith(c.preset);
    EXPECT_EQ(ProbeEntry(output, "format=format_name"), c.format) << c.preset;
    EXPECT_EQ(ProbeStreamCount(output, "v"), c.videoStreams) << c.preset;
    if (c.videoStreams) {
      EXPECT_EQ(ProbeEntry(output, "stream=width", "v:0") + "x" + ProbeEntry(output, "stream=height", "v:0"), c.size);
    }
  }
}

TEST_F(ConversionTest, ASoundOpenedAfterATrimmedVideoConvertsWhole) {
  Open(Source("whole", 2));
  w->barPreview->setValue(600);
  w->btnStartTime->click();
  w->barPreview->setValue(1500);
  w->btnEndTime->click();
  const std::string song = MakeMedia("whole/song.wav", "-f lavfi -i sine=d=3");
  Open(song);
  const std::string output = ConvertWith("[to Audio - MP3] - 128Kbps - 44kHz - Stereo");
  // One MP3 frame of encoder delay and padding either way.
  EXPECT_NEAR(std::stod(ProbeEntry(output, "format=duration")), std::stod(ProbeEntry(song, "format=duration")),
              0.06);
}

TEST_F(ConversionTest, TheWindowSaysHowAConversionEnded) {
  const std::atomic<int>& reported = ReportedProgress();
  struct Case {
    const char* folder;
    int seconds;
    // Starts the conversion of the opened source in its own way, and ends
    // whatever it set up when the conversion is over.
    std::function<void(const std::string& source)> convert;
    const char* line;  // the end line up to the output's path
    bool failed;       // a reason follows the path, and a message box showed
  };
  const Case cases[] = {
      {"limit", 2,
       [&](const std::string&) {
         w->AVConverter1->ConvertOptions().SetLimitFileSize(20000);
         w->btnConvert->click();
         EndLine();
         w->AVConverter1->ConvertOptions().SetLimitFileSize(HighInt64);
       },
       "Conversion Finished at the file size limit: ", false},
      {"full", 6,
       [&](const std::string&) {
         {
           FileSizeLimit full(20000);
           w->btnConvert->click();
           EXPECT_TRUE(WaitUntilIdle());
         }
       },
       // The file that could not be finished is removed.
       "Conversion Failed before writing ", true},
      {"deleted", 1,
       [&](const std::string& source) {
         std::filesystem::remove(source);  // after it was opened
         w->btnConvert->click();
       },
       "Conversion Failed before writing ", true},
      {"stopped", 8,
       [&](const std::string&) {
         w->btnConvert->click();
         ServeUntil([&] { return w->ProgressBar1->value() >= 5 || w->AVConverter1->State() == csNone; });
         w->btnStop->click();
       },
       "Conversion Stopped: ", false},
      {"stopped_at_once", 2,
       [&](const std::string&) {
         w->btnConvert->click();
         w->tmrUpdateTimer();
         w->btnStop->click();
       },
       "Conversion Stopped before writing ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    AppHost().messages.clear();
    const std::string source = Source(c.folder, c.seconds);
    w->tmrUpdateTimer();  // the end of the conversion before enables Open
    Open(source);
    c.convert(source);
    const std::string line = EndLine();
    const std::string output = TestTempDir() + "/" + c.folder + "/clip_1.mp4";
    const std::string expected = c.line + output + (c.failed ? ": " : "");
    EXPECT_EQ(line.substr(0, expected.size()), expected);
    EXPECT_EQ(line.size() > expected.size(), c.failed) << line;  // the reason
    EXPECT_EQ(std::filesystem::exists(output), line.find(" before writing ") == std::string::npos);
    EXPECT_EQ(AppHost().messages.empty(), !c.failed);
    if (w->AVConverter1->Outcome() == coFinished) {
      EXPECT_EQ(w->ProgressBar1->value(), 100);
    } else {
      EXPECT_EQ(w->ProgressBar1->value(), reported.load()) << "the progress at the end, not a full bar";
      EXPECT_LT(w->ProgressBar1->value(), 100);
    }
  }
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

// A source is the file named, whatever its name looks like: one named like a
// numbered sequence or a pattern is previewed, counted as media and converted
// itself, never read as its numbered neighbours nor reported missing.
TEST_F(ConversionTest, SourceOfAnyNameIsTheFileNamed) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TestTempDir()) / "names";
  fs::create_directories(dir);
  // What a numbered-sequence reading of "pic%d.png" would open instead.
  MakeMedia("names/pic1.png", "-f lavfi -i color=blue:s=160x120 -frames:v 1");
  const struct {
    const char* name;
    const char* ffmpegArgs;  // what the file is made with, under an ordinary name
    const char* colour;      // of the first frame, for a picture; else its length of a second counts
  } cases[] = {
      {"pic%d.png", "-f lavfi -i color=red:s=160x120 -frames:v 1", "255 0 0"},
      {"img%03d.jpg", "-f lavfi -i color=lime:s=160x120 -frames:v 1", "0 255 0"},
      // A picture only the extension tells: the picture reader itself reads it.
      {"shot%d.tga", "-f lavfi -i color=magenta:s=160x120 -frames:v 1 -c:v targa", "255 0 255"},
      {"clip%d.mp4", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v mpeg4", nullptr},
      {"a%%b.wav", "-f lavfi -i sine=d=1", nullptr},
      // An animation the picture reader would give as its first picture only.
      {"anim?.png", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f apng", nullptr},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = (dir / c.name).string();
    fs::copy_file(MakeMedia("names/" + std::to_string(++made) + fs::path(c.name).extension().string(), c.ffmpegArgs),
                  source);
    AppHost().messages.clear();
    w->tmrUpdateTimer();  // the Open button is enabled again after the conversion before
    Open(source);
    EXPECT_TRUE(AppHost().messages.empty()) << AppHost().messages.front();
    EXPECT_TRUE(w->prvPreview->Active() || !c.colour);
    if (c.colour && w->prvPreview->Active()) {
      const QColor shown = w->prvPreview->Bitmap().pixelColor(80, 60);
      auto part = [](int v) { return std::to_string(v > 200 ? 255 : 0); };
      EXPECT_EQ(part(shown.red()) + " " + part(shown.green()) + " " + part(shown.blue()), c.colour);
    }
    w->tmrUpdateTimer();
    EXPECT_TRUE(w->btnConvert->isEnabled());
    if (!w->btnConvert->isEnabled()) continue;
    w->btnConvert->click();
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(w->AVConverter1->Outcome(), coFinished) << w->AVConverter1->LastErrorMessage();
    const std::string output = w->AVConverter1->OutputFiles()[0];
    if (c.colour)
      EXPECT_EQ(FirstFramePixel(output, 80, 60), c.colour);
    else  // within a frame of video, or the encoder's padding of sound
      EXPECT_NEAR(std::stod(ProbeEntry(output, "format=duration")), 1.0, 0.05);
  }
}


// The start and the end are chosen in either order: the labels name the range
// that is converted, and it is the range the ffmpeg command converts with the
// same -ss and -to, the start being where the picture shown at 3.05 s starts.
TEST_F(ConversionTest, TheRangeConvertedIsTheRangeTheLabelsShow) {
  const std::string source = Source("range", 12);
  const std::string ref = TestTempDir() + "/range/ref.mp4";
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -y -loglevel error -i " + ShellQuote(source) + " -ss 3.04 -to 8.05 " +
                       ShellQuote(ref)),
            0);
  for (const bool endFirst : {false, true}) {
    SCOPED_TRACE(endFirst ? "end first" : "start first");
    w->tmrUpdateTimer();
    Open(source);
    auto choose = [this](int ms, QPushButton* button) {
      w->barPreview->setValue(ms);
      button->click();
    };
    if (endFirst) {
      choose(8050, w->btnEndTime);
      choose(3050, w->btnStartTime);
    } else {
      choose(3050, w->btnStartTime);
      choose(8050, w->btnEndTime);
    }
    EXPECT_TRUE(AppHost().messages.empty());
    EXPECT_EQ(w->lblStart->text(), "Start Time: 0:0:3");
    EXPECT_EQ(w->lblEnd->text(), "End Time: 0:0:8");
    const std::string output = ConvertWith("[General - Video] General_MP4");
    for (const char* kind : {"v", "a"}) {
      const StreamTimeline ours = ProbeTimeline(output, kind), want = ProbeTimeline(ref, kind);
      ASSERT_TRUE(ours.present && want.present) << kind;
      EXPECT_NEAR(ours.start, want.start, 0.02) << kind;
      EXPECT_NEAR(ours.end, want.end, 0.02) << kind;
      EXPECT_EQ(ours.frames, want.frames) << kind;
      EXPECT_EQ(ours.samples, want.samples) << kind;
    }
  }
}

// A failure after an earlier, different one gives its own reason, once, and
// no message ends with a colon that nothing follows.
TEST_F(ConversionTest, AFailureGivesThisConversionsReasonOnce) {
  namespace fs = std::filesystem;
  fs::create_directories(TestTempDir() + "/reasons");
  const std::string subtitles = TestTempDir() + "/reasons/words.srt";
  std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
  const struct {
    std::string source;
    const char* reason;  // what the message box and the end line say
  } cases[] = {
      // The encoder refuses the size; FFmpeg's line is part of the message already.
      {MakeMedia("reasons/tiny.wmv", "-f lavfi -i color=c=red:s=2x2:d=1 -vf scale=1:1 -c:v mjpeg -pix_fmt yuvj420p"),
       "width not divisible by 2 (1x1)"},
      // A header without samples: no FFmpeg line at all.
      {MakeMedia("reasons/empty.wav",
                 "-f lavfi -i sine=d=0.001 -t 0 -fflags +bitexact -flags +bitexact -map_metadata -1"),
       "is empty: nothing could be read from the input"},
      {subtitles, "Output file does not contain any stream"},
  };
  ASSERT_EQ(fs::file_size(cases[1].source), 44u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    AppHost().messages.clear();
    w->tmrUpdateTimer();
    Open(c.source);
    w->tmrUpdateTimer();
    ASSERT_TRUE(w->btnConvert->isEnabled());
    w->btnConvert->click();
    const std::string line = EndLine();
    ASSERT_EQ(AppHost().messages.size(), 1u);
    const std::string box = Trim(AppHost().messages[0]);
    for (const std::string& text : {box, line}) {
      for (const auto& other : cases) {
        size_t count = 0;
        for (size_t at = text.find(other.reason); at != std::string::npos; at = text.find(other.reason, at + 1))
          ++count;
        EXPECT_EQ(count, &other == &c ? 1u : 0u) << other.reason << " in: " << text;
      }
      EXPECT_NE(text.back(), ':') << text;
    }
  }
}

// A conversion that skipped damaged packets, or whose source ended with an
// error, finishes with a line that says so, how many packets were skipped
// (nothing of it where none was) and the last reason. What it converts is what the ffmpeg command converts.
TEST_F(ConversionTest, AConversionThatMetErrorsSaysSo) {
  namespace fs = std::filesystem;
  fs::create_directories(TestTempDir() + "/met");
  // Sound damaged halfway through a film.
  const std::string film = MakeMedia("met/film.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=8 -f lavfi -i sine=d=8 "
                                                      "-c:v libx264 -c:a aac");
  const std::vector<long> sound = PacketPositions(film, "a:0");
  const std::string damaged = Flipped(film, "met/damaged.mkv", {sound.at(sound.size() / 2) + 16}, 40);
  // Raw pictures whose 26th frame header is overwritten: the reader stops there with an error.
  const std::string pictures = MakeMedia("met/pictures.y4m", "-f lavfi -i testsrc2=s=160x120:r=25:d=2");
  std::string y4m;
  {
    std::ifstream in(pictures, std::ios::binary);
    y4m.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = 0;
  for (int frame = 0; frame < 26; ++frame) at = y4m.find("FRAME", at + 1);
  ASSERT_NE(at, std::string::npos);
  y4m.replace(at, 5, "XXXXX");
  const std::string badTail = TestTempDir() + "/met/bad_tail.y4m";
  std::ofstream(badTail, std::ios::binary) << y4m;

  // Cuts the source to 30 % once the conversion is two seconds in.
  std::string cutting;
  auto progress = w->AVConverter1->OnProgress;
  w->AVConverter1->OnProgress = [&, progress](void* s) {
    if (!cutting.empty() && w->AVConverter1->ConvertedDuration() >= 2) {
      fs::resize_file(cutting, fs::file_size(cutting) * 3 / 10);
      cutting.clear();
    }
    progress(s);
  };
  const struct {
    std::string source;
    bool cutWhileConverting;
    const char* ended;   // what the line says of the source's end
    const char* reason;  // how the last reason starts
    const char* stream;  // how the line ends: what the stream named carries
  } cases[] = {
      {damaged, false, "", "Error while decoding stream #0:1: Invalid data found when processing input",
       " (#0:1 is the sound)"},
      {Source("met", 20), true, "the source ended with an error, ", "", ""},
      {badTail, false, "the source ended with an error, ",
       "Error while reading input #0: Invalid data found when processing input", "input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    w->tmrUpdateTimer();
    Open(c.source);
    // What the ffmpeg command makes of a source that stays as it is, and what it logs.
    const std::string ref = c.source + ".ref.mp4";
    const std::string decoding =
        c.cutWhileConverting
            ? ""
            : CommandOutput("ffmpeg -nostdin -y -v error -i " + ShellQuote(c.source) + " " + ShellQuote(ref) + " 2>&1");
    cutting = c.cutWhileConverting ? c.source : "";
    const std::string output = ConvertWith("[General - Video] General_MP4");
    const std::string line = EndLine();
    EXPECT_TRUE(AppHost().messages.empty());
    const std::string head = "Conversion Finished with errors: " + output + ": " + c.ended;
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    const size_t last = line.find("last: ", head.size());
    ASSERT_NE(last, std::string::npos) << line;
    EXPECT_EQ(line.compare(last + 6, std::string(c.reason).size(), c.reason), 0) << line;
    EXPECT_TRUE(line.ends_with(c.stream)) << line;
    if (c.cutWhileConverting) {
      EXPECT_LT(std::stod(ProbeEntry(output, "format=duration")), 8.0) << "not cut short";
      continue;
    }
    // As many skipped as the ffmpeg command reports, and the same pictures converted.
    size_t skipped = 0;
    for (size_t e = decoding.find("Error while decoding"); e != std::string::npos;
         e = decoding.find("Error while decoding", e + 1))
      ++skipped;
    // No count where none was skipped.
    const std::string count = line.substr(head.size(), last - head.size());
    EXPECT_EQ(count, skipped == 0 ? std::string()
                                  : std::to_string(skipped) + (skipped == 1 ? " damaged packet" : " damaged packets") +
                                        " skipped, ")
        << decoding;
    EXPECT_EQ(ProbeTimeline(output, "v").frames, ProbeTimeline(ref, "v").frames);
  }
}
