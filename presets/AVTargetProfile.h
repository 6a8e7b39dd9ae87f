// Presets for fixed disc and tape formats, chosen by television standard, and
// the image-sequence preset. They save and load only the base keys.
#pragma once

#include <array>
#include <cstdint>

#include "presets/AVCustomProfile.h"

enum class TAVTarget : int32_t { pal, ntsc, film };
enum class TAVImageType : int32_t { bitmap, jpeg, png, gif, tiff };

// Frame rate of each standard.
extern const std::array<TAVRate, 3> AVTargetFrameRates;

class TAVTargetProfile : public TAVProfile {
 public:
  const char* ClassName() const override { return "TAVTargetProfile"; }
  TAVTarget Target() const { return FTarget; }
  void SetTarget(TAVTarget v) { FTarget = v; }

 protected:
  TAVTargetProfile(const char* description, const char* extension);
  // The frame rate of Target; a standard outside the table is refused with
  // "Assertion failure" (nothing else is written by this step).
  void ApplyTargetFrameRate(TAVConverter& AVConverter) const;

 private:
  TAVTarget FTarget = TAVTarget::pal;
};

class TAVVcdProfile : public TAVTargetProfile {
 public:
  TAVVcdProfile();
  const char* ClassName() const override { return "TAVVcdProfile"; }
  bool ApplyProfile(TAVConverter& AVConverter) override;
};

class TAVSVcdProfile : public TAVTargetProfile {
 public:
  TAVSVcdProfile();
  const char* ClassName() const override { return "TAVSVcdProfile"; }
  bool ApplyProfile(TAVConverter& AVConverter) override;
};

class TAVDvdProfile : public TAVTargetProfile {
 public:
  TAVDvdProfile();
  const char* ClassName() const override { return "TAVDvdProfile"; }
  bool ApplyProfile(TAVConverter& AVConverter) override;
};

class TAVDvProfile : public TAVTargetProfile {
 public:
  TAVDvProfile();
  const char* ClassName() const override { return "TAVDvProfile"; }
  bool ApplyProfile(TAVConverter& AVConverter) override;
};

class TAVDv50Profile : public TAVTargetProfile {
 public:
  TAVDv50Profile();
  const char* ClassName() const override { return "TAVDv50Profile"; }
  bool ApplyProfile(TAVConverter& AVConverter) override;
};

class TAVImageProfile : public TAVProfile {
 public:
  TAVImageProfile();
  const char* ClassName() const override { return "TAVImageProfile"; }
  TAVImageType ImageType() const { return FImageType; }
  void SetImageType(TAVImageType v) { FImageType = v; }
  // One encoder thread; the image type is not applied.
  bool ApplyProfile(TAVConverter& AVConverter) override;

 private:
  TAVImageType FImageType = TAVImageType::bitmap;
};
