// Support for the engine tests: clips made once per test program, and a
// conversion run to its end while the test thread serves the worker's calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/AVConverter.h"
#include "tests/support/fixtures.h"

// A 2-second 160x120 25 fps clip: H.264 (key frame every 10 frames) + AAC.
std::string ClipMp4();
std::string ClipMkv();
std::string ClipTs();

// What a conversion reported, in the order it happened.
struct ConvertRecord {
  std::vector<std::string> events;  // "error", "stopped", "complete"
  std::string error;
  std::string lastError;
};

// Wires the converter's events into rec; errors are handled (no message box).
void Record(TAVConverter& c, ConvertRecord& rec);
// Serves the worker until the converter is idle again; false on timeout.
bool WaitIdle(TAVConverter& c, int timeoutMs = 60000);
// One input, one output, audio and video copied.
void SetupCopy(TAVConverter& c, const std::string& input, const std::string& output);
// Sets the files, converts and waits. Every stream is copied.
ConvertRecord RunConversion(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                            const std::vector<std::string>& maps, TAVConvertOutcome* outcome);
ConvertRecord RunCopy(const std::vector<std::string>& inputs, const std::string& output,
                      const std::vector<std::string>& maps = {});
// The same with more settings made by setup before the conversion starts.
ConvertRecord RunCopy(const std::string& input, const std::string& output,
                      const std::function<void(TAVConverter&)>& setup);
// ffprobe's duration of the file, in seconds (0 when unreadable).
double ProbeDuration(const std::string& file);
std::string OutPath(const std::string& name);
// Packets of one stream ("v:0", "a:0") as ffprobe counts them.
int PacketCount(const std::string& file, const std::string& stream);
