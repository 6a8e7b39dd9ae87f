// Reading named pipes and "pipe:" inputs without waiting in the kernel.
// FFmpeg's file and pipe protocols open and read them with calls that wait
// until a writer comes or sends, and ask the interrupt callback only between
// such calls: a conversion stopped meanwhile would wait for the writer. This
// reader opens a named pipe without waiting and lets every read wait in short
// slices, asking the interrupt callback after each, so that a stop ends the
// read at once (AVERROR_EXIT).
#pragma once

#include <string>

#include "media/registry.h"

// The reader for an input name that FFmpeg would open as a named pipe (a
// local path or "file:" name of a FIFO) or through its "pipe:" protocol;
// nullptr for every other name.
const TAVUrlScheme* PipeReaderFor(const std::string& url);

// The custom reader an input is opened through: one of the system's own URL
// schemes, or the pipe reader; nullptr when FFmpeg opens the name itself.
const TAVUrlScheme* FindOwnReader(const std::string& url);
