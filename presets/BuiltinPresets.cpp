/*
 * Turns a tab-separated text table into custom audio and video presets. The first line that is
 * neither blank nor starts with '#' is the header of column names, and each later such line
 * becomes a TRow. From that row, ReadPreset creates the class named in the Class column and fills
 * in the audio settings, then the video settings when the class is the video one. Enumerated
 * columns are matched against name arrays whose positions are the enum ordinals.
 * ApplyBuiltinPreset builds its own list from the compiled-in table once, on its first call.
 */
#include "presets/BuiltinPresets.h"

#include <vector>

#include "media/errors.h"
#include "presets/AVCustomProfile.h"
#include "presets/IniFile.h"

extern const char* const kBuiltinPresetTable;

namespace {

// Position i holds the name of ordinal i of TCustomAVFormat, so this order must follow the enum's;
// the same holds for the three arrays below.
const std::array<const char*, 18> kFormatValues = {
    "F_NONE", "F_RM",   "F_MP4", "F_ASF", "F_AVI", "F_3GP",  "F_3GP2", "F_FLV", "F_MOV",
    "F_PSP",  "F_IPOD", "F_SVCD", "F_VCD", "F_VOB", "F_DVD", "F_WEBM", "F_AC3", "F_MKV"};
const std::array<const char*, 2> kChannelValues = {"mono1", "stereo2"};
const std::array<const char*, 8> kFrameRateValues = {"rOriginal", "r1499", "r20", "r2397",
                                                     "r24",       "r25",   "r2997", "r30"};
const std::array<const char*, 2> kAspectValues = {"AR_NONE", "AR4_3"};

// Every tab ends a cell, so empty cells are kept: "a\t\tb" gives three cells, a trailing tab gives
// an empty last cell, and a line with no tab is one cell.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// One row of the table, read by column name.
class TRow {
 public:
  TRow(const std::vector<std::string>& header, std::vector<std::string> cells, int line)
      : header_(header), cells_(std::move(cells)), line_(line) {
    // A row must have exactly as many cells as the header, so even an empty column still needs its
    // tab.
    if (cells_.size() != header_.size()) Fail("has the wrong number of columns");
  }

  // Column names are compared exactly; Fail never returns, so a name with no matching column
  // raises instead of falling off the end.
  const std::string& Text(const char* column) const {
    for (size_t i = 0; i < header_.size(); ++i)
      if (header_[i] == column) return cells_[i];
    Fail(Format("lacks the column %s", column));
  }
  int Int(const char* column) const {
    int v = 0;
    if (!TryStrToInt(Text(column), v)) Fail(Format("has no integer in %s", column));
    return v;
  }
  double Number(const char* column) const {
    double v = 0;
    if (!TryStrToFloat(Text(column), v)) Fail(Format("has no number in %s", column));
    return v;
  }
  // Matching is exact and gives the index of the first equal name; for example, "r2997" in
  // kFrameRateValues gives ordinal 6.
  template <class Enum, size_t N>
  Enum Value(const char* column, const std::array<const char*, N>& names) const {
    const std::string& text = Text(column);
    for (size_t i = 0; i < N; ++i)
      if (text == names[i]) return static_cast<Enum>(i);
    Fail(Format("has an unknown %s \"%s\"", column, text.c_str()));
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw EAVError(Format("Preset table line %d %s", line_, what.c_str()));
  }

 private:
  // Refers to the caller's header, which must outlive the row; LoadProfileTable keeps it alive
  // across its whole loop.
  const std::vector<std::string>& header_;
  std::vector<std::string> cells_;
  int line_;
};

void ReadAudioSettings(const TRow& row, TAVCustomAudioProfile& p) {
  p.SetDescription(row.Text("Description"));
  p.SetExtension(row.Text("Extension"));
  p.SetCategory(row.Text("Category"));
  p.SetFormat(row.Value<TCustomAVFormat>("Format", kFormatValues));
  p.SetAudioEncoder(row.Value<TCustomAudioEncoder>("AudioEncoder", AVAudioEncoderNames));
  p.SetSampleRate(row.Int("SampleRate"));
  p.SetAudioChannels(row.Value<TCustomAudioChannels>("AudioChannels", kChannelValues));
  p.SetAudioBitrate(row.Number("AudioBitrate"));
}

void ReadVideoSettings(const TRow& row, TAVCustomVideoProfile& p) {
  p.SetFrameWidth(row.Int("FrameWidth"));
  p.SetFrameHeight(row.Int("FrameHeight"));
  p.SetVideoEncoder(row.Value<TCustomVideoEncoder>("VideoEncoder", AVVideoEncoderNames));
  p.SetVideoBitrate(row.Int("VideoBitrate"));
  p.SetFrameRate(row.Value<TCustomFrameRate>("FrameRate", kFrameRateValues));
  p.SetPass(row.Int("Pass"));
  p.SetFrameAspectRatio(row.Value<TAVAspectRatio>("FrameAspectRatio", kAspectValues));
}

std::unique_ptr<TAVProfile> ReadPreset(const TRow& row) {
  std::unique_ptr<TAVProfile> preset = CreateProfileByClassName(row.Text("Class"));
  auto* audio = dynamic_cast<TAVCustomAudioProfile*>(preset.get());
  // An unregistered name gives nullptr, and a registered target or image class also fails the
  // cast; either way the row is rejected before anything is added.
  if (!audio) row.Fail("has a class that is not a custom preset");
  ReadAudioSettings(row, *audio);
  // The video class derives from the audio class, so video rows read the audio columns as well.
  if (auto* video = dynamic_cast<TAVCustomVideoProfile*>(audio)) ReadVideoSettings(row, *video);
  return preset;
}

}  // namespace

void LoadProfileTable(TAVProfileList& List, const std::string& Table) {
  TStringList lines;
  lines.SetText(Table);
  std::vector<std::string> header;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    if (header.empty()) {
      header = SplitTabs(line);
      continue;
    }
    TRow row(header, SplitTabs(line), i + 1);
    std::unique_ptr<TAVProfile> preset = ReadPreset(row);
    // Each category is recorded only once, in order of first use.
    if (List.Categories().IndexOf(preset->Category()) < 0) List.Categories().Add(preset->Category());
    // Ownership passes to the list only after the row has been read in full; a failing row is
    // freed by the unique_ptr, while presets from earlier rows stay in the list.
    List.AddProfile(preset.release());
  }
}

void LoadBuiltinPresets(TAVProfileList& List) { LoadProfileTable(List, kBuiltinPresetTable); }

bool ApplyBuiltinPreset(TAVConverter& AVConverter, int Index) {
  // These are function-local statics, so the table is parsed on the first call only and this list
  // keeps its presets until the program ends.
  static TAVProfileList builtins;
  static const bool loaded = [] {
    LoadBuiltinPresets(builtins);
    return true;
  }();
  (void)loaded;
  return builtins.Profiles(Index)->ApplyProfile(AVConverter);
}
