/*
 * Routes FFmpeg's log messages to an IAVLogger registered for the calling thread. The loggers sit
 * in a map keyed by thread id under one mutex. LogCallback finds the current thread's logger,
 * drops messages above its level, formats the text and passes it on. TQuietLog silences one thread
 * through a thread-local flag.
 */
#include "media/avlog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "media/av_headers.h"
#include "media/errors.h"

namespace {
thread_local bool tQuiet = false;
std::mutex gLoggersLock;
std::unordered_map<std::thread::id, IAVLogger*>& Loggers() {
  // The map is never destroyed, so it is still valid for a callback that arrives while the program
  // exits.
  static auto* map = new std::unordered_map<std::thread::id, IAVLogger*>();
  return *map;
}
}  // namespace

int GetLogLevel(int level) {
  static const int kLevels[] = {AV_LOG_PANIC, AV_LOG_FATAL, AV_LOG_ERROR, AV_LOG_WARNING,
                                AV_LOG_INFO,  AV_LOG_VERBOSE, AV_LOG_DEBUG};
  // For example, 3 gives AV_LOG_WARNING, and any out-of-range ordinal gives debug.
  if (level < 0 || level > 6) return AV_LOG_DEBUG;
  return kLevels[level];
}

namespace AVLoggers {
void Add(std::thread::id thread, IAVLogger* logger) {
  std::lock_guard<std::mutex> lock(gLoggersLock);
  // emplace leaves an existing entry in place, so registering a thread twice raises instead of
  // replacing its logger.
  if (!Loggers().emplace(thread, logger).second) throw EAVError("Duplicates not allowed");
}

void Remove(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(gLoggersLock);
  Loggers().erase(thread);
}

IAVLogger* Find(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(gLoggersLock);
  auto it = Loggers().find(thread);
  return it == Loggers().end() ? nullptr : it->second;
}
}  // namespace AVLoggers

// The earlier flag is saved, so nested TQuietLogs restore the outer state rather than clearing it.
TQuietLog::TQuietLog() : was_(tQuiet) { tQuiet = true; }
TQuietLog::~TQuietLog() { tQuiet = was_; }

extern "C" void LogCallback(void*, int level, const char* fmt, va_list vl) {
  try {
    if (tQuiet) return;
    IAVLogger* logger = AVLoggers::Find(std::this_thread::get_id());
    if (!logger) return;
    // Higher FFmpeg levels are more verbose, so this keeps messages at or below the logger's
    // level.
    if (level > logger->GetLogLevel()) return;
    char buf[AV_LOG_LINE_MAX + 1];
    std::memset(buf, 0, sizeof buf);
    va_list copy;
    // vsnprintf consumes the list, so a copy is formatted and the caller's vl is left unused.
    va_copy(copy, vl);
    // Longer messages are cut to AV_LOG_LINE_MAX bytes.
    std::vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    logger->DoLog(level, std::string(buf));
  } catch (...) {
    // Nothing may cross back into FFmpeg; the message is lost.
  }
}
