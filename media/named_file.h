// Opening a local file as the one file it names. FFmpeg chooses its reader
// from the name first, and its picture reader takes a name like "img%03d.jpg"
// (or one with glob characters) for a pattern of other files: the file of
// that very name is then reported missing, or a numbered neighbour is read
// in its place.
#pragma once

#include <string>

#include "media/av_headers.h"

// For a local file that exists under path and whose name alone would make
// FFmpeg choose a reader that does not open it, sets *fmt to the reader its
// content and extension choose, as for an ordinary name, and asks the
// picture reader (when that is the one) through *opts for this one file.
// Leaves everything alone when *fmt is already set, and for other names,
// missing files, URLs and the system's own schemes: FFmpeg's own choice then
// stands, so a pattern that names no existing file is still a sequence.
void ReadFileAsNamed(const std::string& path, const AVInputFormat** fmt, AVDictionary** opts);

// The reader FFmpeg chooses for a file from its bytes and a name that keeps
// the extension but no character the picture reader takes for a pattern;
// nullptr when the file cannot be read or says nothing.
const AVInputFormat* ContentReader(const std::string& path);

// The local path of a name that FFmpeg opens with its file protocol ("file:"
// taken off); empty for device names, network addresses and the system's own
// schemes.
std::string LocalFilePath(const std::string& name);

// Whether the demuxer takes an option of that name (nullptr takes none).
bool DemuxerHasOption(const AVInputFormat* fmt, const char* name);
