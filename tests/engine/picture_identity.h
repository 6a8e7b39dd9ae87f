// Which picture of a source each picture of a converted file is, told apart
// by small grey thumbnails: a conversion and the ffmpeg command encode with
// other settings, so their pictures are compared by what they show.
#pragma once

#include <string>
#include <vector>

// Each picture of a file's first picture stream as a 32x24 grey thumbnail,
// in the order shown.
std::vector<std::string> Thumbnails(const std::string& file);

// Which picture of the source each picture of a file is: the index of the
// source's closest thumbnail.
std::vector<int> SourcePictures(const std::vector<std::string>& source, const std::string& file);

// The indexes as one line, for a failure message.
std::string PictureText(const std::vector<int>& pictures);
