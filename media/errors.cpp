/*
 * Formats printf-style text into std::string, and turns FFmpeg error codes into text through the
 * bound av_strerror, with a numeric fallback.
 */
#include "media/errors.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "media/avlib.h"

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, so it runs on a copy; each va_list is consumed once. A length of
  // zero or an error gives an empty string.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, args);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string AVErrorText(int errnum) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  // The fallback text is used when av_strerror is not bound yet or fails on the code.
  if (!av::av_strerror || av::av_strerror(errnum, buf, sizeof buf) < 0)
    std::snprintf(buf, sizeof buf, "Error number %d occurred", errnum);
  return buf;
}
