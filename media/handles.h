// In-process objects named inside a file name or URL. An address does not fit
// the 32-bit number such names carry, and a number written by a caller must
// never be dereferenced unchecked: objects are registered and named by a
// handle, and an unknown handle is an error, not a wild pointer.
#pragma once

#include <cstdint>

// Registers obj and returns its handle (a positive 32-bit number).
int32_t RegisterObjectHandle(void* obj);
// Forgets a handle; unknown handles are ignored.
void UnregisterObjectHandle(int32_t handle);
// The object of a handle, or nullptr when the handle is unknown.
void* LookupObjectHandle(int32_t handle);
