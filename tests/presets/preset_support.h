// Shared by the preset conversion tests: the built-in list, loaded once, and
// one conversion run to its end under the test host.
#pragma once

#include <string>
#include <vector>

#include "engine/AVConverter.h"
#include "presets/AVProfile.h"

const TAVProfileList& Builtins();

// Converts input into output with the converter's current settings; returns
// "" when the conversion finished, the reason otherwise (the converter's
// message and FFmpeg's last error line).
std::string RunConversion(TAVConverter& c, const std::string& input, const std::string& output);
// The same with several input files, in order.
std::string RunConversion(TAVConverter& c, const std::vector<std::string>& inputs, const std::string& output);
