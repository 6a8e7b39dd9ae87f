#include "engine/AVConverter.h"

#include "media/avlib.h"

TAVConverter::TAVConverter() : FConvertOptions(std::make_unique<TAVConvertOptions>()) { LoadLibs(); }

TAVConverter::~TAVConverter() = default;
