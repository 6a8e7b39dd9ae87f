// Test support: media made at test time with the ffmpeg CLI, probing with
// ffprobe, a temporary folder per test program, and the libraries loaded once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/host.h"

// A folder for this test program's files, removed at exit.
const std::string& TestTempDir();
// Runs a shell command; returns its exit status.
int RunCommand(const std::string& cmd);
// Runs a shell command and returns what it printed on stdout.
std::string CommandOutput(const std::string& cmd);
// Makes TestTempDir()/name with "ffmpeg -y -loglevel error <args> <path>"
// once per test program; returns the path.
std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs);
// ffprobe's value of one entry, e.g. ProbeEntry(f, "format=duration") or
// ProbeEntry(f, "stream=codec_name", "v:0").
std::string ProbeEntry(const std::string& file, const std::string& entry,
                       const std::string& streams = "");
// Number of streams of one kind ("v", "a", "s") or of all ("").
int ProbeStreamCount(const std::string& file, const std::string& kind = "");
// A committed fixture: tests/fixtures/<relative>, e.g. "damaged/damaged-dupchunk.flv".
std::string CommittedFixture(const std::string& relative);
// TestTempDir()/name: a transport stream (12 s of pictures with key frames
// 5 s apart, one B-frame, and sound) whose first key frame carries no
// decoding time, as some encoders write it: the demuxer then gives that
// key frame none.
std::string FirstKeyFrameWithoutDecodingTime(const std::string& name);
// TestTempDir()/name: a copy of the transport stream src whose picture PES
// `fromEnd` from the file's end (1: the last) has `ticks` (90 kHz) added to
// its presentation time, as a damaged one.
std::string WildPresentationTime(const std::string& src, const std::string& name, size_t fromEnd, int64_t ticks);
// A shell-quoted text.
std::string ShellQuote(const std::string& s);
// Where the demuxer finds the packets of one stream ("a:0"), in bytes from the
// start of the file (for mp4 and raw streams: the first byte of the payload).
std::vector<long> PacketPositions(const std::string& file, const std::string& stream);
// TestTempDir()/name: a copy of src with `count` bytes inverted from each of
// the byte offsets.
std::string Flipped(const std::string& src, const std::string& name, const std::vector<long>& offsets, int count);

// A folder TestTempDir()/dirName holding the stub libavutil as fileName: a
// library that loads but lacks one name of the entry table, StubMissingName().
std::string StubLibraryFolder(const std::string& dirName, const std::string& fileName);
std::string StubMissingName();

// The plain host the tests run under (installed by the test environment).
PlainHost& TestHost();
