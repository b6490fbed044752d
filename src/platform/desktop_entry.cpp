/*
 * Builds the text of two desktop entries, one for start at login and one for the URL schemes, and
 * leaves storing them to the caller. The executable's path passes through two layers of escaping,
 * first as an Exec argument and then as a string value; the reader of the file undoes them in
 * reverse, so the order matters.
 */
#include "platform/desktop_entry.h"

namespace zephyn {
namespace {

constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

// `rest` skips execArgument, so "%u" remains a field code; it must already be valid Exec text.
std::string execLine(const std::string& executable, std::string_view rest) {
  return "Exec=" + entryStringValue(execArgument(executable) + " " + std::string(rest)) + "\n";
}

}  // namespace

std::string execArgument(std::string_view arg) {
  // An empty argument is quoted too, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(kReservedInExec) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Doubled with or without quotes: "/opt/50% off/z" becomes "/opt/50%% off/z" inside quotes
    // because of its space.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string entryStringValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostartEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zephyn\n"
         "Comment=Zephyn download engine\n" +
         execLine(executable, "--headless") +
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string schemeHandlerEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zephyn\n"
         "Comment=Hands zephyn:// and korvanix:// addresses to the Zephyn engine\n" +
         execLine(executable, "%u") +
         "MimeType=x-scheme-handler/zephyn;x-scheme-handler/korvanix;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

}  // namespace zephyn
