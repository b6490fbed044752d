#pragma once
// HTTP status codes in words.
#include <string_view>

namespace zephyn {

// The standard reason phrase of a status code ("Partial Content" for 206); empty when unknown.
std::string_view httpReasonPhrase(int status);

}  // namespace zephyn
