/*
 * Maps positive 32-bit handles to object pointers in one table under a single mutex, so handles
 * can be registered, removed and looked up from any thread.
 */
#include "media/handles.h"

#include <mutex>
#include <unordered_map>

namespace {
std::mutex gLock;
std::unordered_map<int32_t, void*> gObjects;
int32_t gNext = 1;
}  // namespace

int32_t RegisterObjectHandle(void* obj) {
  std::lock_guard<std::mutex> lock(gLock);
  while (gObjects.count(gNext)) gNext = gNext == INT32_MAX ? 1 : gNext + 1;
  int32_t h = gNext;
  gNext = gNext == INT32_MAX ? 1 : gNext + 1;
  gObjects[h] = obj;
  return h;
}

void UnregisterObjectHandle(int32_t handle) {
  std::lock_guard<std::mutex> lock(gLock);
  gObjects.erase(handle);
}

void* LookupObjectHandle(int32_t handle) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gObjects.find(handle);
  return it == gObjects.end() ? nullptr : it->second;
}
