// A small ini file held in memory: "[Section]" headers and "Key=Value" lines.
// Sections and keys compare without regard to case; a written key keeps its
// place when it exists and is appended to its section otherwise. The file is
// read when the object is made and written only by UpdateFile, so the caller
// decides when the text reaches the disk.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TIniFile {
 public:
  TIniFile() = default;
  // Reads fileName when it exists; a missing file gives an empty ini.
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& Section, const std::string& Ident,
                         const std::string& Default) const;
  void WriteString(const std::string& Section, const std::string& Ident,
                   const std::string& Value);
  // Integers in decimal, or hexadecimal after "$", "x" or "0x".
  int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
  void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
  // "0" is false, any other integer true; written as "0" or "1".
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
  void WriteBool(const std::string& Section, const std::string& Ident, bool Value);
  // Decimal numbers with "." as separator; whole values carry no fraction.
  double ReadFloat(const std::string& Section, const std::string& Ident, double Default) const;
  void WriteFloat(const std::string& Section, const std::string& Ident, double Value);

  bool ValueExists(const std::string& Section, const std::string& Ident) const;

  // The whole file as text, and replacing the content by a text.
  std::string Text() const;
  void SetText(const std::string& text);
  // Writes the text to FileName; throws EAVError when the file cannot be written.
  void UpdateFile() const;

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Values;
  };
  const std::string* Find(const std::string& Section, const std::string& Ident) const;

  std::string FFileName;
  std::vector<TSection> FSections;
};

// The number readers of the ini file, usable on their own: an integer (leading
// blanks, optional sign, decimal digits or "$"/"x"/"0x" hexadecimal, 32-bit
// range) and a decimal number. False when the text is not such a value.
bool TryStrToInt(const std::string& s, int& value);
bool TryStrToFloat(const std::string& s, double& value);
// Shortest decimal text of a number (up to 15 significant digits), "." as separator.
std::string FloatToStr(double value);
