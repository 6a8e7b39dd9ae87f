// The system's own error: an exception carrying a fixed English message.
#pragma once

#include <stdexcept>
#include <string>

class EAVError : public std::runtime_error {
 public:
  explicit EAVError(const std::string& message) : std::runtime_error(message) {}
};

// printf-like formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// FFmpeg's text for an error code (av_strerror through the entry table).
std::string AVErrorText(int errnum);
