/*
 * Helpers for the engine tests. They run a TAVConverter to the end while recording its events, and
 * they get the reference file from the ffmpeg command along with measurements from ffprobe and
 * ffmpeg to compare against it. They also build inputs whose picture size or channel count changes
 * partway through.
 */
#include "tests/engine/transcode_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

// Setup runs after the inputs and output are added and before Convert, so it can change options or
// wrap callbacks. A conversion that never goes idle appends "timeout", so callers expecting
// exactly {"complete"} fail.
ConvertRecord RunConvert(const std::vector<std::string>& inputs, const std::string& output,
                         const std::function<void(TAVConverter&)>& setup) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  for (const auto& in : inputs) c.InputFiles().Add(in);
  c.OutputFiles().Add(output);
  if (setup) setup(c);
  c.Convert();
  if (!WaitIdle(c)) rec.events.push_back("timeout");
  return rec;
}

// Decodes only frame number `index` as packed RGB. Bytes are kept only when the size is exactly
// width*height*3 (57600 for 160x120); otherwise they stay empty.
RGBFrame ReadFrame(const std::string& file, int index) {
  RGBFrame f;
  f.width = std::atoi(ProbeEntry(file, "stream=width", "v:0").c_str());
  f.height = std::atoi(ProbeEntry(file, "stream=height", "v:0").c_str());
  std::string raw = CommandOutput("ffmpeg -nostdin -loglevel error -i " + ShellQuote(file) +
                                  " -vf " + ShellQuote("select=eq(n\\," + std::to_string(index) + ")") +
                                  " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  if (raw.size() == static_cast<size_t>(f.width) * f.height * 3) f.bytes.assign(raw.begin(), raw.end());
  return f;
}

// Returns 255, the largest per-byte difference, when the sizes differ or a frame is empty, so a
// frame that could not be read never counts as a match.
double MeanDifference(const RGBFrame& a, const RGBFrame& b) {
  if (a.bytes.size() != b.bytes.size() || a.bytes.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) sum += std::abs(a.bytes[i] - b.bytes[i]);
  return sum / static_cast<double>(a.bytes.size());
}

// Takes the max_volume figure in dB that volumedetect prints; output with no such line gives 0.
double MaxVolume(const std::string& file) {
  std::string out = CommandOutput("ffmpeg -nostdin -i " + ShellQuote(file) +
                                  " -map 0:a:0 -af volumedetect -f null - 2>&1 | sed -n 's/.*max_volume: \\(.*\\) dB/\\1/p'");
  return out.empty() ? 0 : std::atof(out.c_str());
}

int FrameCount(const std::string& file, const std::string& stream) {
  std::string out = CommandOutput("ffprobe -v error -count_frames -select_streams " + stream +
                                  " -show_entries stream=nb_read_frames -of csv=p=0 " + ShellQuote(file));
  return std::atoi(out.c_str());
}

// A zero start or duration leaves that option unset rather than setting it to zero.
void SetSpan(TAVConverter& c, int64_t start, int64_t duration) {
  if (start) c.ConvertOptions().SetStartTime(start);
  if (duration) c.ConvertOptions().SetRecordingTime(duration);
}

// The -ss before -i seeks in the input. For example, start 1500000 and duration 2000000 give "-ss
// 1.500000 -i <quoted input> -t 2.000000".
std::string SpanInputArgs(const std::string& input, int64_t start, int64_t duration) {
  const auto seconds = [](int64_t us) { return std::to_string(static_cast<double>(us) / 1e6); };
  std::string args = (start ? "-ss " + seconds(start) + " -i " : "-i ") + ShellQuote(input);
  if (duration) args += " -t " + seconds(duration);
  return args;
}

// The span from the smallest packet time to the largest time plus duration. For example, packets
// at 0.00 and 0.04 that each last 0.04 s give 0.08. No packets gives 0.
double StreamDuration(const std::string& file, const std::string& stream) {
  std::string out = CommandOutput("ffprobe -v error -select_streams " + stream +
                                  " -show_entries packet=pts_time,duration_time -of csv=p=0 " + ShellQuote(file));
  double start = -1, end = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double pts = std::atof(line.c_str());
    if (start < 0 || pts < start) start = pts;
    end = std::max(end, pts + std::atof(line.c_str() + comma + 1));
  }
  return start < 0 ? 0 : end - start;
}

namespace {
// Overwrites the output without asking and returns the RunCommand result. FfmpegConvert ignores
// that result, while ToolConvert turns a nonzero result into an empty path.
int RunFfmpeg(const std::string& args, const std::string& output) {
  return RunCommand("ffmpeg -nostdin -y -loglevel error " + args + " " + ShellQuote(output));
}
}  // namespace

std::string FfmpegConvert(const std::string& inputArgs, const std::string& output) {
  RunFfmpeg(inputArgs, output);
  return output;
}

std::string ToolConvert(const std::string& input, const std::string& options, const std::string& output) {
  const std::string out = OutPath(output);
  return RunFfmpeg("-i " + ShellQuote(input) + " " + options, out) == 0 ? out : std::string();
}

// The second part's timestamps are shifted by 1 s so they follow the first part's. The joined file
// is written only when it does not exist yet, so later calls reuse it.
std::string ChangingInput(const std::string& name, const std::string& first, const std::string& second) {
  const std::string a = MakeMedia(name + "_a.ts", first);
  const std::string b = MakeMedia(name + "_b.ts", second + " -output_ts_offset 1");
  const std::string both = TestTempDir() + "/" + name + ".ts";
  if (!std::filesystem::exists(both))
    RunCommand("cat " + ShellQuote(a) + " " + ShellQuote(b) + " > " + ShellQuote(both));
  return both;
}

std::string SizeChangingInput() {
  return ChangingInput("sizes", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v mpeg2video",
                       "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v mpeg2video");
}

std::string ShrinkingInput() {
  return ChangingInput("shrinking", "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v mpeg2video",
                       "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v mpeg2video");
}

std::string StereoThenMonoInput() {
  return ChangingInput("stereo_mono", "-f lavfi -i sine=d=1 -ac 2 -c:a mp2", "-f lavfi -i sine=d=1 -ac 1 -c:a mp2");
}

std::string ShrinkingWithSoundInput() {
  return ChangingInput("shrinking_sound",
                       "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -f lavfi -i sine=d=1 -ac 2 -c:v mpeg2video -c:a mp2",
                       "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=d=1 -ac 2 -c:v mpeg2video -c:a mp2");
}
