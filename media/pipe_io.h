// Reading and writing named pipes and "pipe:" names without waiting in the
// kernel. FFmpeg's file and pipe protocols open and use them with calls that
// wait until the other side comes, sends or takes, and ask the interrupt
// callback only between such calls: a conversion stopped meanwhile would wait
// for the other side. Here a named pipe is opened without waiting, and every
// wait for the other side goes in short slices, asking the interrupt callback
// after each, so that a stop ends it at once (AVERROR_EXIT).
#pragma once

#include <string>

#include "media/registry.h"

// The custom I/O for a name that FFmpeg would open as a named pipe (a local
// path or "file:" name of a FIFO) or through its "pipe:" protocol; nullptr
// for every other name.
const TAVUrlScheme* PipeSchemeFor(const std::string& url);

// The custom I/O a name is opened through: one of the system's own URL
// schemes, or the pipe I/O; nullptr when FFmpeg opens the name itself.
const TAVUrlScheme* FindOwnIO(const std::string& url);
