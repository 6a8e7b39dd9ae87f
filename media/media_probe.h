// What FFmpeg finds in a file before anything of it is decoded: whether it is
// media at all, and how long it lasts.
#pragma once

#include <string>

struct TMediaProbe {
  // FFmpeg recognises the file and finds at least one stream in it.
  bool media = false;
  // The container's length in seconds; negative when it is not known.
  double duration = -1;
};

// Loads the media libraries if needed; never raises for a file it cannot read.
TMediaProbe ProbeMediaFile(const std::string& path);
