// The application's main window: preset chooser with information memo and
// search, source opening with the one-frame preview, trimming, the audio and
// video effect pages, the conversion buttons, log, progress and the display
// of converted frames.
#pragma once

#include <QImage>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/AVConverter.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTabWidget;
class QTimer;
class TAVPreview;
class TAVProfile;
class TAVProfileList;

// The web address the Webpage button opens.
extern const char* const kWebAddress;

class TFormMain : public QWidget {
  Q_OBJECT

 public:
  explicit TFormMain(QWidget* parent = nullptr);
  ~TFormMain() override;

  // ---- components ----
  QPushButton *btnOpen, *btnConvert, *btnPause, *btnResume, *btnStop, *Buttonweb;
  QLabel *imgLogo, *LabelTitle;
  QCheckBox* chkOverlay;
  QComboBox* cbbProfile;
  QLabel* Label7;
  QLineEdit* EditSearch;
  QLabel* Label6;
  QPlainTextEdit* mmoInfo;
  QLabel *Label1, *imgPreview;
  QTabWidget* tbcFilter;
  QProgressBar* ProgressBar1;
  QListWidget* lstLog;
  // Page "Preview"
  QWidget* tbMain;
  TAVPreview* prvPreview;
  // Takes the preview's place when the source has no picture it can show.
  QLabel* lblNoPreview;
  QSlider* barPreview;
  QLabel *lblDuration, *lblStart, *lblEnd;
  QPushButton *btnStartTime, *btnEndTime;
  // The time of the frame the preview shows, from the file's start.
  QLabel* lblFrameTime;
  // Page "Audio Filter"
  QWidget* tbAudio;
  QCheckBox *chkVolume, *chkEcho;
  QLineEdit *edtVolume, *edtGainIn, *edtGainOut, *edtDelay, *edtDecay;
  // Page "Video Filters(Overlay Image)"
  QWidget *tbVideo1, *pnlWatermark;
  QCheckBox* chkWatermark;
  QLineEdit *edtX2, *edtY2, *edtWatermark;
  QPushButton* btnFile;
  // Page "Video Filters(Overlay Text)"
  QWidget *tbVideo2, *pnlText;
  QCheckBox* chkOverlayText;
  QPlainTextEdit* mmoText;
  QLineEdit *edtX3, *edtY3, *edtFont, *edtSize;
  QPushButton* btnFont;
  QComboBox* cbbColor;
  QTimer* tmrUpdate;
  std::unique_ptr<TAVConverter> AVConverter1;
  std::unique_ptr<TAVProfileList> profileList;

  // The source file chosen with the Open button.
  const std::string& OpenDialog1FileName() const { return FOpenDialog1FileName; }
  // Runs a file-open dialog; returns the chosen path or an empty text.
  // Replaceable so that the window can be driven without a person.
  std::function<std::string(const QString& caption)> RunOpenDialog;
  // The bitmap of imgPreview: the last converted frame shown.
  const QImage& PreviewBitmap() const { return FPreviewBitmap; }
  const QImage& LogoBitmap() const { return FLogo; }

  // ---- handlers ----
  void FormCreate();
  void btnOpenClick();
  void barPreviewChange();
  void ShowFrameTime();
  void btnStartTimeClick();
  void btnEndTimeClick();
  void cbbProfileChange();
  void EditSearchEnter();
  void EditSearchTyping();
  void tmrUpdateTimer();
  void ButtonwebClick();
  void btnFileClick();
  void btnFontClick();
  void edtVolumeChange(QLineEdit* Sender);
  void btnConvertClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnStopClick();

  TAVProfile* GetCurrProfile() const;
  int64_t GetRecordTime() const;
  // Where a conversion started at the slider position (microseconds from
  // the file's start) begins: at the start of the picture shown there.
  int64_t PictureStart(int64_t position) const;
  bool ValidateFilter() const;
  std::string GetAudioFilters() const;
  std::string GetVideoFilters() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The converter's events: log, progress and frames on the worker thread,
  // completion on the GUI thread.
  void AVConverter1Log(void* Sender, int level, const std::string& line);
  void AVConverter1Progress(void* Sender);
  void AVConverter1VideoBuffer(void* Sender, TAVBitmap& Bitmap, double timeStamp, bool& BufferModified);
  void AVConverter1Complete(void* Sender);
  // A stop or a failure: the progress at that moment and the reason (the
  // converter's own message box still shows the failure). The error may
  // come on the worker thread.
  void AVConverter1Stopped(void* Sender);
  void AVConverter1Error(void* Sender, const std::string& errorMsg, const std::string& lastestErrorLog, bool& Handled);
  // Shows how the conversion ended, once: from OnComplete, or from the timer
  // for a conversion that failed while opening (it raises no OnComplete).
  void ShowConversionEnd();
  void AddLog();
  void DrawOverlay();

  void CreateComponents();
  void CreatePreviewPage();
  void CreateAudioPage();
  void CreateWatermarkPage();
  void CreateTextPage();
  void ConnectHandlers();
  void ApplyStoredConverterSettings();
  // Puts the converter's options back to the stored settings, keeping only
  // the time range chosen with the trim buttons, and lets it forget the
  // sizes and rates an earlier conversion left behind.
  void ResetConverterOptions();
  // Keeps a control's distance to the given edges of the window.
  void Anchor(QWidget* w, bool left, bool top, bool right, bool bottom);
  void SetProgressBar(int value);
  // Stops a running conversion and waits for its worker, serving the GUI
  // thread's events meanwhile (the worker may be waiting for them).
  void StopAndWaitForConversion();
  // Runs a handler; an error is shown in a message box.
  void Guarded(const std::function<void()>& fn);

  std::string FLog;
  std::atomic<int32_t> FPreviewIndex{0};
  double FTimeStamp = 0;
  int32_t ProfileIndexBeforeSearch = 0;

  std::string FOpenDialog1FileName;
  // The end chosen with the End Time button, in microseconds from the
  // source's start; HighInt64 while none is chosen.
  int64_t FEndTime = HighInt64;
  // Whether FFmpeg finds media in the chosen source: nothing else converts.
  bool FSourceIsMedia = false;
  // The converter's options as the window set them at creation: every
  // conversion starts from them, whatever an earlier preset wrote.
  std::unique_ptr<TAVConvertOptions> FStoredOptions;
  QImage FPreviewBitmap;
  QImage FLogo;
  std::atomic<int> FBarValue{0};
  // The conversion started last: its output, whether its end is still to be
  // shown, and what its stop or failure reported.
  std::string FOutputFile;
  bool FAwaitingEnd = false;
  std::mutex FEndLock;
  int FEndProgress = -1;
  std::string FEndReason;
  bool FClosing = false;
  struct TAnchor {
    QWidget* w;
    QRect design;
    bool left, top, right, bottom;
  };
  std::vector<TAnchor> FAnchors;
};

// The program after Qt's start: loads the media libraries, shows the main
// window and runs the event loop; its result is the exit code. Libraries that
// cannot be loaded end it with 1, after the loader's message box.
int RunApplication();
