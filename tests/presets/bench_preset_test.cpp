// The benchmark program's --preset flag applies a preset as the window does:
// from the start-up options, whatever a preset before it wrote.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixtures.h"

namespace {
// Streams, codecs, sizes and rates of a file, and its container.
std::string Shape(const std::string& file) {
  return ProbeEntry(file, "stream=codec_type,codec_name,width,height,sample_rate,channels:format=format_name");
}

// Runs vorlix-bench on the source with the given flags; returns the output.
std::string Bench(const std::string& source, const std::string& output, const std::string& flags) {
  const std::string path = TestTempDir() + "/" + output;
  EXPECT_EQ(RunCommand(std::string(VORLIX_BENCH) + " -i " + ShellQuote(source) + " -o " + ShellQuote(path) + " " +
                       flags + " >/dev/null"),
            0)
      << flags;
  return path;
}
}  // namespace

TEST(BenchPresetFlag, EachPresetStartsFromTheStartupOptions) {
  const std::string source = MakeMedia("bench_source.mp4",
                                       "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=d=1 "
                                       "-c:v mpeg4 -c:a aac -shortest");
  const std::string alone = Shape(Bench(source, "alone.wmv", "--preset 9"));
  EXPECT_EQ(Shape(Bench(source, "after7.wmv", "--preset 7 --preset 9")), alone);
  // A flag after the preset still overrides it.
  const std::string sized = Bench(source, "sized.wmv", "--preset 7 --preset 9 --size 96x64");
  EXPECT_EQ(ProbeEntry(sized, "stream=width", "v:0") + "x" + ProbeEntry(sized, "stream=height", "v:0"), "96x64");
  EXPECT_EQ(ProbeEntry(sized, "stream=codec_name", "v:0"), "wmv2");
}
