/*
 * Implements TStringList over a vector of lines. Name lookups split each line at its first '=' and
 * compare names without regard to case. Text and SetText join and split on line breaks, and the
 * delimited forms quote and unquote items by scanning characters. CommaText and SetCommaText reuse
 * the delimited code with ',' and '"'.
 */
#include "media/StringList.h"

#include <strings.h>

bool SameText(const std::string& a, const std::string& b) {
  // Strings of different lengths are never equal; for equal lengths, strncasecmp compares byte by
  // byte with letter case folded.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

int TStringList::Add(const std::string& s) {
  lines_.push_back(s);
  return Count() - 1;
}

void TStringList::Insert(int i, const std::string& s) {
  lines_.insert(lines_.begin() + i, s);
}

void TStringList::Delete(int i) { lines_.erase(lines_.begin() + i); }

int TStringList::IndexOf(const std::string& s) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(lines_[static_cast<size_t>(i)], s)) return i;
  return -1;
}

int TStringList::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = lines_[static_cast<size_t>(i)];
    auto eq = line.find('=');
    // Only the first '=' separates name from value: "a=b=c" has name "a" and value "b=c". A line
    // with no '=' has no name.
    if (eq != std::string::npos && SameText(line.substr(0, eq), name)) return i;
  }
  return -1;
}

std::string TStringList::Names(int i) const {
  const std::string& line = Strings(i);
  auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int i) const {
  const std::string& line = Strings(i);
  auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::string TStringList::Values(const std::string& name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  // An empty value deletes the first matching line. Otherwise a missing name is appended as
  // "name=value", and an existing line is rewritten in place, keeping its position but taking the
  // case of the name given here.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  if (i < 0)
    Add(name + "=" + value);
  else
    lines_[static_cast<size_t>(i)] = name + "=" + value;
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

void TStringList::SetText(const std::string& text) {
  lines_.clear();
  size_t i = 0, start = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines_.push_back(text.substr(start, i - start));
      // CR LF counts as one break. A trailing break adds no empty line, so "a\nb\n" gives two
      // lines, while "a\n\nb" gives three.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines_.push_back(text.substr(start));
}

namespace {
// '\0' is excluded because at() returns '\0' past the end, and the parser must stop there rather
// than skip it.
bool IsBlank(char c) { return c >= 1 && c <= ' '; }

std::string Quoted(const std::string& s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}
}  // namespace

std::string TStringList::DelimitedText() const {
  // A single empty line becomes two quote characters, so reading it back gives one empty item
  // rather than none.
  if (Count() == 1 && lines_[0].empty()) return std::string(2, QuoteChar);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& s = lines_[i];
    bool quote = false;
    for (char c : s)
      if (static_cast<unsigned char>(c) <= ' ' || c == QuoteChar || c == Delimiter) {
        quote = true;
        break;
      }
    if (i) out += Delimiter;
    out += quote ? Quoted(s, QuoteChar) : s;
  }
  return out;
}

void TStringList::SetDelimitedText(const std::string& text) {
  lines_.clear();
  size_t p = 0, n = text.size();
  auto at = [&](size_t i) { return i < n ? text[i] : '\0'; };
  while (IsBlank(at(p))) ++p;
  while (p < n && at(p) != '\0') {
    std::string s;
    if (at(p) == QuoteChar) {
      ++p;
      while (p < n) {
        if (text[p] == QuoteChar) {
          // A doubled quote inside quotes stands for one quote; a quote that is never closed runs
          // the item to the end of the text.
          if (at(p + 1) == QuoteChar) {
            s += QuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += text[p++];
      }
    } else {
      size_t start = p;
      while (p < n && static_cast<unsigned char>(text[p]) > ' ' && text[p] != Delimiter) ++p;
      s = text.substr(start, p - start);
    }
    lines_.push_back(s);
    while (IsBlank(at(p))) ++p;
    if (at(p) == Delimiter) {
      // A delimiter as the very last character adds an empty final item: "a," gives "a" and "".
      if (p + 1 >= n) lines_.push_back(std::string());
      do ++p;
      while (IsBlank(at(p)));
    }
  }
}

std::string TStringList::CommaText() const {
  // Works on a copy so that this const method leaves the list's own Delimiter and QuoteChar
  // untouched.
  TStringList copy(*this);
  copy.Delimiter = ',';
  copy.QuoteChar = '"';
  return copy.DelimitedText();
}

void TStringList::SetCommaText(const std::string& text) {
  // The caller's Delimiter and QuoteChar are restored after parsing.
  char d = Delimiter, q = QuoteChar;
  Delimiter = ',';
  QuoteChar = '"';
  SetDelimitedText(text);
  Delimiter = d;
  QuoteChar = q;
}
