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

}  // namespace ferrylink
