// The input "qtaudiocap": an audio input device (ALSA) as interleaved PCM. The
// file name is the device index. The open waits for the device's first buffer
// and takes the PCM format from its description; every read returns the next
// buffer in the order the device delivered them, interleaving planar buffers
// sample by sample. Up to two seconds of buffers wait for a late reader; past
// that the oldest are dropped and the count is logged.
#pragma once

#include "inputs/capture_devices.h"
#include "media/av_headers.h"

// FFmpeg's PCM codec for a sample layout, AV_CODEC_ID_NONE when there is none.
AVCodecID PCMCodecOfDescription(const TAudioStreamBasicDescription& desc);

// The samples of a buffer as one interleaved block: interleaved buffers as they
// are, planar ones sample (bytes_per_sample bytes) by sample across the planes;
// longer planes go on alone once shorter ones are used up.
void InterleaveSamples(const TAudioSampleBuffer& buf, bool interleaved, unsigned bytes_per_sample, uint8_t* out);
size_t SampleBytes(const TAudioSampleBuffer& buf);

extern const AVInputFormat qtaudiocap_demuxer;
