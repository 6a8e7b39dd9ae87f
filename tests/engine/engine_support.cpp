/*
 * Builds the shared test clips and runs converter jobs to their end for the engine tests. Record
 * attaches lambdas that append event names to a ConvertRecord. WaitIdle pumps the test host until
 * the converter's state is back to csNone. RunConversion and RunCopy combine the two: they set
 * files and copy options, call Convert, wait, and note a timeout as one more event. ProbeDuration
 * and PacketCount read the results back through ffprobe.
 */
#include "tests/engine/engine_support.h"

#include <cstdlib>

std::string ClipMp4() {
  return MakeMedia("clip.mp4",
                   "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                   "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest");
}

// Both the MKV and TS clips remux ClipMp4 with -c copy, so they carry the same streams and packets
// as the MP4 source.
std::string ClipMkv() { return MakeMedia("clip.mkv", "-i " + ShellQuote(ClipMp4()) + " -c copy"); }

std::string ClipTs() { return MakeMedia("clip.ts", "-i " + ShellQuote(ClipMp4()) + " -c copy"); }

void Record(TAVConverter& c, ConvertRecord& rec) {
  // Handled is set to true, so the converter counts the error as taken. The record keeps only the
  // latest message and last error line, while events gets an entry for each error.
  c.OnError = [&rec](void*, const std::string& msg, const std::string& last, bool& Handled) {
    rec.events.push_back("error");
    rec.error = msg;
    rec.lastError = last;
    Handled = true;
  };
  // The lambdas hold rec by reference, so rec must outlive any event the converter raises.
  c.OnStopped = [&rec](void*) { rec.events.push_back("stopped"); };
  c.OnComplete = [&rec](void*) { rec.events.push_back("complete"); };
}

bool WaitIdle(TAVConverter& c, int timeoutMs) {
  return TestHost().ProcessUntil([&c] { return c.State() == csNone; }, timeoutMs);
}

std::string OutPath(const std::string& name) { return TestTempDir() + "/" + name; }

void SetupCopy(TAVConverter& c, const std::string& input, const std::string& output) {
  c.InputFiles().Add(input);
  c.OutputFiles().Add(output);
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(true);
}

ConvertRecord RunConversion(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                            const std::vector<std::string>& maps, TAVConvertOutcome* outcome) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  for (const auto& in : inputs) c.InputFiles().Add(in);
  for (const auto& out : outputs) c.OutputFiles().Add(out);
  for (const auto& m : maps) c.ConvertOptions().StreamMaps().Add(m);
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(true);
  c.Convert();
  // A timeout is not a test failure here; it shows up as an extra "timeout" entry that breaks any
  // exact comparison of events.
  if (!WaitIdle(c)) rec.events.push_back("timeout");
  if (outcome) *outcome = c.Outcome();
  return rec;
}

ConvertRecord RunCopy(const std::vector<std::string>& inputs, const std::string& output,
                      const std::vector<std::string>& maps) {
  return RunConversion(inputs, {output}, maps, nullptr);
}

ConvertRecord RunCopy(const std::string& input, const std::string& output,
                      const std::function<void(TAVConverter&)>& setup) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, input, output);
  setup(c);
  c.Convert();
  if (!WaitIdle(c)) rec.events.push_back("timeout");
  return rec;
}

double ProbeDuration(const std::string& file) {
  std::string d = ProbeEntry(file, "format=duration");
  // ffprobe prints N/A when the container has no duration; both that and empty output give 0.
  return d.empty() || d == "N/A" ? 0 : std::atof(d.c_str());
}

int PacketCount(const std::string& file, const std::string& stream) {
  std::string out = CommandOutput("ffprobe -v error -count_packets -select_streams " + stream +
                                  " -show_entries stream=nb_read_packets -of csv=p=0 " + ShellQuote(file));
  // atoi gives 0 for empty or non-numeric output, for example when the stream selector matches
  // nothing.
  return std::atoi(out.c_str());
}
