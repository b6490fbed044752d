#pragma once
// What the user is told when an address cannot be probed: one sentence of the message catalogue
// per kind of failure instead of the client's or the library's own text.
#include <string>

#include "base/error.h"

namespace zephyn {

// The sentence for a failed ProbeURL.
std::string readableProbeFailure(const Error& error);

}  // namespace zephyn
