// The outcome word the benchmark programs print in their JSON line.
#pragma once

#include "engine/AVConverter.h"

inline const char* OutcomeName(TAVConvertOutcome o) {
  switch (o) {
    case coFinished: return "finished";
    case coStopped: return "stopped";
    default: return "failed";
  }
}
