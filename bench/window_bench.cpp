// vorlix-window-bench: converts one file the way a user does in the main
// window (built offscreen): opens it with the Open button, chooses a built-in
// preset, presses Convert and waits for the end. Prints one JSON line like
// vorlix-bench (wall time, peak resident memory, outcome) and removes the
// output file the window named next to the source.
//
// With --scrub FILE FROM TO SECONDS it opens the file in the window, rests
// the slider at FROM, drags it to TO over SECONDS at 60 slider events a
// second, as a mouse drags it, and rests it at TO. A timer of 2 ms in the
// same process measures how long the window's event loop did not run. Prints
// one JSON line: the longest such stall during the drag and the settling,
// the distinct pictures shown during the drag a second, the time from the
// rest to the exact picture at TO on screen, and that picture's time and
// bars as vorlix-preview-bench prints them (with the exact picture's, found
// by a preview of its own, beside them, and the time that preview took to
// show it: the decode floor of the picture at rest). Beside the stall, the
// window's own work: the longest the window's thread took over one event
// in that time, and how much of it that thread ran on a core (the rest it
// waited, on a lock or for a core); a stall longer than that is time the
// thread was ready but not run.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSlider>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "app/AVPreview.h"
#include "app/CMain.h"
#include "app/qt_host.h"
#include "bench/outcome_name.h"
#include "bench/picture_bars.h"
#include "media/avlib.h"

namespace {
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The application, timing each event its own thread handles (the outermost
// one, what is sent inside it counted with it) while `timing` is set; the
// events of other threads pass untouched.
class TTimedApp : public QApplication {
 public:
  using QApplication::QApplication;
  bool timing = false;
  double longest = 0, longestCpu = 0;

  bool notify(QObject* receiver, QEvent* event) override {
    if (QThread::currentThread() != thread() || !timing || depth_ > 0) return QApplication::notify(receiver, event);
    ++depth_;
    QElapsedTimer took;
    took.start();
    const double cpu = ThreadCpuMs();
    const bool done = QApplication::notify(receiver, event);
    const double ms = took.nsecsElapsed() / 1e6;
    if (ms > longest) longest = ms, longestCpu = ThreadCpuMs() - cpu;
    --depth_;
    return done;
  }

 private:
  int depth_ = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: vorlix-window-bench -i FILE --preset N\n"
               "       vorlix-window-bench --scrub FILE FROM TO SECONDS\n");
  std::exit(2);
}

// The exact picture at a time, as vorlix-preview-bench shows it, and how
// long the preview took to show it from the file's first picture (its
// decode floor).
struct Exact {
  double frame = 0;
  int bars = -1;
  double ms = 0;
};

Exact ExactPicture(const std::string& file, double at) {
  TAVPreview preview;
  preview.SetInputFile(file);
  preview.SetActive(true);
  if (!preview.Active()) {
    std::fprintf(stderr, "cannot show %s: %s\n", file.c_str(), preview.ErrorMessage().c_str());
    std::exit(1);
  }
  QElapsedTimer took;
  took.start();
  preview.Settimestamp(at);
  const double ms = took.nsecsElapsed() / 1e6;
  return {preview.ShownFrameTime(), Bars(preview.Bitmap()), ms};
}

int Scrub(int argc, char** argv) {
  if (argc != 6) Usage();
  const std::string input = argv[2];
  const int from = static_cast<int>(std::lround(std::atof(argv[3]) * 1000));
  const int to = static_cast<int>(std::lround(std::atof(argv[4]) * 1000));
  const double seconds = std::atof(argv[5]);
  if (!(seconds > 0)) Usage();
  TTimedApp app(argc, argv);
  TQtHost host;
  SetHost(&host);
  LoadLibs();
  const Exact atFrom = ExactPicture(input, from / 1000.0), atTo = ExactPicture(input, to / 1000.0);
  double stall = 0, settle = -1, dragged = 0, frame = 0;
  int bars = -1, events = 0;
  size_t pictures = 0;
  {
    TFormMain window;
    window.show();
    window.RunOpenDialog = [&input](const QString&) { return input; };
    window.btnOpen->click();
    TAVPreview* preview = window.prvPreview;
    QSlider* slider = window.barPreview;
    if (!preview->Active() || to > slider->maximum() || from > slider->maximum()) {
      std::fprintf(stderr, "cannot scrub %s from %d to %d ms\n", input.c_str(), from, to);
      return 1;
    }
    const auto serveUntil = [](const std::function<bool()>& done, int ms) {
      QElapsedTimer t;
      t.start();
      while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    // At rest at FROM first.
    slider->setValue(from);
    serveUntil([&] { return preview->ShownFrameTime() == atFrom.frame; }, 60000);

    // The event loop's pulse: a timer of 2 ms notes the longest gap between
    // its runs, and each picture shown.
    QElapsedTimer clock;
    clock.start();
    qint64 lastPulse = 0;
    bool resting = false, settled = false;
    qint64 restAt = 0;
    std::set<double> shown;
    const auto look = [&] {
      const qint64 now = clock.nsecsElapsed();
      stall = std::max(stall, (now - lastPulse) / 1e6);
      lastPulse = now;
      const double t = preview->ShownFrameTime();
      if (!resting) {
        if (t != atFrom.frame) shown.insert(t);
      } else if (!settled && t == atTo.frame) {
        settled = true;
        settle = (now - restAt) / 1e6;
      }
    };
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pulse, &QTimer::timeout, look);
    // The drag: a mouse held on the slider's handle moves it 60 times a
    // second, on a timer of the same loop.
    QTimer drag;
    drag.setTimerType(Qt::PreciseTimer);
    QElapsedTimer dragClock;
    const auto move = [&] {
      const double done = std::min(1.0, dragClock.nsecsElapsed() / 1e9 / seconds);
      if (done >= 1.0) {
        drag.stop();
        dragged = dragClock.nsecsElapsed() / 1e9;
        look();
        resting = true;
        restAt = clock.nsecsElapsed();
        slider->setSliderPosition(to);
        slider->setSliderDown(false);
        ++events;
        return;
      }
      slider->setSliderPosition(from + static_cast<int>(std::lround((to - from) * done)));
      ++events;
    };
    QObject::connect(&drag, &QTimer::timeout, move);
    lastPulse = clock.nsecsElapsed();
    pulse.start(2);
    app.timing = true;
    slider->setSliderDown(true);
    dragClock.start();
    drag.start(1000 / 60);
    serveUntil([&] { return resting && settled; }, static_cast<int>(seconds * 1000) + 120000);
    pulse.stop();
    app.timing = false;
    pictures = shown.size();
    frame = preview->ShownFrameTime();
    bars = Bars(preview->Bitmap());
  }
  UnloadLibs();
  SetHost(nullptr);
  std::printf("{\"file\":\"%s\",\"from\":%.3f,\"to\":%.3f,\"events\":%d,\"drag_s\":%.3f,"
              "\"longest_stall_ms\":%.1f,\"longest_event_ms\":%.1f,\"longest_event_cpu_ms\":%.1f,"
              "\"pictures\":%zu,\"pictures_per_s\":%.2f,\"settle_ms\":%.1f,"
              "\"frame\":%f,\"bars\":%d,\"exact_frame\":%f,\"exact_bars\":%d,\"exact_ms\":%.1f}\n",
              input.c_str(), from / 1000.0, to / 1000.0, events, dragged, stall, app.longest, app.longestCpu, pictures,
              dragged > 0 ? pictures / dragged : 0.0, settle, frame, bars, atTo.frame, atTo.bars, atTo.ms);
  return settle >= 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc > 1 && std::string(argv[1]) == "--scrub") return Scrub(argc, argv);
  std::string input;
  int preset = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    if (a == "-i") input = argv[++i];
    else if (a == "--preset") preset = std::atoi(argv[++i]);
    else Usage();
  }
  if (input.empty() || preset < 0) Usage();

  const auto t0 = std::chrono::steady_clock::now();
  QApplication app(argc, argv);
  TQtHost host;
  SetHost(&host);
  LoadLibs();
  TAVConvertOutcome outcome = coFailed;
  {
    TFormMain window;
    window.show();
    if (preset >= window.cbbProfile->count()) Usage();
    window.RunOpenDialog = [&input](const QString&) { return input; };
    window.btnOpen->click();
    window.cbbProfile->setCurrentIndex(preset);
    window.tmrUpdateTimer();
    window.btnConvert->click();
    // The worker leaves its last state after the completion event has run:
    // a short tick wakes the wait for it.
    QTimer tick;
    tick.start(1);
    while (window.AVConverter1->State() != csNone) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    outcome = window.AVConverter1->Outcome();
    std::error_code ec;
    if (window.AVConverter1->OutputFiles().Count() > 0)
      std::filesystem::remove(window.AVConverter1->OutputFiles().Strings(0), ec);
  }
  UnloadLibs();
  SetHost(nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"seconds\":%.3f,\"peak_rss_kb\":%ld,\"outcome\":\"%s\"}\n", seconds, ru.ru_maxrss,
              OutcomeName(outcome));
  return outcome == coFinished ? 0 : 1;
}
