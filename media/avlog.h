// The log bridge: FFmpeg's log callback routes each message to the receiver
// registered for the logging thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class IAVLogger {
 public:
  virtual ~IAVLogger() = default;
  virtual void DoLog(int level, const std::string& text) = 0;
  virtual int GetLogLevel() = 0;
};

enum TAVLogLevel { llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// The FFmpeg level of a TAVLogLevel; any other ordinal gives 48 (debug).
int GetLogLevel(int level);

using TAVLogEvent = std::function<void(void* Sender, int level, const std::string& Log)>;

// The logger registry, keyed by the calling thread. A thread adds and removes
// only its own entry. Adding a thread that is present raises.
namespace AVLoggers {
void Add(std::thread::id thread, IAVLogger* logger);
void Remove(std::thread::id thread);
IAVLogger* Find(std::thread::id thread);
}  // namespace AVLoggers

// While one lives, FFmpeg's messages on the thread that made it reach no
// receiver: what a reader of the system's own meets (the file's tail read
// for where it ends, from inside a packet) is not what the user asked for.
class TQuietLog {
 public:
  TQuietLog();
  ~TQuietLog();
  TQuietLog(const TQuietLog&) = delete;
  TQuietLog& operator=(const TQuietLog&) = delete;

 private:
  bool was_;
};

// Longest text handed to a receiver, in bytes.
constexpr int AV_LOG_LINE_MAX = 2047;

// The callback registered with av_log_set_callback. Never lets an exception out.
extern "C" void LogCallback(void* avcl, int level, const char* fmt, va_list vl);
