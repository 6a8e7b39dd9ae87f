// vorlix-preview-bench: opens one file in the preview control and shows the
// exact frame at random times, as the slider of the window does; prints one
// JSON line with the median, mean and largest time per frame shown.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/AVPreview.h"

namespace {
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: vorlix-preview-bench FILE [positions (40)] [seed (1)]\n");
  std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) Usage();
  const std::string file = argv[1];
  const int positions = argc > 2 ? std::atoi(argv[2]) : 40;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1u;
  if (positions <= 0) Usage();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  TAVPreview preview;
  const auto opening = Clock::now();
  preview.SetInputFile(file);
  preview.SetActive(true);
  const double openMs = Ms(Clock::now() - opening);
  if (!preview.Active()) {
    std::fprintf(stderr, "cannot show %s: %s\n", file.c_str(), preview.ErrorMessage().c_str());
    return 1;
  }

  // Whole milliseconds, as the slider gives them.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> at(0, static_cast<int>(preview.Duration() * 1000));
  std::vector<double> times;
  int early = 0;  // frames shown that start after the time asked for
  for (int i = 0; i < positions; ++i) {
    const double seconds = at(random) / 1000.0;
    const auto start = Clock::now();
    preview.Settimestamp(seconds);
    times.push_back(Ms(Clock::now() - start));
    if (preview.timestamp() - preview.StartTime() > seconds + 1e-6) ++early;
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("{\"file\":\"%s\",\"positions\":%d,\"open_ms\":%.1f,\"median_ms\":%.1f,\"mean_ms\":%.1f,"
              "\"max_ms\":%.1f,\"frames_after_time\":%d}\n",
              file.c_str(), positions, openMs, median, sum / static_cast<double>(n), sorted.back(), early);
  return 0;
}
