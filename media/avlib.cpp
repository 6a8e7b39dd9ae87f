#include "media/avlib.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "media/avlog.h"
#include "media/errors.h"
#include "media/host.h"
#include "media/registry.h"

namespace av {
#define AV_ENTRY(lib, name) decltype(&::name) name = nullptr;
#include "media/av_entries.inc"
#undef AV_ENTRY
}  // namespace av

namespace {

enum LibId { avutil, swresample, swscale, avcodec, avformat, avfilter, avdevice };

const char* const kDefaultNames[AV_LIB_COUNT] = {
    "libavutil.so.57",  "libswresample.so.4", "libswscale.so.6",  "libavcodec.so.59",
    "libavformat.so.59", "libavfilter.so.8",  "libavdevice.so.59"};

struct Entry {
  int lib;
  const char* name;
  void** slot;
};

const Entry kEntries[] = {
#define AV_ENTRY(lib, name) {lib, #name, reinterpret_cast<void**>(&av::name)},
#include "media/av_entries.inc"
#undef AV_ENTRY
};

std::string gFileNames[AV_LIB_COUNT] = {kDefaultNames[0], kDefaultNames[1], kDefaultNames[2],
                                        kDefaultNames[3], kDefaultNames[4], kDefaultNames[5],
                                        kDefaultNames[6]};
void* gHandles[AV_LIB_COUNT] = {};
bool gRegistered = false;
std::string gLibraryDir;  // empty: the executable's directory

std::atomic<int> gHolds{0};
std::mutex gGuardLock;
std::map<int, std::function<void()>> gGuards;
int gNextGuard = 1;

std::string ExecutableDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void ClearEntries(int lib) {
  for (const Entry& e : kEntries)
    if (e.lib == lib) *e.slot = nullptr;
}

void CloseLibrary(int lib) {
  if (!gHandles[lib]) return;
  dlclose(gHandles[lib]);
  gHandles[lib] = nullptr;
  ClearEntries(lib);
}

void BindLibrary(int lib) {
  gHandles[lib] = MySafeLoadLibrary(gFileNames[lib]);
  try {
    for (const Entry& e : kEntries)
      if (e.lib == lib) *e.slot = SafeGetProcAddress(gHandles[lib], e.name);
  } catch (...) {
    // A half-bound library must not stay usable: forget it, so that the next
    // LoadLibs fails the same way instead of calling through null entries.
    CloseLibrary(lib);
    throw;
  }
}

void RegisterOnce() {
  av::av_log_set_flags(AV_LOG_SKIP_REPEATED);
  av::avformat_network_init();
  av::avdevice_register_all();
  RegisterOwnFormats();
  av::av_log_set_callback(LogCallback);
  gRegistered = true;
}

void RunUnloadGuards() {
  std::map<int, std::function<void()>> guards;
  {
    std::lock_guard<std::mutex> lock(gGuardLock);
    guards = gGuards;
  }
  for (auto& [id, guard] : guards) {
    try {
      guard();
    } catch (...) {
    }
  }
}

// x87 exception masking, done at start-up on other targets, has nothing to do
// here: on x86-64 floating point runs on SSE, whose exceptions stay masked.

}  // namespace

const char* LibFileName(int lib) { return gFileNames[lib].c_str(); }

int EntryCount() { return static_cast<int>(sizeof kEntries / sizeof kEntries[0]); }

int BoundEntryCount() {
  int n = 0;
  for (const Entry& e : kEntries)
    if (*e.slot) ++n;
  return n;
}

void SetLibraryDirectory(const std::string& dir) {
  gLibraryDir = dir;
  if (!gLibraryDir.empty() && gLibraryDir.back() != '/') gLibraryDir += '/';
}

std::string LibraryDirectory() {
  return gLibraryDir.empty() ? ExecutableDirectory() : gLibraryDir;
}

void SetLibraryFileName(int lib, const std::string& name) {
  gFileNames[lib] = name.empty() ? kDefaultNames[lib] : name;
}

// Libraries are opened with RTLD_NODELETE: closing one forgets its handle and
// entries, but its code stays mapped, so a thread or exit handler that a
// library (or one it pulled in) left behind never runs into unmapped code.
void* MySafeLoadLibrary(const std::string& fileName) {
  // The working directory is not searched: a library planted beside a media
  // file would run with the user's rights.
  void* handle = nullptr;
  std::string besideExe = LibraryDirectory() + fileName;
  if (FileExists(besideExe)) handle = dlopen(besideExe.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) handle = dlopen(fileName.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* err = dlerror();
    std::string msg = Format("Can not load %s error:%s", fileName.c_str(), err ? err : "");
    Host().ShowMessage(msg);
    throw EAVError(msg);
  }
  return handle;
}

void* SafeGetProcAddress(void* handle, const std::string& name) {
  dlerror();
  void* p = dlsym(handle, name.c_str());
  if (dlerror() == nullptr && p != nullptr) return p;
  // As for a library that is missing: without the box a program that cannot
  // start would end without a word.
  std::string msg = Format("Load %s failed!", name.c_str());
  Host().ShowMessage(msg);
  throw EAVError(msg);
}

void LoadLibs() {
  for (int lib = 0; lib < AV_LIB_COUNT; ++lib)
    if (!gHandles[lib]) BindLibrary(lib);
  if (!gRegistered) RegisterOnce();
}

void UnloadLibs() {
  bool any = false;
  for (void* h : gHandles) any = any || h;
  if (!any) {
    gRegistered = false;
    return;
  }
  // A conversion still running would call through emptied entries: ask the
  // holders to stop and wait for them, keeping the host's events served since
  // a worker may be waiting for the main thread.
  RunUnloadGuards();
  while (gHolds.load() > 0) {
    Host().ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  static const int kUnloadOrder[] = {avcodec, avdevice, avformat, swscale, avfilter, swresample, avutil};
  for (int lib : kUnloadOrder) {
    if (!gHandles[lib]) continue;
    if (lib == avformat && av::avformat_network_deinit) av::avformat_network_deinit();
    CloseLibrary(lib);
  }
  gRegistered = false;
}

bool LibsRegistered() { return gRegistered; }

AVLibsHold::AVLibsHold() { ++gHolds; }
AVLibsHold::~AVLibsHold() { --gHolds; }
int AVLibsHoldCount() { return gHolds.load(); }

int AddUnloadGuard(std::function<void()> guard) {
  std::lock_guard<std::mutex> lock(gGuardLock);
  int id = gNextGuard++;
  gGuards[id] = std::move(guard);
  return id;
}

void RemoveUnloadGuard(int id) {
  std::lock_guard<std::mutex> lock(gGuardLock);
  gGuards.erase(id);
}
