#include "app/filter_text.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "media/errors.h"
#include "media/named_file.h"

namespace fs = std::filesystem;

namespace {
std::string ReplaceAll(std::string s, char from, const std::string& to) {
  std::string out;
  for (char c : s) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

// The demuxer that reads this file as it stands, chosen from its content:
// chosen by its name, a picture whose name holds "%d" would be read as a
// numbered sequence of other files. Empty when the content names no reader
// of one file.
std::string ContentFormatName(const std::string& path) {
  const AVInputFormat* format = ContentReader(path);
  return format && !(format->flags & AVFMT_NOFILE) ? format->name : "";
}

// Quoting for an option list: the whole value in apostrophes, an apostrophe
// inside closes the quote, adds an escaped one and opens it again.
std::string QuoteOptionValue(const std::string& v) {
  std::string out(1, '\'');
  out += ReplaceAll(v, '\'', "'\\''");
  out += '\'';
  return out;
}

// Quoting for the graph text: every character the graph parser treats
// specially gets a backslash.
std::string EscapeForGraph(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

std::string FilterArg(const std::string& value) { return EscapeForGraph(QuoteOptionValue(value)); }

std::string DrawTextLiteral(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
      continue;
    }
    if (c == '\\' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

std::string VolumeItem(const std::string& volume) { return "volume=" + FilterArg(volume); }

std::string EchoItem(const std::string& gainIn, const std::string& gainOut, const std::string& delay,
                     const std::string& decay) {
  return "aecho=" + FilterArg(gainIn) + ":" + FilterArg(gainOut) + ":" + FilterArg(delay) + ":" +
         FilterArg(decay);
}

std::string WatermarkItem(const std::string& imagePath, const std::string& x, const std::string& y,
                          bool labelOutput) {
  const std::string format = ContentFormatName(imagePath);
  return "movie=" + FilterArg(imagePath) + (format.empty() ? "" : ":format_name=" + FilterArg(format)) +
         " [wm];[in][wm] overlay=" + FilterArg(x) + ":" + FilterArg(y) + (labelOutput ? " [out]" : "");
}

std::string CaptionItem(const std::string& fontFile, const std::string& text, int32_t x, int32_t y,
                        int32_t fontSize, uint32_t color) {
  return Format("drawtext=fontfile=%s:text=%s:x=%d:y=%d:fontsize=%d:fontcolor=0x%.6XFF:boxcolor=0x%.6X00",
                FilterArg(fontFile).c_str(), FilterArg(DrawTextLiteral(text)).c_str(), x,
                y, fontSize, color & 0xFFFFFFu, 0u);
}

std::string JoinFilterItems(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::string ExtractFileNameWithoutExt(const std::string& Path) {
  std::string name = fs::path(Path).filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  std::string ext = name.substr(dot);
  name.erase(name.find(ext), ext.size());
  return name;
}

std::string OutputFileName(const std::string& Source, const std::string& Extension) {
  fs::path folder = fs::path(Source).parent_path();
  std::string base = ExtractFileNameWithoutExt(Source);
  auto candidate = [&](int n) { return (folder / (base + "_" + std::to_string(n) + Extension)).string(); };
  for (int n = 1; n <= 32767; ++n) {
    std::error_code ec;
    // A link counts as taken even when it points nowhere: writing through it
    // would put the output outside the source's folder.
    if (!fs::exists(fs::symlink_status(candidate(n), ec))) return candidate(n);
  }
  return candidate(32768);
}

std::string DefaultFontFile() {
  for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}) {
    std::error_code ec;
    if (fs::exists(f, ec)) return f;
  }
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("fc-match -f '%{file}' 'DejaVu Sans' 2>/dev/null", "r"), pclose);
  if (!pipe) return out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  std::error_code ec;
  return !out.empty() && fs::exists(out, ec) ? out : std::string();
}
