#include "app/CMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <filesystem>

#include "app/AVPreview.h"
#include "app/filter_text.h"
#include "app/mask.h"
#include "app/qt_bitmap.h"
#include "media/StringList.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "media/host.h"
#include "media/media_probe.h"
#include "presets/AVCustomProfile.h"
#include "presets/AVProfile.h"
#include "presets/BuiltinPresets.h"

const char* const kWebAddress = "https://www.example.com/vorlix";

namespace {
constexpr QSize kDesignSize(931, 509);

// A captioned control at its place in its parent.
template <class T>
T* Make(QWidget* parent, const char* text, int x, int y, int w, int h) {
  auto* c = new T(QString::fromUtf8(text), parent);
  c->setGeometry(x, y, w, h);
  return c;
}

QPushButton* Button(QWidget* parent, const char* text, int x, int y, int w = 80, int h = 22) {
  return Make<QPushButton>(parent, text, x, y, w, h);
}
QLabel* Label(QWidget* parent, const char* text, int x, int y, int w, int h) {
  return Make<QLabel>(parent, text, x, y, w, h);
}
QLineEdit* Edit(QWidget* parent, const char* text, int x, int y, int w, int h) {
  return Make<QLineEdit>(parent, text, x, y, w, h);
}
QCheckBox* Check(QWidget* parent, const char* text, int x, int y, int w, int h) {
  return Make<QCheckBox>(parent, text, x, y, w, h);
}

std::string Text(const QLineEdit* e) { return e->text().toStdString(); }

// FFmpeg's lines end with a line feed, which would break the log's line in two.
std::string OneLine(const std::string& text) {
  std::string line = Trim(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The application's 64 x 64 logo, drawn rather than stored.
QImage MakeLogo() {
  QImage img(64, 64, QImage::Format_RGBA8888);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient g(QPointF(24, 22), 40);
  g.setColorAt(0, QColor(90, 170, 255));
  g.setColorAt(1, QColor(20, 60, 160));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(2, 2, 60, 60));
  QFont f = p.font();
  f.setPixelSize(40);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, "V");
  return img;
}
}  // namespace

TFormMain::TFormMain(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Vorlix");
  // Smaller, the anchored controls would slide over each other.
  setMinimumSize(kDesignSize);
  resize(kDesignSize);
  RunOpenDialog = [this](const QString& caption) {
    return QFileDialog::getOpenFileName(this, caption).toStdString();
  };
  CreateComponents();
  AVConverter1 = std::make_unique<TAVConverter>();
  ApplyStoredConverterSettings();
  FStoredOptions = std::make_unique<TAVConvertOptions>();
  FStoredOptions->Assign(&AVConverter1->ConvertOptions());
  profileList = std::make_unique<TAVProfileList>();
  LoadBuiltinPresets(*profileList);
  ConnectHandlers();
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  FormCreate();
}

TFormMain::~TFormMain() {
  tmrUpdate->stop();
  StopAndWaitForConversion();
  // The converter goes first: nothing of it may call into the controls later.
  AVConverter1.reset();
}

void TFormMain::CreateComponents() {
  btnOpen = Button(this, "Open", 8, 16);
  btnConvert = Button(this, "Convert", 96, 16);
  btnPause = Button(this, "Pause", 184, 16);
  btnResume = Button(this, "Resume", 280, 16);
  btnStop = Button(this, "Stop", 368, 16);
  Buttonweb = Button(this, "Webpage", 504, 16);
  FLogo = MakeLogo();
  imgLogo = Label(this, "", 872, 8, 50, 50);
  imgLogo->setPixmap(QPixmap::fromImage(FLogo.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  Anchor(imgLogo, false, true, true, false);
  LabelTitle = Label(this, "Please choose a profile:", 8, 48, 305, 17);
  chkOverlay = Check(this, "Overlay Time and Logo over video", 408, 48, 257, 19);
  chkOverlay->setVisible(false);
  cbbProfile = new QComboBox(this);
  cbbProfile->setGeometry(8, 72, 393, 25);
  cbbProfile->setMaxVisibleItems(20);
  Anchor(cbbProfile, true, true, true, false);
  Label7 = Label(this, "Search profile:", 416, 75, 104, 17);
  Anchor(Label7, false, true, true, false);
  EditSearch = Edit(this, "", 520, 72, 153, 25);
  Anchor(EditSearch, false, true, true, false);
  Label6 = Label(this, "Profile Information", 688, 56, 120, 15);
  Anchor(Label6, false, true, true, false);
  mmoInfo = new QPlainTextEdit(this);
  mmoInfo->setGeometry(688, 72, 233, 193);
  mmoInfo->setReadOnly(true);
  Anchor(mmoInfo, false, true, true, false);
  Label1 = Label(this, "Preview", 688, 272, 120, 15);
  Anchor(Label1, false, true, true, false);
  imgPreview = Label(this, "", 688, 288, 233, 209);
  imgPreview->setAlignment(Qt::AlignCenter);
  Anchor(imgPreview, false, true, true, false);
  tbcFilter = new QTabWidget(this);
  tbcFilter->setGeometry(8, 104, 665, 257);
  Anchor(tbcFilter, true, true, true, true);
  CreatePreviewPage();
  CreateAudioPage();
  CreateWatermarkPage();
  CreateTextPage();
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setGeometry(8, 370, 665, 8);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  Anchor(ProgressBar1, true, false, true, true);
  lstLog = new QListWidget(this);
  lstLog->setGeometry(8, 392, 665, 105);
  Anchor(lstLog, true, false, true, true);
  tmrUpdate = new QTimer(this);
  tmrUpdate->setInterval(300);
}

void TFormMain::CreatePreviewPage() {
  tbMain = new QWidget;
  tbcFilter->addTab(tbMain, "Preview");
  prvPreview = new TAVPreview(tbMain);
  prvPreview->move(16, 16);
  lblNoPreview = Label(tbMain, "", 16, 16, 320, 180);
  lblNoPreview->setAlignment(Qt::AlignCenter);
  lblNoPreview->setVisible(false);
  barPreview = new QSlider(Qt::Horizontal, tbMain);
  barPreview->setGeometry(17, 208, 313, 19);
  lblDuration = Label(tbMain, "Duration: 0:00:00", 353, 13, 120, 15);
  lblStart = Label(tbMain, "Start Time: 0:00:00", 353, 48, 135, 15);
  lblEnd = Label(tbMain, "End Time: 99:59:59", 353, 77, 136, 15);
  btnStartTime = Button(tbMain, "Start Time", 498, 44);
  btnEndTime = Button(tbMain, "End Time", 498, 74);
  lblFrameTime = Label(tbMain, "", 353, 210, 200, 15);
}

void TFormMain::CreateAudioPage() {
  tbAudio = new QWidget;
  tbcFilter->addTab(tbAudio, "Audio Filter");
  chkVolume = Check(tbAudio, "Volume", 24, 32, 81, 19);
  edtVolume = Edit(tbAudio, "0.5", 112, 32, 49, 22);
  chkEcho = Check(tbAudio, "Echo", 24, 88, 65, 19);
  const char* captions[] = {"Gain in", "Gain out", "Delay", "Decay"};
  const char* values[] = {"0.8", "0.88", "60.0", "0.4"};
  QLineEdit** edits[] = {&edtGainIn, &edtGainOut, &edtDelay, &edtDecay};
  const int xs[] = {112, 200, 288, 368};
  for (int i = 0; i < 4; ++i) {
    Label(tbAudio, captions[i], xs[i], 72, 73, 15);
    *edits[i] = Edit(tbAudio, values[i], xs[i], 88, 73, 21);
  }
}

void TFormMain::CreateWatermarkPage() {
  tbVideo1 = new QWidget;
  tbcFilter->addTab(tbVideo1, "Video Filters(Overlay Image)");
  chkWatermark = Check(tbVideo1, "Water Mark", 8, 24, 120, 19);
  pnlWatermark = new QFrame(tbVideo1);
  pnlWatermark->setGeometry(8, 48, 409, 74);
  Label(pnlWatermark, "X", 24, 11, 20, 15);
  edtX2 = Edit(pnlWatermark, "100", 48, 8, 121, 22);
  Label(pnlWatermark, "Y", 216, 11, 20, 15);
  edtY2 = Edit(pnlWatermark, "100", 240, 8, 121, 22);
  Label(pnlWatermark, "File", 16, 47, 30, 15);
  edtWatermark = Edit(pnlWatermark, "", 48, 44, 313, 21);
  edtWatermark->setReadOnly(true);
  btnFile = Button(pnlWatermark, "...", 368, 40, 26, 25);
}

void TFormMain::CreateTextPage() {
  tbVideo2 = new QWidget;
  tbcFilter->addTab(tbVideo2, "Video Filters(Overlay Text)");
  chkOverlayText = Check(tbVideo2, "Overlay Text", 8, 8, 120, 19);
  pnlText = new QFrame(tbVideo2);
  pnlText->setGeometry(8, 32, 489, 122);
  Label(pnlText, "Text", 16, 8, 50, 15);
  mmoText = new QPlainTextEdit(pnlText);
  mmoText->setGeometry(72, 8, 241, 48);
  Label(pnlText, "X,Y", 336, 8, 30, 15);
  edtX3 = Edit(pnlText, "100", 368, 5, 41, 22);
  edtY3 = Edit(pnlText, "100", 424, 5, 41, 22);
  Label(pnlText, "Font File", 8, 67, 62, 15);
  // Only the fonts installed here can be used; start from one that exists.
  edtFont = Edit(pnlText, DefaultFontFile().c_str(), 72, 64, 201, 22);
  btnFont = Button(pnlText, "...", 277, 64, 35, 22);
  Label(pnlText, "Font Color", 314, 67, 62, 15);
  cbbColor = new QComboBox(pnlText);
  cbbColor->setGeometry(377, 64, 100, 22);
  for (const QString& name : QColor::colorNames()) cbbColor->addItem(name, QColor(name));
  cbbColor->setCurrentIndex(cbbColor->findText("red"));
  Label(pnlText, "Font Size", 8, 95, 62, 15);
  edtSize = Edit(pnlText, "32", 73, 92, 121, 22);
}

void TFormMain::ApplyStoredConverterSettings() {
  TAVConverter& c = *AVConverter1;
  c.SetLogLevel(llFatal);
  TAVConvertOptions& o = c.ConvertOptions();
  o.SetLimitFileSize(HighInt64);
  o.SetStartTime(0);
  o.SetRecordingTime(214748364);
  TAudioOptions& a = o.AudioOptions();
  a.SetAudioChannels(0);
  a.SetAudioSampleRate(0);
  a.SetAudioVolume(256);
  a.SetAudioSyncMethod(0);
  a.SetAudioDisable(false);
  a.SetAudioSampleFmt(sfAuto);
  a.SetAudioStreamCopy(false);
  a.SetAudioCodecTag(0);
  a.SetAudioQScale(-99999.0f);
  a.SetAudioDriftThreshold(0.1f);
  a.SetBitrate(0);
  a.SetMaxFrames(HighInt64);
  o.DataOptions().SetDataDisable(false);
  o.SubtitleOptions().SetSubtitleDisable(false);
  o.SubtitleOptions().SetSubtitleCodecTag(0);
  TVideoOptions& v = o.VideoOptions();
  v.SetFrameWidth(0);
  v.SetFrameHeight(0);
  v.SetVideoDisable(false);
  v.SetVideoStreamCopy(false);
  v.SetVideoCodecTag(0);
  v.SetIntraOnly(false);
  v.SetTopFieldFirst(-1);
  v.SetForceFPS(false);
  for (TRational* r : {&v.FrameRate(), &v.InputFrameRate()}) {
    r->Setnum(0);
    r->Setden(0);
  }
  v.SetDeinterlace(false);
  v.SetPass(0);
  v.SetMaxFrames(MaxInt);
  v.SetBitrate(0);
  o.MuxerOptions().SetMuxPreload(0.5f);
}

void TFormMain::ResetConverterOptions() {
  TAVConvertOptions& o = AVConverter1->ConvertOptions();
  const int64_t start = o.StartTime(), length = o.RecordingTime();
  o.Assign(FStoredOptions.get());
  o.SetStartTime(start);
  o.SetRecordingTime(length);
  AVConverter1->ForgetKeptOutputParams();
}

void TFormMain::ConnectHandlers() {
  auto click = [this](QPushButton* b, void (TFormMain::*handler)()) {
    connect(b, &QPushButton::clicked, this, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
  };
  click(btnOpen, &TFormMain::btnOpenClick);
  click(btnConvert, &TFormMain::btnConvertClick);
  click(btnPause, &TFormMain::btnPauseClick);
  click(btnResume, &TFormMain::btnResumeClick);
  click(btnStop, &TFormMain::btnStopClick);
  click(Buttonweb, &TFormMain::ButtonwebClick);
  click(btnStartTime, &TFormMain::btnStartTimeClick);
  click(btnEndTime, &TFormMain::btnEndTimeClick);
  click(btnFile, &TFormMain::btnFileClick);
  click(btnFont, &TFormMain::btnFontClick);
  connect(barPreview, &QSlider::valueChanged, this, [this] { Guarded([this] { barPreviewChange(); }); });
  prvPreview->OnActive = [this](void*) { ShowFrameTime(); };
  // The picture follows the slider as it is decoded: the label tells its time.
  prvPreview->OnShown = [this](void*) { ShowFrameTime(); };
  connect(cbbProfile, &QComboBox::currentIndexChanged, this, [this] { Guarded([this] { cbbProfileChange(); }); });
  connect(EditSearch, &QLineEdit::textEdited, this, [this] { Guarded([this] { EditSearchTyping(); }); });
  EditSearch->installEventFilter(this);
  connect(tmrUpdate, &QTimer::timeout, this, &TFormMain::tmrUpdateTimer);
  // An edit's change is its finished edit (Enter or leaving the field), not
  // every keystroke: clearing a field to type a new number shows no message.
  for (QLineEdit* e : {edtVolume, edtGainIn, edtGainOut, edtDelay, edtDecay})
    connect(e, &QLineEdit::editingFinished, this, [this, e] { edtVolumeChange(e); });

  AVConverter1->OnLog = [this](void* s, int level, const std::string& line) { AVConverter1Log(s, level, line); };
  AVConverter1->OnProgress = [this](void* s) { AVConverter1Progress(s); };
  AVConverter1->OnVideoBuffer = [this](void* s, TAVBitmap& b, double t, bool& m) {
    AVConverter1VideoBuffer(s, b, t, m);
  };
  // Every frame is counted; only every thirtieth is made into a bitmap and shown.
  AVConverter1->OnVideoBufferWanted = [this](void*) { return ++FPreviewIndex % 30 == 0; };
  AVConverter1->OnComplete = [this](void* s) { AVConverter1Complete(s); };
  AVConverter1->OnStopped = [this](void* s) { AVConverter1Stopped(s); };
  AVConverter1->OnError = [this](void* s, const std::string& msg, const std::string& last, bool& handled) {
    AVConverter1Error(s, msg, last, handled);
  };
  tmrUpdate->start();
}

void TFormMain::Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Host().ShowMessage(e.what());
  }
}

void TFormMain::Anchor(QWidget* w, bool left, bool top, bool right, bool bottom) {
  FAnchors.push_back({w, w->geometry(), left, top, right, bottom});
}

void TFormMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int dw = width() - kDesignSize.width(), dh = height() - kDesignSize.height();
  for (const TAnchor& a : FAnchors) {
    QRect r = a.design;
    if (a.left && a.right)
      r.setWidth(r.width() + dw);
    else if (a.right)
      r.moveLeft(r.left() + dw);
    if (a.top && a.bottom)
      r.setHeight(r.height() + dh);
    else if (a.bottom)
      r.moveTop(r.top() + dh);
    a.w->setGeometry(r);
  }
}

// ---- presets ----

void TFormMain::FormCreate() {
  // Adding the first item would select it; the chooser starts without a selection.
  cbbProfile->blockSignals(true);
  for (int i = 0; i < profileList->ProfileCount(); ++i) {
    TAVProfile* p = profileList->Profiles(i);
    cbbProfile->addItem(QString::fromStdString(p->Description()), QVariant::fromValue<void*>(p));
  }
  cbbProfile->setCurrentIndex(-1);
  cbbProfile->blockSignals(false);
  cbbProfile->setCurrentIndex(7);
  tbcFilter->setCurrentWidget(tbMain);
}

TAVProfile* TFormMain::GetCurrProfile() const {
  int i = cbbProfile->currentIndex();
  return i < 0 ? nullptr : profileList->Profiles(i);
}

void TFormMain::cbbProfileChange() {
  TAVProfile* p = GetCurrProfile();
  if (!p) return;
  mmoInfo->clear();
  if (auto* v = dynamic_cast<TAVCustomVideoProfile*>(p)) {
    if (v->FrameWidth() == 0 || v->FrameHeight() == 0)
      mmoInfo->appendPlainText(QString::fromStdString(Format("FrameSize: %s", "Original")));
    else
      mmoInfo->appendPlainText(QString::fromStdString(Format("FrameSize: %dx%d", v->FrameWidth(), v->FrameHeight())));
    mmoInfo->appendPlainText(QString::fromStdString(Format("Video Bitrate: %dk", v->VideoBitrate())));
  }
  if (auto* a = dynamic_cast<TAVCustomAudioProfile*>(p)) {
    mmoInfo->appendPlainText(QString::fromStdString(Format("Audio Sample Rate: %d", a->SampleRate())));
    mmoInfo->appendPlainText(
        QString::fromStdString(Format("Audio Bitrate: %dk", static_cast<int>(std::trunc(a->AudioBitrate())))));
  }
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditSearch && event->type() == QEvent::FocusIn) EditSearchEnter();
  return QWidget::eventFilter(watched, event);
}

void TFormMain::EditSearchEnter() { ProfileIndexBeforeSearch = cbbProfile->currentIndex(); }

void TFormMain::EditSearchTyping() {
  const std::string typed = Text(EditSearch);
  auto select = [this](int i) {
    if (cbbProfile->currentIndex() != i)
      cbbProfile->setCurrentIndex(i);  // raises cbbProfileChange
    else
      cbbProfileChange();
  };
  if (cbbProfile->count() == 0) return;
  if (Trim(typed).empty()) {
    select(ProfileIndexBeforeSearch);
    return;
  }
  std::string mask = "*" + typed + "*";
  for (char& c : mask)
    if (c == ' ') c = '*';
  for (int i = 0; i < cbbProfile->count(); ++i) {
    if (MatchesMask(cbbProfile->itemText(i).toStdString(), mask)) {
      select(i);
      return;
    }
  }
}

// ---- source, preview and trimming ----

void TFormMain::btnOpenClick() {
  std::string file = RunOpenDialog("Open");
  if (file.empty()) return;
  FOpenDialog1FileName = file;
  prvPreview->SetActive(false);
  // A file with a picture shows the time of its first frame once active.
  lblFrameTime->clear();
  barPreview->setValue(0);
  prvPreview->SetInputFile(file);
  prvPreview->SetActive(true);
  prvPreview->resize(320, 180);
  // Nothing of the file before carries over: its range, times and pictures
  // would apply to this one.
  const bool picture = prvPreview->Active();
  const TMediaProbe probe = picture ? TMediaProbe{} : ProbeMediaFile(file);
  FSourceIsMedia = picture || probe.media;
  prvPreview->setVisible(picture);
  lblNoPreview->setText(FSourceIsMedia ? "No picture to preview" : "Not a media file");
  lblNoPreview->setVisible(!picture);
  imgPreview->clear();
  const double d = picture ? prvPreview->Duration() : probe.duration;
  // A stream without a known length (raw H.264, some live captures) has no
  // time to show: say so instead of printing the unset value as a time.
  const bool known = d >= 0 && d < 1e12;
  lblDuration->setText(QString::fromStdString(
      "Duration: " + (!FSourceIsMedia ? std::string("0:00:00") : known ? GetTimeString(std::llrint(d)) : "unknown")));
  // Without a picture there is nothing to choose a start or an end from.
  barPreview->setMaximum(picture ? static_cast<int>(std::clamp(std::trunc(d * 1000), 0.0, 2147483647.0)) : 0);
  if (barPreview->value() != 0) barPreview->setValue(0);
  AVConverter1->ConvertOptions().SetStartTime(0);
  AVConverter1->ConvertOptions().SetRecordingTime(HighInt64);
  FEndTime = HighInt64;
  lblStart->setText("Start Time: 00:00:00");
  lblEnd->setText("End Time: 99:59:59");
  tmrUpdateTimer();
  if (!FSourceIsMedia) Host().ShowMessage(Format("%s is not a media file", file.c_str()));
}

// The window does not wait for the picture: the preview shows at once what
// is near the slider's time and the exact picture when it is decoded.
void TFormMain::barPreviewChange() { prvPreview->Scrub(barPreview->value() / 1000.0); }

// The slider's time mostly falls inside a frame: the label gives the time
// that frame starts at, from the file's start.
void TFormMain::ShowFrameTime() {
  if (!prvPreview->Active()) return;
  const int64_t ms = std::llrint(std::max(prvPreview->timestamp() - prvPreview->StartTime(), 0.0) * 1000);
  lblFrameTime->setText(QString::fromStdString(
      Format("Frame: %s.%03d", GetTimeString(ms / 1000).c_str(), static_cast<int>(ms % 1000))));
}

int64_t TFormMain::PictureStart(int64_t position) const {
  // The slider mostly stops inside a frame: the output begins with the
  // picture shown there, so the start is where that picture starts. Before
  // the first picture (pictures that begin after the sound) the position
  // itself, so that the sound before it is kept.
  // Past the last picture's end no picture is on screen: the position.
  if (!prvPreview->Active() || prvPreview->PictureEndedBy(static_cast<double>(position) / 1000000.0)) return position;
  const int64_t shown = std::llround((prvPreview->timestamp() - prvPreview->StartTime()) * 1000000.0);
  return shown >= 0 && shown <= position ? shown : position;
}

int64_t TFormMain::GetRecordTime() const {
  return static_cast<int64_t>(barPreview->value()) * 1000 - AVConverter1->ConvertOptions().StartTime();
}

void TFormMain::btnStartTimeClick() {
  // The start is where the exact picture at the slider's time starts: it is
  // finished first.
  prvPreview->FinishScrub();
  const int pos = barPreview->value();
  const int64_t start = PictureStart(static_cast<int64_t>(pos) * 1000);
  TAVConvertOptions& o = AVConverter1->ConvertOptions();
  // A chosen end stays where it is: the length follows the start.
  if (FEndTime != HighInt64) {
    if (start >= FEndTime) {
      Host().ShowMessage("Start Time must be smaller than end time");
      return;
    }
    o.SetRecordingTime(FEndTime - start);
  }
  o.SetStartTime(start);
  lblStart->setText(QString::fromStdString("Start Time: " + GetTimeString(std::llrint(pos / 1000.0))));
}

void TFormMain::btnEndTimeClick() {
  prvPreview->FinishScrub();
  const int64_t length = GetRecordTime();
  if (length <= 0) {
    Host().ShowMessage("End Time must be larger than start time");
    return;
  }
  AVConverter1->ConvertOptions().SetRecordingTime(length);
  FEndTime = static_cast<int64_t>(barPreview->value()) * 1000;
  lblEnd->setText(
      QString::fromStdString("End Time: " + GetTimeString(std::llrint(barPreview->value() / 1000.0))));
}

void TFormMain::tmrUpdateTimer() {
  const TAVConvertState s = AVConverter1->State();
  const bool idle = s == csNone || s == csStopped;
  btnOpen->setEnabled(idle);
  btnConvert->setEnabled(idle && FSourceIsMedia && FileExists(FOpenDialog1FileName));
  btnPause->setEnabled(s == csRunning);
  btnResume->setEnabled(s == csPaused);
  btnStop->setEnabled(s == csRunning || s == csPaused);
  if (s == csNone) ShowConversionEnd();
}

void TFormMain::ButtonwebClick() { QDesktopServices::openUrl(QUrl(QString(kWebAddress).toLower())); }

void TFormMain::btnFileClick() {
  std::string f = RunOpenDialog("Water Mark");
  if (!f.empty()) edtWatermark->setText(QString::fromStdString(f));
}

void TFormMain::btnFontClick() {
  std::string f = RunOpenDialog("Font File");
  if (!f.empty()) edtFont->setText(QString::fromStdString(f));
}

void TFormMain::edtVolumeChange(QLineEdit* Sender) {
  bool ok = false;
  QLocale().toDouble(Sender->text(), &ok);
  if (ok) return;
  Host().ShowMessage("Invalid Float value!");
  Sender->setFocus();
}

// ---- conversion ----

bool TFormMain::ValidateFilter() const { return dynamic_cast<TAVCustomAudioProfile*>(GetCurrProfile()) != nullptr; }

std::string TFormMain::GetAudioFilters() const {
  std::vector<std::string> items;
  if (chkVolume->isChecked()) items.push_back(VolumeItem(Text(edtVolume)));
  if (chkEcho->isChecked())
    items.push_back(EchoItem(Text(edtGainIn), Text(edtGainOut), Text(edtDelay), Text(edtDecay)));
  return JoinFilterItems(items);
}

std::string TFormMain::GetVideoFilters() const {
  std::vector<std::string> items;
  const bool watermark = chkWatermark->isChecked() && FileExists(Text(edtWatermark));
  const std::string caption = mmoText->toPlainText().toStdString();
  const bool captioned = chkOverlayText->isChecked() && !Trim(caption).empty() && FileExists(Text(edtFont));
  // With a caption after it, the overlay's output goes on into the caption:
  // a labelled output there would leave the graph with two open outputs.
  if (watermark) items.push_back(WatermarkItem(Text(edtWatermark), Text(edtX2), Text(edtY2), !captioned));
  if (captioned) {
    const int32_t x = StrToInt(Text(edtX3)), y = StrToInt(Text(edtY3)), size = StrToInt(Text(edtSize));
    const uint32_t color = AlphaColor2CColor(cbbColor->currentData().value<QColor>().rgba());
    items.push_back(CaptionItem(Text(edtFont), caption, x, y, size, color));
  }
  return JoinFilterItems(items);
}

void TFormMain::btnConvertClick() {
  // A stopped conversion may still be finishing its outputs; its options
  // must not change under it.
  if (AVConverter1->State() != csNone) return;
  FPreviewIndex = 0;
  AVConverter1->InputFiles().Clear();
  AVConverter1->InputFiles().Add(FOpenDialog1FileName);
  if (!ValidateFilter()) return;
  lstLog->clear();
  SetProgressBar(0);
  ResetConverterOptions();
  TAVProfile* profile = GetCurrProfile();
  profile->ApplyProfile(*AVConverter1);
  const std::string output = OutputFileName(FOpenDialog1FileName, profile->GetExtension());
  // Every numbered name is taken: never write over an existing file.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(output, ec))) throw EAVError(Format("Output file already exists: %s", output.c_str()));
  AVConverter1->OutputFiles().Clear();
  AVConverter1->OutputFiles().Add(output);
  FOutputFile = output;
  TFilterOptions& f = AVConverter1->ConvertOptions().FilterOptions();
  f.SetAudioFilters(GetAudioFilters());
  f.SetVideoFilters(GetVideoFilters());
  {
    std::lock_guard<std::mutex> lock(FEndLock);
    FEndProgress = -1;
    FEndReason.clear();
  }
  // The conversion decodes the source itself: the preview's pictures would only take memory.
  prvPreview->ReleaseDecoder();
  AVConverter1->Convert();
  // Set only now: Convert may serve events while the worker before it ends,
  // and the timer must not take that end for this one's.
  FAwaitingEnd = true;
}

void TFormMain::btnPauseClick() { AVConverter1->Pause(); }
void TFormMain::btnResumeClick() { AVConverter1->Resume(); }
void TFormMain::btnStopClick() { AVConverter1->Stop(); }

void TFormMain::SetProgressBar(int value) {
  FBarValue = value;
  ProgressBar1->setValue(value);
}

void TFormMain::AVConverter1Log(void*, int, const std::string& line) {
  FLog = line;
  Host().Synchronize([this] { AddLog(); });
}

void TFormMain::AddLog() { lstLog->addItem(QString::fromStdString(FLog)); }

void TFormMain::AVConverter1Progress(void*) {
  if (FPreviewIndex.load() % 30 != 0) return;
  const int progress = AVConverter1->GetProgress();
  if (progress == FBarValue.load()) return;
  Host().Synchronize([this, progress] { SetProgressBar(progress); });
}

void TFormMain::AVConverter1VideoBuffer(void*, TAVBitmap& Bitmap, double timeStamp, bool& BufferModified) {
  // The bitmap and the check box belong to the GUI thread: the copies run there.
  Host().Synchronize([&] {
    BufferModified = chkOverlay->isChecked();
    TQImageBitmap bmp(FPreviewBitmap);
    Bitmap.CopyDataToBitmap(bmp);
    if (BufferModified) {
      FTimeStamp = timeStamp;
      DrawOverlay();
      Bitmap.CopyDataFromBitmap(bmp);
    }
  });
  // Showing the copy is the GUI thread's own work: the encoder does not wait for it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Converted frames are opaque: read as such, the picture is scaled
        // down in place instead of through a full-size copy in Qt's scaling format.
        const QImage opaque(FPreviewBitmap.constBits(), FPreviewBitmap.width(), FPreviewBitmap.height(),
                            FPreviewBitmap.bytesPerLine(), QImage::Format_RGBX8888);
        imgPreview->setPixmap(QPixmap::fromImage(
            opaque.scaled(imgPreview->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
      },
      Qt::QueuedConnection);
}

void TFormMain::DrawOverlay() {
  QPainter p(&FPreviewBitmap);
  const QRectF all(0, 0, FPreviewBitmap.width(), FPreviewBitmap.height());
  QFont font = p.font();
  font.setPixelSize(36);
  p.setFont(font);
  p.setPen(QColor(0, 0, 255));
  p.drawText(all, Qt::AlignCenter | Qt::TextWordWrap,
             QString::fromStdString(Format("Time:%d(s)", static_cast<int>(std::lrint(FTimeStamp)))));
  if (FTimeStamp > 10 && FTimeStamp < 50) p.drawImage(all, FLogo);
}

void TFormMain::AVConverter1Complete(void*) { ShowConversionEnd(); }

void TFormMain::AVConverter1Stopped(void*) {
  std::lock_guard<std::mutex> lock(FEndLock);
  FEndProgress = AVConverter1->GetProgress();
}

void TFormMain::AVConverter1Error(void*, const std::string& errorMsg, const std::string& lastestErrorLog, bool&) {
  std::lock_guard<std::mutex> lock(FEndLock);
  FEndProgress = AVConverter1->GetProgress();
  FEndReason = OneLine(ErrorWithReason(errorMsg, lastestErrorLog, ": "));
}

namespace {
// The last error on one line; where it names a stream by its number, what
// that stream carries too.
std::string LastReason(const TAVConversionErrors& errors) {
  return OneLine(errors.LastReason) + (errors.LastStream.empty() ? "" : " (" + errors.LastStream + ")");
}
}  // namespace

void TFormMain::ShowConversionEnd() {
  if (!FAwaitingEnd) return;
  FAwaitingEnd = false;
  int progress;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(FEndLock);
    progress = FEndProgress;
    reason = FEndReason;
  }
  const char* out = FOutputFile.c_str();
  std::error_code ec;
  const auto size = std::filesystem::file_size(FOutputFile, ec);
  const bool written = !ec;
  std::string line;
  switch (AVConverter1->Outcome()) {
    case coFinished: {
      progress = 100;
      // The size limit ends a conversion early without an error: the file
      // holds only the beginning.
      line = written && static_cast<int64_t>(size) >= AVConverter1->ConvertOptions().LimitFileSize()
                 ? "Conversion Finished at the file size limit"
                 : "Conversion Finished";
      // Skipped packets leave gaps, a source that ended with an error leaves
      // out its end: the file is not the whole source.
      const TAVConversionErrors errors = AVConverter1->ConversionErrors();
      if (errors.Any()) {
        // What happened, and only that: no count of damaged packets where
        // none was skipped.
        std::string what;
        if (errors.StreamsLeftOut == 1) what += "a stream was left out, ";
        if (errors.StreamsLeftOut > 1) what += Format("%d streams were left out, ", errors.StreamsLeftOut);
        if (errors.InputsEndedWithError) what += "the source ended with an error, ";
        if (errors.SkippedPackets > 0)
          what += Format("%d damaged packet%s skipped, ", errors.SkippedPackets, errors.SkippedPackets == 1 ? "" : "s");
        line = Format("%s with errors: %s: %slast: %s", line.c_str(), out, what.c_str(), LastReason(errors).c_str());
      } else {
        line += Format(": %s", out);
      }
      break;
    }
    case coStopped: {
      // A stop before any media leaves no file behind.
      line = written ? Format("Conversion Stopped: %s", out) : Format("Conversion Stopped before writing %s", out);
      // A live source's stream that never came is not in what was kept.
      const TAVConversionErrors errors = AVConverter1->ConversionErrors();
      if (errors.StreamsLeftOut) line += ": " + LastReason(errors);
      break;
    }
    default:
      line = written ? Format("Conversion Failed: %s: %s", out, reason.c_str())
                     : Format("Conversion Failed before writing %s: %s", out, reason.c_str());
  }
  // Without a figure from the stop or the failure, the bar keeps its last one.
  if (progress >= 0) SetProgressBar(progress);
  lstLog->addItem(QString::fromStdString(line));
}

// ---- shutdown ----

void TFormMain::StopAndWaitForConversion() {
  if (!AVConverter1) return;
  AVConverter1->Stop();
  while (AVConverter1->State() != csNone) {
    Host().ProcessMessages();
    QThread::msleep(2);
  }
}

void TFormMain::closeEvent(QCloseEvent* event) {
  if (FClosing) {  // already waiting for a conversion to end
    event->ignore();
    return;
  }
  FClosing = true;
  tmrUpdate->stop();
  setEnabled(false);
  StopAndWaitForConversion();
  event->accept();
}

int RunApplication() {
  try {
    LoadLibs();
    TFormMain window;
    window.show();
    return QApplication::exec();
  } catch (const std::exception&) {
    // The loader has shown its message already.
    return 1;
  }
}
