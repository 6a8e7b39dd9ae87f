/*
 * Binds the transcoder to its converter and reaches the converter's options through it.
 */
#include "engine/transcoder.h"

#include "engine/AVConverter.h"

TAVTranscoder::TAVTranscoder(TAVConverter& owner) : conv(owner) {}

TAVTranscoder::~TAVTranscoder() = default;

TAVConvertOptions& TAVTranscoder::options() { return conv.ConvertOptions(); }
