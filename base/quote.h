// Quoting text the way Go's %q does, so messages show exactly what was typed.
#pragma once

#include <string>
#include <string_view>

namespace ferrylink {

// `s` in double quotes with Go's escapes: \", \\, \n and the like for
// ASCII, \x.. for a byte that starts no valid UTF-8 sequence, \u.... for
// the non-printing Latin-1 code points; other valid UTF-8 is kept as it is.
// Go also escapes rarer non-printing code points (format and private-use
// characters); this escapes only the Latin-1 ones.
std::string quote(std::string_view s);

// Whether `s` holds a control character: a byte below 0x20, DEL, or a C1
// control (a byte 0x80-0x9f outside valid UTF-8, U+0080-U+009F inside it;
// 0x9b and U+009B are CSI to many terminals).
bool hasControl(std::string_view s);

// Text from elsewhere (a proxy's error) for a log line or a report: quote(s)
// when `s` holds a control character, so that it stays one line and cannot
// steer the terminal or a program reading the lines; otherwise `s` exactly
// as it is, bytes that are not UTF-8 included.
std::string quoteControls(std::string_view s);

}  // namespace ferrylink
