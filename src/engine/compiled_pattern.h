#pragma once
// Regular expressions built once when the program starts. They match bytes (Latin-1 mode), so
// text in any character set, valid UTF-8 or not, is scanned as it is.
#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace zephyn {

// Stops the program when `pattern` does not compile: that is a fault of the build, not of
// any input.
std::unique_ptr<const RE2> mustCompile(std::string_view pattern);

}  // namespace zephyn
