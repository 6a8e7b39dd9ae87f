/*
 * Turns each picture of a file into a 32x24 grey thumbnail with the ffmpeg command, then names
 * each converted picture by the nearest source thumbnail, so pictures encoded with other settings
 * still match. Thumbnails feeds SourcePictures, whose indexes PictureText joins.
 */
#include "tests/engine/picture_identity.h"

#include <cstdint>
#include <cstdlib>

#include "tests/support/fixtures.h"

std::vector<std::string> Thumbnails(const std::string& file) {
  constexpr size_t kSize = 32 * 24;
  const std::string raw = CommandOutput("ffmpeg -nostdin -loglevel error -i " + ShellQuote(file) +
                                        " -map 0:v:0 -fps_mode passthrough -vf scale=32:24:flags=area,format=gray "
                                        "-f rawvideo -");
  std::vector<std::string> out;
  // A trailing piece shorter than one thumbnail is dropped, and empty output gives no thumbnails.
  for (size_t at = 0; at + kSize <= raw.size(); at += kSize) out.push_back(raw.substr(at, kSize));
  return out;
}

std::vector<int> SourcePictures(const std::vector<std::string>& source, const std::string& file) {
  std::vector<int> found;
  for (const std::string& t : Thumbnails(file)) {
    long best = -1;
    int at = -1;
    for (size_t i = 0; i < source.size(); ++i) {
      long d = 0;
      for (size_t b = 0; b < t.size(); ++b)
        d += std::abs(static_cast<int>(static_cast<uint8_t>(t[b])) - static_cast<uint8_t>(source[i][b]));
      // Distance is the sum of absolute grey differences; on a tie the earlier source picture
      // wins, and an empty source leaves -1.
      if (best < 0 || d < best) {
        best = d;
        at = static_cast<int>(i);
      }
    }
    found.push_back(at);
  }
  return found;
}

std::string PictureText(const std::vector<int>& pictures) {
  std::string s;
  for (int i : pictures) {
    if (!s.empty()) s += ' ';
    s += std::to_string(i);
  }
  return s;
}
