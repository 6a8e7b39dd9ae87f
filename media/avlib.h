// Run-time binding of the seven FFmpeg libraries.
//
// The libraries are opened with dlopen by their sonames and every function the
// system calls is looked up into the table below. Call FFmpeg only as
// av::name(...): the build does not link FFmpeg, so a direct call would not link.
#pragma once

#include "media/av_headers.h"

#include <functional>
#include <string>

namespace av {
#define AV_ENTRY(lib, name) extern decltype(&::name) name;
#include "media/av_entries.inc"
#undef AV_ENTRY
}  // namespace av

// Opens and binds every library not yet loaded, then runs the one-time
// registration. Raises EAVError on the first failure.
void LoadLibs();
// Closes every open library and empties its entries. Never raises. Before it
// closes anything it runs the unload guards (see AddUnloadGuard) and waits,
// serving the host's events, until no conversion holds the libraries.
void UnloadLibs();
bool LibsRegistered();

// Library file names in load order, and the entries bound from one of them.
constexpr int AV_LIB_COUNT = 7;
const char* LibFileName(int lib);
// Number of entries in the table, and whether every one of them is bound.
int EntryCount();
int BoundEntryCount();

// Opens one library: the executable's directory first, then the loader's own
// search path. The working directory is never searched. Raises on failure.
void* MySafeLoadLibrary(const std::string& fileName);
// Resolves one name in an open library, or shows and raises "Load %s failed!".
void* SafeGetProcAddress(void* handle, const std::string& name);

// The directory searched before the loader's path; defaults to the running
// executable's directory. Tests point it elsewhere; an empty text restores it.
void SetLibraryDirectory(const std::string& dir);
// Replaces one library file name (tests only); an empty text restores it.
void SetLibraryFileName(int lib, const std::string& name);
std::string LibraryDirectory();

// Holding the libraries: while any hold exists UnloadLibs waits. A running
// conversion holds them; the guards let the owner stop what holds them.
class AVLibsHold {
 public:
  AVLibsHold();
  ~AVLibsHold();
  AVLibsHold(const AVLibsHold&) = delete;
  AVLibsHold& operator=(const AVLibsHold&) = delete;
};
int AVLibsHoldCount();
// Registers a procedure UnloadLibs runs (on the main thread) before waiting for
// the holds to end; it should ask whatever holds the libraries to stop.
int AddUnloadGuard(std::function<void()> guard);
void RemoveUnloadGuard(int id);
