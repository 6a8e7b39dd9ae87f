// The URL scheme "buffer:": wraps another URL ("buffer:file:/tmp/a.mp4",
// "buffer:/tmp/a.mp4", also one of the system's own schemes) for reading and
// fills every block FFmpeg asks for completely, repeating short reads of the
// inner URL until the block is full, the inner URL ends or it fails.
#pragma once

#include "media/registry.h"

extern const TAVUrlScheme buffer_protocol;
