// Decoders feeding the filter graphs: decoded audio and video frames are
// pushed into every buffer source of their input stream (rebuilding the
// graphs when the frame format changes); decoded subtitles go straight to
// the subtitle encoders.
//
// To be filled in: decode_audio, decode_video, transcode_subtitles,
// send_filter_eof and guess_input_channel_layout (with send/receive decoding:
// one packet may give several frames; drain with an empty packet). The loop
// around them is process_input_packet (ffmpeg_packet.cpp), which may be
// adapted to the send/receive model. Until then decoding fails with
// "not built yet"; stream copies never decode.
#include "engine/transcoder.h"
#include "media/errors.h"

int TAVTranscoder::decode_audio(PInputStream, AVPacket*, int&) { throw EAVError("not built yet"); }

int TAVTranscoder::decode_video(PInputStream, AVPacket*, int&) { throw EAVError("not built yet"); }

int TAVTranscoder::transcode_subtitles(PInputStream, AVPacket*, int&) { throw EAVError("not built yet"); }

int TAVTranscoder::send_filter_eof(PInputStream) { throw EAVError("not built yet"); }

// Called for every audio input stream when it is added; a stream copy needs
// no layout, so for now every stream counts as having one.
int TAVTranscoder::guess_input_channel_layout(PInputStream) { return 1; }
