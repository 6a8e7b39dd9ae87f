// Support for the timing tests: where a stream of a file starts and ends and
// how many frames and samples it decodes to, as ffprobe reads them.
#pragma once

#include <string>

struct StreamTimeline {
  bool present = false;
  double start = 0;  // time of the first decoded frame, seconds
  double end = 0;    // end of the last decoded frame, seconds
  int frames = 0;    // decoded frames
  long long samples = 0;  // decoded audio samples (per channel)
};

// The first stream of one kind ("v" or "a") of a file.
StreamTimeline ProbeTimeline(const std::string& file, const std::string& kind);
