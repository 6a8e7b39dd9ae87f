/*
 * Helpers for the preset tests. Builtins loads the built-in presets into one static list on first
 * use. RunConversion adds the files to a converter, starts it, and lets the test host process
 * events until the converter is idle. It then reports any error as text.
 */
#include "tests/presets/preset_support.h"

#include "presets/BuiltinPresets.h"
#include "tests/support/fixtures.h"

const TAVProfileList& Builtins() {
  static TAVProfileList list;
  if (list.ProfileCount() == 0) LoadBuiltinPresets(list);
  return list;
}

std::string RunConversion(TAVConverter& c, const std::string& input, const std::string& output) {
  return RunConversion(c, std::vector<std::string>{input}, output);
}

std::string RunConversion(TAVConverter& c, const std::vector<std::string>& inputs, const std::string& output) {
  std::string error;
  // Records the converter's message and FFmpeg's last line, and marks the error handled.
  c.OnError = [&error](void*, const std::string& msg, const std::string& last, bool& Handled) {
    error = msg + ":" + last;
    Handled = true;
  };
  for (const std::string& input : inputs) c.InputFiles().Add(input);
  c.OutputFiles().Add(output);
  c.Convert();
  // The converter is idle again once its state returns to csNone. The outcome then tells a
  // finished conversion from a failed one.
  if (!TestHost().ProcessUntil([&c] { return c.State() == csNone; }, 120000))
    return "the conversion did not end";
  if (c.Outcome() != coFinished) return "the conversion failed: " + error;
  return "";
}
