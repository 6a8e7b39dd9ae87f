/*
 * Checks MatchesMask against the whole text, ignoring case, with *, ?, bracket ranges and negated
 * classes. Malformed masks must throw EAVError with a message that begins with the quoted mask.
 * Thirty "*a" runs are accepted, while thirty-one throw.
 */
#include "app/mask.h"

#include <gtest/gtest.h>

#include "media/errors.h"

TEST(Mask, MatchesWholeTextWithoutRegardToCase) {
  struct {
    const char* text;
    const char* mask;
    bool match;
  } cases[] = {
      {"[to Nokia] - E72,E71 - MPEG4", "*nokia*e7*", true},
      {"[to Nokia] - E72,E71 - MPEG4", "*E7*nokia*", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "*", true},
      {"", "*", true},
      {"abc", "a*b*c*", true},
      {"aXbXc", "a*c", true},
      {"a7", "a[0-9]", true},
      {"aB", "a[a-c]", true},
      {"ad", "a[!a-c]", true},
      {"ab", "a[!a-c]", false},
      {"mississippi", "*sip*", true},
      {"mississippi", "*issip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

TEST(Mask, MalformedMasksRaise) {
  std::string many;
  for (int i = 0; i < 31; ++i) many += "*a";
  for (const std::string& mask : {std::string("*[*"), std::string("[]"), std::string("[-a]"), many}) {
    try {
      MatchesMask("text", mask);
      ADD_FAILURE() << "no error for " << mask;
    } catch (const EAVError& e) {
      // rfind with position 0 returning 0 means the message starts with this prefix.
      EXPECT_EQ(std::string(e.what()).rfind("'" + mask + "' is an invalid mask at (", 0), 0u) << e.what();
    }
  }
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "*a";
  EXPECT_FALSE(MatchesMask("a", thirty));  // 30 runs are still well formed
}
