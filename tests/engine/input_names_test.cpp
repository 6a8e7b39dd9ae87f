// Inputs named like a numbered sequence: a file that exists under such a name
// is that one file; a name that no file has is still the sequence it stands
// for, and so is any name read by a reader the caller forced.
#include <gtest/gtest.h>

#include <filesystem>

#include "media/media_probe.h"
#include "tests/engine/engine_support.h"

namespace {
namespace fs = std::filesystem;

// "pic%d.png" (32x32) beside its numbered neighbours pic1.png and pic2.png
// (16x16), and the sequence frames001.png to frames003.png (16x16) without a
// file of the pattern's own name.
std::string NamesFolder() {
  const fs::path dir = fs::path(TestTempDir()) / "names";
  if (!fs::exists(dir / "pic%d.png")) {
    fs::create_directories(dir);
    MakeMedia("names/pic%d.png", "-f lavfi -i color=blue:s=16x16 -frames:v 2");  // writes the neighbours
    fs::copy_file(MakeMedia("names/big.png", "-f lavfi -i color=red:s=32x32 -frames:v 1"), dir / "pic%d.png");
    MakeMedia("names/frames%03d.png", "-f lavfi -i color=blue:s=16x16 -frames:v 3");
    fs::copy_file(MakeMedia("names/green.jpg", "-f lavfi -i color=lime:s=16x16 -frames:v 1"), dir / "img%03d.jpg");
  }
  return dir.string() + "/";
}
}  // namespace

TEST(InputNames, ConvertsTheFileNamedOrTheSequence) {
  const struct {
    const char* input;
    const char* forcedFormat;
    const char* width;
    int pictures;
  } cases[] = {
      {"pic%d.png", "", "32", 1},
      {"pic%d.png", "image2", "16", 2},
      {"frames%03d.png", "", "16", 3},
      {"img%03d.jpg", "", "16", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.forcedFormat);
    const std::string out = OutPath("names" + std::to_string(++n) + ".mkv");
    ConvertRecord rec = RunCopy(NamesFolder() + c.input, out,
                                [&](TAVConverter& conv) { conv.ConvertOptions().InputFormats().Add(c.forcedFormat); });
    ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
    EXPECT_EQ(ProbeEntry(out, "stream=width", "v:0"), c.width);
    EXPECT_EQ(PacketCount(out, "v:0"), c.pictures);
  }
}

TEST(InputNames, ProbeFindsTheFileNamedOrTheSequence) {
  for (const char* name : {"img%03d.jpg", "pic%d.png", "frames%03d.png"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ProbeMediaFile(NamesFolder() + name).media);
  }
  EXPECT_FALSE(ProbeMediaFile(NamesFolder() + "none%03d.png").media);
}
