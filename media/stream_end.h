// Where a file's time line ends. FFmpeg gives a transport or program stream
// the length of the streams its prober reached: pictures that begin later
// (after the sound has ended, say) are not counted in. Their end is read
// from the file's tail, so that the preview's slider spans them and a start
// among them is no start past the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media/av_headers.h"

// A reader that lists streams as their packets come (an MPEG program
// stream) finds only those that begin within FFmpeg's probing: a file where
// it found no picture stream may hold pictures that begin well after the
// sound, when it can be read again.
bool MayHoldLatePictures(const AVFormatContext* ic);
// Opens such a file once more, with ten times FFmpeg's probing (50 s,
// 50 MB), and probes it: the preview and the conversion open it alike.
// opts are avformat_open_input's (copied, not consumed); infoOptions, if
// given, makes avformat_find_stream_info's options for each stream, which
// are freed here. The new context where it lists a picture stream, else
// null.
AVFormatContext* OpenForLatePictures(const std::string& file, const AVInputFormat* fmt, const AVDictionary* opts,
                                     const AVIOInterruptCB& interrupt,
                                     const std::function<AVDictionary**(AVFormatContext*)>& infoOptions);

// The end of the file's time line in microseconds: FFmpeg's start plus its
// length, or later where picture streams the prober saw no packet of end
// later; where FFmpeg tells no length, where the packets of the file's tail
// end. Asked right after avformat_find_stream_info, before other reads;
// AV_NOPTS_VALUE when the length is unknown. `file` opens a reader of its
// own on the file's tail; an empty name keeps FFmpeg's length.
int64_t FileEnd(const AVFormatContext* ic, const std::string& file);

// Where the packets of the stream of that id (a transport stream's PID, a
// program stream's start code), or of every picture and sound stream, end,
// in microseconds, read by a reader of its own from the last megabyte of the
// file, then further back up to 16 MB while no such packet is there;
// AV_NOPTS_VALUE when none comes. A time far from those of the packets of
// its stream read around it (one damaged) is not counted.
constexpr int kEveryStream = -1;
int64_t StreamEndFromTail(const std::string& file, int id);
