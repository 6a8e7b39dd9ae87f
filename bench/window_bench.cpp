// vorlix-window-bench: converts one file the way a user does in the main
// window (built offscreen): opens it with the Open button, chooses a built-in
// preset, presses Convert and waits for the end. Prints one JSON line like
// vorlix-bench (wall time, peak resident memory, outcome) and removes the
// output file the window named next to the source.
#include <sys/resource.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/CMain.h"
#include "app/qt_host.h"
#include "bench/outcome_name.h"
#include "bench/outcome_name.h"
#include "media/avlib.h"

namespace {
void Usage() {
  std::fprintf(stderr, "usage: vorlix-window-bench -i FILE --preset N\n");
  std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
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
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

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
