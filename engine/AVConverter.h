// The converter component: owns the conversion's options and runs the
// conversion on a worker thread.
#pragma once

#include <memory>

#include "engine/AVConvertOptions.h"

class TAVConverter {
 public:
  TAVConverter();
  virtual ~TAVConverter();
  TAVConverter(const TAVConverter&) = delete;
  TAVConverter& operator=(const TAVConverter&) = delete;

  TAVConvertOptions& ConvertOptions() { return *FConvertOptions; }
  const TAVConvertOptions& ConvertOptions() const { return *FConvertOptions; }
  void SetConvertOptions(const TAVConvertOptions& v) { FConvertOptions->Assign(&v); }

 private:
  std::unique_ptr<TAVConvertOptions> FConvertOptions;
};
