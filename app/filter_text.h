// Texts the window builds for a conversion: the audio and video filter
// descriptions of the effect pages and the output file name.
//
// Everything the user typed is quoted for FFmpeg's filter-graph parser on both
// of its levels (the option value and the graph description), so that a
// caption or path holding ':' ',' ';' '[' ']' '\' or quotes stays literal
// text and cannot add filters or options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One option value quoted for an option list and then for the graph text.
std::string FilterArg(const std::string& value);
// A caption as drawtext's text: backslashes and '%' escaped so that nothing
// is expanded; CR LF and CR become a line feed (a new line in the picture).
std::string DrawTextLiteral(const std::string& text);

std::string VolumeItem(const std::string& volume);
// The echo effect with its four numbers in order: gain in, gain out, delay, decay.
std::string EchoItem(const std::string& gainIn, const std::string& gainOut, const std::string& delay,
                     const std::string& decay);
// The picture laid over the input at x, y; the file is read as the one
// picture it holds, whatever its name. Without the output label the
// overlay's output stays open, so that a following item can go on from it.
std::string WatermarkItem(const std::string& imagePath, const std::string& x, const std::string& y,
                          bool labelOutput = true);
// Color is 0xRRGGBB.
std::string CaptionItem(const std::string& fontFile, const std::string& text, int32_t x, int32_t y,
                        int32_t fontSize, uint32_t color);
// Items joined by ","; no items give an empty text.
std::string JoinFilterItems(const std::vector<std::string>& items);

// The file name part of Path without its extension (the text from the last
// "." of the name); "a.mp4.mp4" gives "a.mp4".
std::string ExtractFileNameWithoutExt(const std::string& Path);
// Source's folder + base name + "_" + the first number from 1 to 32767 whose
// file does not exist + Extension; 32768 when all are taken.
std::string OutputFileName(const std::string& Source, const std::string& Extension);
// A DejaVu font file that exists on this machine, or an empty text.
std::string DefaultFontFile();
