/*
 * Matches a text against a file-name style mask in two passes: ParseMask turns the mask into a
 * list of items (literal, one character, a run of characters, or a set of ranges), and Match walks
 * that list over the text. Parsing throws EAVError at the first malformed position, so nothing is
 * matched against a bad mask. Letters A to Z are folded to lower case both when the mask is parsed
 * and as each text character is compared.
 */
#include "app/mask.h"

#include <vector>

#include "media/errors.h"

namespace {
struct MaskItem {
  enum Kind { Literal, AnyChar, AnyRun, Set } kind;
  char ch = 0;
  bool negate = false;
  std::vector<std::pair<char, char>> ranges;
};

// Only ASCII A to Z are folded, so all other bytes must match exactly.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[noreturn]] void Invalid(const std::string& mask, size_t pos) {
  throw EAVError(Format("'%s' is an invalid mask at (%d)", mask.c_str(), static_cast<int>(pos)));
}

// Reads a set that starts after the "[" at p; leaves p after its "]".
MaskItem ParseSet(const std::string& mask, size_t& p) {
  MaskItem item{MaskItem::Set};
  if (p < mask.size() && mask[p] == '!') {
    item.negate = true;
    ++p;
  }
  for (;;) {
    if (p >= mask.size()) Invalid(mask, p);
    char c = mask[p];
    if (c == ']') break;
    if (c == '-') Invalid(mask, p);  // a range without its first character
    char hi = c;
    // A range needs a character on both sides of "-": in "[a-c]" c is 'a' and hi becomes 'c', and
    // p moves onto the 'c' so that the ++p below steps past it.
    if (p + 2 < mask.size() && mask[p + 1] == '-' && mask[p + 2] != ']') {
      hi = mask[p + 2];
      p += 2;
    }
    item.ranges.emplace_back(Fold(c), Fold(hi));
    ++p;
  }
  if (item.ranges.empty()) Invalid(mask, p);
  ++p;
  return item;
}

std::vector<MaskItem> ParseMask(const std::string& mask) {
  std::vector<MaskItem> items;
  int runs = 0;
  for (size_t p = 0; p < mask.size();) {
    char c = mask[p];
    if (c == '*') {
      // Each group of adjacent stars is one item and one count, so "a**b" counts one run, not two.
      if (++runs > 30) Invalid(mask, p);
      while (p < mask.size() && mask[p] == '*') ++p;
      items.push_back({MaskItem::AnyRun});
    } else if (c == '?') {
      items.push_back({MaskItem::AnyChar});
      ++p;
    } else if (c == '[') {
      ++p;
      items.push_back(ParseSet(mask, p));
    } else {
      items.push_back({MaskItem::Literal, Fold(c)});
      ++p;
    }
  }
  return items;
}

bool MatchOne(const MaskItem& m, char c) {
  c = Fold(c);
  switch (m.kind) {
    case MaskItem::Literal:
      return m.ch == c;
    case MaskItem::AnyChar:
      return true;
    case MaskItem::Set: {
      bool in = false;
      // Any range that holds c sets in, and negate then inverts the answer.
      for (auto [lo, hi] : m.ranges) in = in || (c >= lo && c <= hi);
      return in != m.negate;
    }
    case MaskItem::AnyRun:
      break;
  }
  return false;
}

// Greedy match with one back-track point per "*", which is enough because a
// later "*" can absorb whatever an earlier one would have.
bool Match(const std::vector<MaskItem>& items, const std::string& text) {
  size_t i = 0, t = 0, starItem = std::string::npos, starText = 0;
  while (t < text.size()) {
    // Tracing "a*c" over "abc": 'a' matches, the star records starText 1, then 'b' fails against
    // 'c'. The star then absorbs 'b', t moves to 2, and 'c' matches.
    if (i < items.size() && items[i].kind == MaskItem::AnyRun) {
      starItem = i++;
      starText = t;
    } else if (i < items.size() && MatchOne(items[i], text[t])) {
      ++i;
      ++t;
    } else if (starItem != std::string::npos) {
      i = starItem + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (i < items.size() && items[i].kind == MaskItem::AnyRun) ++i;
  return i == items.size();
}
}  // namespace

// The mask is parsed again on every call.
bool MatchesMask(const std::string& Text, const std::string& Mask) { return Match(ParseMask(Mask), Text); }
