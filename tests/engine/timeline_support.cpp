/*
 * Reads the frames that ffprobe decodes from the first stream of one kind and folds them into a
 * StreamTimeline: where that stream starts and ends, and how many frames and samples it holds.
 */
#include "tests/engine/timeline_support.h"

#include <cstdlib>
#include <sstream>

#include "tests/support/fixtures.h"

StreamTimeline ProbeTimeline(const std::string& file, const std::string& kind) {
  StreamTimeline t;
  const std::string out = CommandOutput("ffprobe -v error -select_streams " + kind + ":0 -show_entries " +
                                        "frame=pts_time,pkt_duration_time,nb_samples -of default=nw=1 " +
                                        ShellQuote(file));
  std::istringstream lines(out);
  std::string line;
  double pts = 0;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const double value = std::atof(line.c_str() + eq + 1);
    if (key == "pts_time") {
      pts = value;
      // Start is the first timestamp reported, not the smallest. Each duration is added to the
      // most recent timestamp, and end keeps the largest sum, so a shorter frame decoded last
      // cannot pull end back.
      if (!t.present) t.start = pts;
      t.present = true;
      ++t.frames;
    } else if (key == "pkt_duration_time") {
      if (pts + value > t.end) t.end = pts + value;
    } else if (key == "nb_samples") {
      t.samples += std::atoll(line.c_str() + eq + 1);
    }
  }
  return t;
}
