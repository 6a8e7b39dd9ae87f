// The built-in presets: 182 custom audio and video presets in 18 categories,
// kept as a table (builtin_presets.tsv) compiled into the program.
#pragma once

#include <string>

class TAVConverter;
class TAVProfileList;

// Appends the presets of a table text (the format of builtin_presets.tsv) to
// the list, in row order, and adds each new category name to its Categories
// in order of first use. A malformed row raises EAVError naming its line.
void LoadProfileTable(TAVProfileList& List, const std::string& Table);
// Appends the built-in presets to the list.
void LoadBuiltinPresets(TAVProfileList& List);
// Applies built-in preset Index (0 to 181) to the converter, as the window
// does before a conversion; raises "List index out of bounds (%d)" otherwise.
bool ApplyBuiltinPreset(TAVConverter& AVConverter, int Index);
