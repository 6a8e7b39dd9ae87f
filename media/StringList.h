// A list of text lines, some of them name=value pairs: names compare without
// regard to case, and setting a name's value to empty deletes its line.
// Comma text and delimited text follow the classic runtime's rules: items
// holding a blank, a control character, the quote or the delimiter are quoted,
// and when read back blanks separate items as the delimiter does.
#pragma once

#include <string>
#include <vector>

class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : lines_(lines) {}

  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& Strings(int i) const { return lines_.at(static_cast<size_t>(i)); }
  const std::string& operator[](int i) const { return Strings(i); }
  void SetStrings(int i, const std::string& s) { lines_.at(static_cast<size_t>(i)) = s; }
  int Add(const std::string& s);
  void Insert(int i, const std::string& s);
  void Delete(int i);
  void Clear() { lines_.clear(); }
  void Assign(const TStringList& other) { lines_ = other.lines_; }
  int IndexOf(const std::string& s) const;  // case-insensitive, -1 if absent

  // name=value access.
  int IndexOfName(const std::string& name) const;
  std::string Names(int i) const;
  std::string ValueFromIndex(int i) const;
  std::string Values(const std::string& name) const;
  // Sets name=value, appending a line if needed; an empty value deletes the line.
  void SetValues(const std::string& name, const std::string& value);

  // Lines joined with a line feed after each; SetText splits on CR, LF or CRLF.
  std::string Text() const;
  void SetText(const std::string& text);

  char Delimiter = ',';
  char QuoteChar = '"';
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& text);
  // DelimitedText with ',' and '"'.
  std::string CommaText() const;
  void SetCommaText(const std::string& text);

  const std::vector<std::string>& Lines() const { return lines_; }
  bool operator==(const TStringList& o) const { return lines_ == o.lines_; }

 private:
  std::vector<std::string> lines_;
};

bool SameText(const std::string& a, const std::string& b);
// Leading and trailing blanks and control characters removed.
std::string Trim(const std::string& s);
