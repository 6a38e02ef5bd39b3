// Notes in file names: "report.pdf" with the note "this computer" becomes
// "report (this computer).pdf". Used for the retry of an upload whose name is taken, for
// conflict copies and for items that would otherwise share a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cloud {

// The name with " (note)" inserted before its extension. Only the last "." counts, and only
// when it is not the first character and the text after it is neither empty nor holds a space;
// otherwise the note goes at the end.
std::string note_name(std::string_view name, std::string_view note);

// Where note_name puts the note: the index of that last "." when it counts, else the name's
// length. note_name(name, note) is the name's text before this index, " (", the note, ")" and
// the rest.
size_t note_position(std::string_view name);

}  // namespace cloud
