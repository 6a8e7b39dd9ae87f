// vorlix-preview-bench: opens one file in the preview control and shows the
// exact frame at random times, as the slider of the window does, then in
// steps of 0.2 s forward, as a slider dragged along; prints one JSON line
// with the file's length as the preview gives it and the median, mean and
// largest time per frame shown. With --each it
// first prints a line per position shown: the time asked for (seconds from
// the file's start) and the presentation time of the frame shown (seconds on
// the file's own time line, as ffprobe prints it), to check them against,
// and the number the picture's bars spell.
#include <sys/resource.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/AVPreview.h"
#include "bench/picture_bars.h"

namespace {
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of all the process's threads so far, in milliseconds: on a
// busy machine it says what the wall time would be on an idle one.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

struct Figures {
  double median = 0, mean = 0, max = 0;
};

Figures Summary(std::vector<double> times) {
  Figures f;
  if (times.empty()) return f;
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  f.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  for (double t : times) f.mean += t / static_cast<double>(n);
  f.max = times.back();
  return f;
}

// The line --each prints for a position shown; ffprobe prints times with six
// decimals.
void Shown(const TAVPreview& preview, double asked) {
  std::printf("asked=%.3f frame=%f bars=%d\n", asked, preview.ShownFrameTime(), Bars(preview.Bitmap()));
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: vorlix-preview-bench [--each] FILE [positions (40)] [seed (1)]\n"
               "       vorlix-preview-bench --hold FILE FROM_SECONDS STEP_MS COUNT\n");
  std::exit(2);
}

// Opens the file in the preview; false, said on stderr, where it shows none.
bool Open(TAVPreview& preview, const std::string& file) {
  preview.SetInputFile(file);
  preview.SetActive(true);
  if (preview.Active()) return true;
  std::fprintf(stderr, "cannot show %s: %s\n", file.c_str(), preview.ErrorMessage().c_str());
  return false;
}
}  // namespace

// A slider key held down: COUNT steps of STEP ms from FROM s, each shown
// before the next. Prints the whole time and the median and largest step.
int Hold(int argc, char** argv) {
  if (argc != 6) Usage();
  QApplication app(argc, argv);
  TAVPreview preview;
  if (!Open(preview, argv[2])) return 1;
  int ms = static_cast<int>(std::atof(argv[3]) * 1000);
  const int step = std::atoi(argv[4]), count = std::atoi(argv[5]);
  preview.Settimestamp(ms / 1000.0);
  std::vector<double> steps;
  const auto all = Clock::now();
  for (int i = 0; i < count; ++i) {
    ms += step;
    const auto start = Clock::now();
    preview.Settimestamp(ms / 1000.0);
    steps.push_back(Ms(Clock::now() - start));
  }
  const double total = Ms(Clock::now() - all);
  const Figures f = Summary(steps);
  std::printf("{\"file\":\"%s\",\"steps\":%d,\"step_ms\":%d,\"total_ms\":%.1f,\"median_ms\":%.2f,\"max_ms\":%.1f}\n",
              argv[2], count, step, total, f.median, f.max);
  return 0;
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc > 1 && std::string(argv[1]) == "--hold") return Hold(argc, argv);
  const bool each = argc > 1 && std::string(argv[1]) == "--each";
  const int first = each ? 2 : 1;
  if (argc < first + 1 || argc > first + 3) Usage();
  const std::string file = argv[first];
  const int positions = argc > first + 1 ? std::atoi(argv[first + 1]) : 40;
  const unsigned seed = argc > first + 2 ? static_cast<unsigned>(std::atoi(argv[first + 2])) : 1u;
  if (positions <= 0) Usage();
  QApplication app(argc, argv);

  TAVPreview preview;
  const auto opening = Clock::now();
  if (!Open(preview, file)) return 1;
  const double openMs = Ms(Clock::now() - opening);

  // Times are picked inside the file's length: without one there is nothing
  // to pick from.
  if (!preview.DurationKnown() || !(preview.Duration() >= 0)) {
    std::fprintf(stderr, "cannot time %s: its length is unknown\n", file.c_str());
    return 1;
  }
  // Whole milliseconds, as the slider gives them.
  const int last = static_cast<int>(std::min(preview.Duration() * 1000, static_cast<double>(INT_MAX)));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> at(0, last);
  std::vector<double> times, cpu;
  int early = 0;  // frames shown that start after the time asked for
  for (int i = 0; i < positions; ++i) {
    const double seconds = at(random) / 1000.0;
    const auto start = Clock::now();
    const double cpuStart = CpuMs();
    preview.Settimestamp(seconds);
    times.push_back(Ms(Clock::now() - start));
    cpu.push_back(CpuMs() - cpuStart);
    if (each) Shown(preview, seconds);
    if (preview.timestamp() - preview.StartTime() > seconds + 1e-6) ++early;
  }
  std::vector<double> steps;
  for (int i = 0; i < positions; i += 10) {
    int ms = std::uniform_int_distribution<int>(0, std::max(last - 2000, 0))(random);
    preview.Settimestamp(ms / 1000.0);
    if (each) Shown(preview, ms / 1000.0);
    for (int j = 0; j < 10 && ms + 200 <= last; ++j) {
      ms += 200;
      const auto start = Clock::now();
      preview.Settimestamp(ms / 1000.0);
      steps.push_back(Ms(Clock::now() - start));
      if (each) Shown(preview, ms / 1000.0);
    }
  }
  const Figures seek = Summary(times), step = Summary(steps), work = Summary(cpu);
  std::printf("{\"file\":\"%s\",\"duration\":%.6f,\"positions\":%d,\"open_ms\":%.1f,\"median_ms\":%.1f,\"mean_ms\":%.1f,"
              "\"max_ms\":%.1f,\"cpu_median_ms\":%.1f,\"frames_after_time\":%d,\"step_median_ms\":%.1f,"
              "\"step_max_ms\":%.1f}\n",
              file.c_str(), preview.Duration(), positions, openMs, seek.median, seek.mean, seek.max, work.median, early, step.median,
              step.max);
  return 0;
}
