// File-name style masks as the search box uses them: "*" any run of
// characters, "?" any one character, "[...]" a set with ranges and "!" for
// none of the set; letters a to z compare without regard to case, and the
// whole text must match.
#pragma once

#include <string>

// Raises EAVError "'%s' is an invalid mask at (%d)" for a mask that is not
// well formed (more than 30 runs of "*", a set that is empty, not closed or
// starts a range without a first character).
bool MatchesMask(const std::string& Text, const std::string& Mask);
