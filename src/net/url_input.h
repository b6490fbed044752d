#pragma once
// Addresses as people paste them, made into what a browser would send.
#include <string>
#include <string_view>

#include "base/error.h"

namespace zephyn {

// White space and control characters around the text and line breaks and tabs inside it are
// dropped. In the path, query and fragment, every byte that may not stand in an address as
// written (controls, space, quotes, angle brackets, and in the path and fragment also "`", "{"
// and "}", non-ASCII as its UTF-8 bytes) is percent-encoded, and so is a "%" that begins no
// escape; valid escapes stay as they are. A "\" before the query is a "/", as browsers read it.
// The scheme and the host are left as written.
std::string normalizeAddress(std::string_view text);

// The normalised address when it is an absolute http or https address with a host.
Result<std::string> downloadAddress(std::string_view text);

}  // namespace zephyn
