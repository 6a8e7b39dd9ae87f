/*
 * Keeps an ini file in memory as an ordered list of sections, each an ordered list of key and
 * value pairs. It also holds the number parsing and formatting that the typed reads and writes
 * use. The constructor loads the file's text if the file can be opened; after that, every read and
 * write works on memory only, and nothing reaches the disk until UpdateFile writes Text back.
 * Section and key names are matched with SameText. Reads take the first matching pair across all
 * sections of that name, while writes go to the first such section.
 */
#include "presets/IniFile.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "media/StringList.h"
#include "media/errors.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns are stripped only at the end, which removes the CR of CRLF lines.
std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TryStrToInt(const std::string& s, int& value) {
  size_t p = 0, n = s.size();
  while (p < n && IsBlank(s[p])) ++p;
  bool negative = false;
  if (p < n && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
  int base = 10;
  // Hexadecimal is marked by a '$', 'x' or 'X' prefix, or by "0x"; the sign comes before the
  // prefix, so "-$1" is accepted.
  if (p < n && (s[p] == '$' || s[p] == 'x' || s[p] == 'X')) {
    base = 16;
    ++p;
  } else if (p + 1 < n && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
    base = 16;
    p += 2;
  }
  // An empty string, or a sign or prefix with no digits after it, is refused; blanks after the
  // number also fail below, because they are not digits.
  if (p >= n) return false;
  // Decimal values must fit a signed 32-bit integer; hexadecimal ones may use
  // all 32 bits ("$FFFFFFFF" is -1).
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t v = 0;
  for (; p < n; ++p) {
    int d = base == 16 ? HexDigit(s[p]) : (s[p] >= '0' && s[p] <= '9' ? s[p] - '0' : -1);
    if (d < 0) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checking after each digit keeps v below 2^36, so the 64-bit arithmetic never overflows;
    // "2147483648" fails while "-2147483648" passes.
    if (v > limit) return false;
  }
  auto bits = static_cast<uint32_t>(v);
  // Negation is done in unsigned arithmetic: "-$1" becomes 0xFFFFFFFF, which is -1, and
  // "-2147483648" becomes 0x80000000, the smallest int.
  if (negative) bits = 0u - bits;
  value = static_cast<int32_t>(bits);
  return true;
}

bool TryStrToFloat(const std::string& s, double& value) {
  std::string t = TrimBlanks(s);
  size_t p = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // Only decimal text: no "inf", "nan" or hexadecimal floats.
  if (p >= t.size() || !((t[p] >= '0' && t[p] <= '9') || t[p] == '.')) return false;
  if (t.find_first_of("xXpP") != std::string::npos) return false;
  // std::from_chars rejects a leading '+', so it is skipped here, while '-' is passed on; since
  // end must reach last, text such as "1.5a" is refused.
  const char* first = t.data() + (t[0] == '+' ? 1 : 0);
  const char* last = t.data() + t.size();
  double v = 0;
  auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || end != last) return false;
  value = v;
  return true;
}

std::string FloatToStr(double value) {
  char buf[64];
  // Uses fifteen significant digits in general form, like printf's %.15g: 0.1 gives "0.1" and 1e20
  // gives "1e+20".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {
  std::ifstream in(FFileName, std::ios::binary);
  // A file that cannot be opened leaves the ini empty; the file is only created when UpdateFile
  // runs.
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  SetText(text.str());
}

const std::string* TIniFile::Find(const std::string& Section, const std::string& Ident) const {
  for (const auto& sec : FSections) {
    if (!SameText(sec.Name, Section)) continue;
    for (const auto& [key, value] : sec.Values)
      if (SameText(key, Ident)) return &value;
  }
  return nullptr;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
  return Find(Section, Ident) != nullptr;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
  const std::string* v = Find(Section, Ident);
  return v ? *v : Default;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident,
                           const std::string& Value) {
  TSection* target = nullptr;
  // The first section of that name receives the write, even when a later section of the same name
  // holds the key.
  for (auto& sec : FSections)
    if (SameText(sec.Name, Section)) {
      target = &sec;
      break;
    }
  if (!target) {
    FSections.push_back({Section, {}});
    target = &FSections.back();
  }
  for (auto& [key, value] : target->Values)
    if (SameText(key, Ident)) {
      value = Value;
      return;
    }
  // A new key goes at the end of its section, just as a new section goes at the end of the file.
  target->Values.emplace_back(Ident, Value);
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                          int Default) const {
  int v = 0;
  const std::string* s = Find(Section, Ident);
  // A missing key and text that TryStrToInt refuses both give Default.
  return s && TryStrToInt(*s, v) ? v : Default;
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident,
                        bool Default) const {
  // Any integer other than 0 reads as true; text that is not an integer gives Default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

double TIniFile::ReadFloat(const std::string& Section, const std::string& Ident,
                           double Default) const {
  double v = 0;
  const std::string* s = Find(Section, Ident);
  return s && TryStrToFloat(*s, v) ? v : Default;
}

void TIniFile::WriteFloat(const std::string& Section, const std::string& Ident, double Value) {
  WriteString(Section, Ident, FloatToStr(Value));
}

std::string TIniFile::Text() const {
  std::string out;
  for (size_t i = 0; i < FSections.size(); ++i) {
    // A blank line separates sections, and values are written as stored, without quoting.
    if (i) out += "\n";
    out += "[" + FSections[i].Name + "]\n";
    for (const auto& [key, value] : FSections[i].Values) out += key + "=" + value + "\n";
  }
  return out;
}

void TIniFile::SetText(const std::string& text) {
  FSections.clear();
  TStringList lines;
  lines.SetText(text);
  TSection* current = nullptr;
  for (const std::string& raw : lines.Lines()) {
    std::string line = TrimBlanks(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The name between the brackets is trimmed, so "[ Profile ]" names the section Profile.
      FSections.push_back({TrimBlanks(line.substr(1, line.size() - 2)), {}});
      current = &FSections.back();
      continue;
    }
    auto eq = line.find('=');
    // Pairs that come before the first section header, and lines without '=', are dropped.
    if (!current || eq == std::string::npos) continue;
    // Splits at the first '=', so a value may itself contain '='; blanks around the key and the
    // value are lost.
    current->Values.emplace_back(TrimBlanks(line.substr(0, eq)), TrimBlanks(line.substr(eq + 1)));
  }
}

void TIniFile::UpdateFile() const {
  std::ofstream out(FFileName, std::ios::binary | std::ios::trunc);
  // The stream is checked again after writing, so both a failed open and a failed write raise.
  if (out) out << Text();
  if (!out) throw EAVError(Format("Cannot create file \"%s\"", FFileName.c_str()));
}
