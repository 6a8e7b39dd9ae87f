// The input "qtcap": a camera (V4L2, /dev/video<index>) as raw ARGB video.
// The file name is "index,width,height" (default 0,320,240; blanks also
// separate). The device delivers frames on its own thread into a one-frame
// slot; every read waits for a frame newer than the previous read's.
#pragma once

#include <string>

#include "media/av_headers.h"

// Index, width and height from the file name; all three keep their defaults
// unless the text holds exactly three items. False when an item of three is
// not a number.
bool ParseParameters(const std::string& text, int& index, int& width, int& height);

extern const AVInputFormat qtcap_demuxer;
