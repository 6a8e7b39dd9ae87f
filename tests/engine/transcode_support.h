// Support for the encoding tests: a conversion with any settings run to its
// end, and the pictures and levels of its output read back with FFmpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/engine_support.h"

// Sets the files, lets setup adjust the converter, converts and waits.
ConvertRecord RunConvert(const std::vector<std::string>& inputs, const std::string& output,
                         const std::function<void(TAVConverter&)>& setup = {});

// One decoded picture of a file's first video stream as packed RGB24.
struct RGBFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  // Red, green and blue of the pixel at (x, y).
  const uint8_t* At(int x, int y) const { return &bytes[(static_cast<size_t>(y) * width + x) * 3]; }
};
// Picture number index (counted from 0); empty when there is none.
RGBFrame ReadFrame(const std::string& file, int index);
// Mean difference of the bytes of two pictures of one size; 255 when their
// sizes differ or one is missing.
double MeanDifference(const RGBFrame& a, const RGBFrame& b);
// Loudest sample of the first audio stream, in dB below full scale.
double MaxVolume(const std::string& file);
// Number of decoded frames of one stream ("v:0") as ffprobe counts them.
int FrameCount(const std::string& file, const std::string& stream);
// Runs "ffmpeg -y <inputArgs> <output>" and returns the output's path,
// whether or not the command succeeded.
std::string FfmpegConvert(const std::string& inputArgs, const std::string& output);
// Converts input with FFmpeg's own command and the given options into
// OutPath(output); returns that path, or "" when the command fails.
std::string ToolConvert(const std::string& input, const std::string& options, const std::string& output);
// One span of an input, for the engine and for the ffmpeg command alike:
// its start and length in microseconds, 0 for none.
void SetSpan(TAVConverter& c, int64_t start, int64_t duration);
// The command's arguments that read input over that span ("-ss S -i IN -t T").
std::string SpanInputArgs(const std::string& input, int64_t start, int64_t duration);
// Span of one stream's packets (end of the last minus start of the first), seconds.
double StreamDuration(const std::string& file, const std::string& stream);

// Inputs that change mid-stream: transport streams joined one after the
// other, the second part differing from the first in one respect (its ffmpeg
// arguments), each part 1 s long. Made once per test program; the parts stay
// beside the whole as <name>_a.ts and <name>_b.ts.
std::string ChangingInput(const std::string& name, const std::string& first, const std::string& second);
// Pictures of 160x120, then of 320x240.
std::string SizeChangingInput();
// Pictures of 320x240, then of 160x120.
std::string ShrinkingInput();
// A stereo sine, then a mono one (MP2).
std::string StereoThenMonoInput();
// Pictures of 320x240, then of 160x120 (MPEG-2), with a stereo sine
// throughout (MP2).
std::string ShrinkingWithSoundInput();
