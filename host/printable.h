// Text from outside (file names, bytes of a file) made safe to show on a
// terminal: valid UTF-8 passes, and every control character (C0, DEL, C1)
// and every byte that is not part of valid UTF-8 is shown as \xNN, so that
// nothing reaches the terminal as an escape sequence.
#pragma once

#include <string>

namespace host {

std::string printable(const std::string& text);

}  // namespace host
