#pragma once
// Desktop-entry files (the freedesktop.org format) for start at login and the URL schemes.
#include <string>
#include <string_view>

namespace zephyn {

// One Exec argument: quoted when it holds a reserved character, with '"', '`', '$' and '\'
// escaped inside the quotes and '%' doubled so it is not read as a field code.
std::string execArgument(std::string_view arg);
// A string value with '\', newline, tab and carriage return escaped (applied after the Exec
// quoting, so a literal backslash in a quoted argument ends up as four).
std::string entryStringValue(std::string_view value);

// Starts the engine at login with the single argument "--headless".
std::string autostartEntry(const std::string& executable);
// Hands "zephyn://" and "korvanix://" addresses to the engine as its first argument.
std::string schemeHandlerEntry(const std::string& executable);

}  // namespace zephyn
