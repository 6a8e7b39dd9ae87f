// The filter descriptions of the effect pages, parsed by FFmpeg's own graph
// parser: whatever the user typed must arrive as the literal option value.
#include "app/filter_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/avlib.h"
#include "tests/support/fixtures.h"

namespace {
// A graph parsed from a description; the filters keep their parsed options.
struct ParsedGraph {
  // Parses the description into a newly allocated graph and keeps the parse result, where a
  // negative value means it was rejected. The unlinked pads that avfilter_graph_parse2 returns are
  // counted and then freed, so only their numbers remain for the tests.
  explicit ParsedGraph(const std::string& desc) {
    graph = av::avfilter_graph_alloc();
    AVFilterInOut *ins = nullptr, *outs = nullptr;
    result = av::avfilter_graph_parse2(graph, desc.c_str(), &ins, &outs);
    for (AVFilterInOut* i = ins; i; i = i->next) ++openInputs;
    for (AVFilterInOut* o = outs; o; o = o->next) ++openOutputs;
    av::avfilter_inout_free(&ins);
    av::avfilter_inout_free(&outs);
  }
  ~ParsedGraph() { av::avfilter_graph_free(&graph); }
  // Reads an option back as av_opt_get prints it, so values come back in FFmpeg's own form. A
  // missing filter or option returns a marker string rather than failing, so the failed EXPECT_EQ
  // shows which one was missing. Filter names follow the parser's "Parsed_<filter>_<index>"
  // pattern.
  std::string Option(const char* filter, const char* name) const {
    AVFilterContext* ctx = av::avfilter_graph_get_filter(graph, filter);
    if (!ctx) return "<no filter " + std::string(filter) + ">";
    uint8_t* value = nullptr;
    if (av::av_opt_get(ctx->priv, name, 0, &value) < 0) return "<no option>";
    // av_opt_get allocates the printed value, so it is copied into a std::string before av_freep
    // releases it.
    std::string s(reinterpret_cast<char*>(value));
    av::av_freep(&value);
    return s;
  }
  AVFilterGraph* graph = nullptr;
  int result = 0;
  int openInputs = 0, openOutputs = 0;
};

// Each text carries characters the graph syntax or drawtext treats specially: separators,
// brackets, quotes, backslashes, % expansions, a newline and outer spaces. The last one tries to
// close a quote and add a drawbox. Each must arrive as one literal option value.
const char* const kHostile[] = {
    "plain", "a:b=c", "x,y;z", "[in] [out]", "it's \"quoted\"", "back\\slash\\", "100% %{pts}",
    "two\nlines", "  padded  ", "';drawbox=c=red:t=fill;'",
};
}  // namespace

TEST(FilterText, CaptionTextAndFontArriveLiterally) {
  const std::string font = DefaultFontFile();
  ASSERT_FALSE(font.empty()) << "no DejaVu font on this machine";
  for (const char* text : kHostile) {
    SCOPED_TRACE(text);
    ParsedGraph g(CaptionItem(font, text, 10, -20, 32, 0xFF0000));
    ASSERT_GE(g.result, 0);
    EXPECT_EQ(g.graph->nb_filters, 1u);
    // The expected value is drawtext's own escaping of the raw text, since drawtext expands %
    // sequences itself.
    EXPECT_EQ(g.Option("Parsed_drawtext_0", "text"), DrawTextLiteral(text));
    EXPECT_EQ(g.Option("Parsed_drawtext_0", "fontfile"), font);
    EXPECT_EQ(g.Option("Parsed_drawtext_0", "x"), "10");
    EXPECT_EQ(g.Option("Parsed_drawtext_0", "y"), "-20");
    // The colour 0xFF0000 reads back as "0xff0000ff" because colours are printed as RGBA with full
    // alpha appended.
    EXPECT_EQ(g.Option("Parsed_drawtext_0", "fontcolor"), "0xff0000ff");
  }
  EXPECT_EQ(DrawTextLiteral("A\r\nB\rC\\%"), "A\nB\nC\\\\\\%");
}

TEST(FilterText, WatermarkPathAndPositionArriveLiterally) {
  // The image's own name holds a quote, comma, brackets, semicolon and equals sign, so the movie
  // source's filename must survive quoting as well.
  const std::string image = MakeMedia("wm 'a',[b];c=d.png", "-f lavfi -i color=white:s=16x16 -frames:v 1");
  for (const char* x : kHostile) {
    SCOPED_TRACE(x);
    ParsedGraph g(WatermarkItem(image, x, "main_h-overlay_h"));
    ASSERT_GE(g.result, 0);
    EXPECT_EQ(g.graph->nb_filters, 2u);
    EXPECT_EQ(g.Option("Parsed_movie_0", "filename"), image);
    EXPECT_EQ(g.Option("Parsed_movie_0", "format_name"), "png_pipe");  // the file itself, never a sequence
    EXPECT_EQ(g.Option("Parsed_overlay_1", "x"), x);
    EXPECT_EQ(g.Option("Parsed_overlay_1", "y"), "main_h-overlay_h");
  }
}

TEST(FilterText, EveryDescriptionHasOneOpenInputAndOutput) {
  const std::string image = MakeMedia("logo.png", "-f lavfi -i color=white:s=16x16 -frames:v 1");
  const std::string caption = CaptionItem(DefaultFontFile(), "text", 1, 2, 20, 0xFFFFFF);
  const std::string descriptions[] = {
      WatermarkItem(image, "1", "2"),
      caption,
      JoinFilterItems({WatermarkItem(image, "1", "2", false), caption}),
      JoinFilterItems({VolumeItem("0.5"), EchoItem("0.8", "0.88", "60.0", "0.4")}),
  };
  for (const std::string& d : descriptions) {
    ParsedGraph g(d);
    ASSERT_GE(g.result, 0) << d;
    EXPECT_EQ(g.openInputs, 1) << d;
    EXPECT_EQ(g.openOutputs, 1) << d;
  }
}

TEST(FilterText, AudioEffectsParseAsTwoFilters) {
  const std::string desc = JoinFilterItems({VolumeItem("0.5"), EchoItem("0.8", "0.88", "60.0", "0.4")});
  ParsedGraph g(desc);
  ASSERT_GE(g.result, 0);
  EXPECT_EQ(g.graph->nb_filters, 2u);
  EXPECT_EQ(g.Option("Parsed_volume_0", "volume"), "0.5");
  // in_gain is a float option and prints with six decimals, while delays and decays are string
  // options and come back verbatim.
  EXPECT_EQ(g.Option("Parsed_aecho_1", "in_gain"), "0.800000");
  EXPECT_EQ(g.Option("Parsed_aecho_1", "delays"), "60.0");
  EXPECT_EQ(g.Option("Parsed_aecho_1", "decays"), "0.4");
  // A volume text cannot smuggle in another filter.
  ParsedGraph hostile(VolumeItem("0.5,aecho"));
  // A comma in the volume value would start a second filter, so the parse must fail rather than
  // give volume plus aecho.
  EXPECT_LT(hostile.result, 0);
  EXPECT_EQ(JoinFilterItems({}), "");
}

TEST(FilterText, OutputNameTakesTheFirstFreeNumberInTheSourceFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TestTempDir()) / "names";
  fs::create_directories(dir);
  const std::string src = (dir / "clip.mov").string();
  // Numbering starts at 1 when no output exists yet.
  EXPECT_EQ(OutputFileName(src, ".mp4"), (dir / "clip_1.mp4").string());
  for (const char* taken : {"clip_1.mp4", "clip_2.mp4", "clip_4.mp4"}) std::ofstream((dir / taken).string()) << "x";
  // With 1, 2 and 4 taken, the first gap, 3, is chosen; another extension is numbered on its own.
  EXPECT_EQ(OutputFileName(src, ".mp4"), (dir / "clip_3.mp4").string());
  EXPECT_EQ(OutputFileName(src, ".avi"), (dir / "clip_1.avi").string());
  // A link that points nowhere is taken too: writing through it would leave the folder.
  fs::create_symlink("/nonexistent/elsewhere.mp4", dir / "clip_3.mp4");
  // Taken now: 1, 2, 3 (the link) and 4, so the next free number is 5.
  EXPECT_EQ(OutputFileName(src, ".mp4"), (dir / "clip_5.mp4").string());

  struct {
    const char* path;
    const char* base;
  } cases[] = {{"/a/b/clip.mov", "clip"}, {"/a/b/a.mp4.mp4", "a.mp4"}, {"/a/b/noext", "noext"},
               {"/a/b.c/x", "x"},         {"/a/b/.hidden", ""},          {"/a/b/x.tar.gz", "x.tar"}};
  // Only the last extension and the directory part are dropped: a dot in a directory name is
  // ignored, and a name that starts with a dot gives an empty base.
  for (const auto& c : cases) EXPECT_EQ(ExtractFileNameWithoutExt(c.path), c.base) << c.path;
}
