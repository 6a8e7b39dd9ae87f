/*
 * Tests TStringList: name=value lines looked up without regard to case, comma text with quoting
 * read back into the same items, delimited text with a custom delimiter and quote character, and
 * text split into lines.
 */
#include "media/StringList.h"

#include <gtest/gtest.h>

TEST(StringList, NameValueLinesIgnoreCaseAndEmptyDeletes) {
  TStringList l;
  l.SetValues("b", "1000");
  // Names match regardless of case: the existing line is replaced and takes the new name's
  // spelling.
  l.SetValues("B", "2000");
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l[0], "B=2000");
  EXPECT_EQ(l.Values("b"), "2000");
  l.Add("plain");
  // A line with no '=' has no name.
  EXPECT_EQ(l.IndexOfName("plain"), -1);
  // An empty value deletes the line, leaving only "plain".
  l.SetValues("b", "");
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Values("missing"), "");
  l.Add("x=a=b");
  // Only the first '=' separates the name, so the value keeps "a=b".
  EXPECT_EQ(l.Names(1), "x");
  EXPECT_EQ(l.ValueFromIndex(1), "a=b");
}

TEST(StringList, CommaTextQuotesAndReadsBack) {
  const std::pair<TStringList, std::string> cases[] = {
      {{"a", "b c", "d\"e", "", "f,g"}, "a,\"b c\",\"d\"\"e\",,\"f,g\""},
      {{""}, "\"\""},
      {{}, ""},
      {{"threads=1", "b=800k"}, "threads=1,b=800k"},
  };
  for (auto& [list, text] : cases) {
    EXPECT_EQ(list.CommaText(), text);
    TStringList back;
    back.SetCommaText(text);
    // The single empty item is left out of the round trip check.
    if (!(list.Count() == 1 && list[0].empty())) {
      EXPECT_EQ(back.Lines(), list.Lines()) << text;
    }
  }
  TStringList blanks;
  blanks.SetCommaText(" a b ,c,");  // blanks separate too; a trailing comma adds an empty item
  EXPECT_EQ(blanks.Lines(), (std::vector<std::string>{"a", "b", "c", ""}));
}

TEST(StringList, DelimitedTextWithBlankQuote) {
  TStringList l;
  l.Delimiter = ' ';
  // With a blank as both delimiter and quote character, "one two" splits into two items.
  l.QuoteChar = ' ';
  l.SetDelimitedText("one two");
  EXPECT_EQ(l.Count(), 2);
  TStringList t;
  t.SetText("a\r\nb\nc");
  // CRLF and LF both end lines, and Text ends every line, including the last, with LF.
  EXPECT_EQ(t.Lines(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.Text(), "a\nb\nc\n");
}
