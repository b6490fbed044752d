#pragma once
// The browser connector, carried inside the executable, written out to disk so that users can
// load the folder into a browser: the Chromium form in the folder, the Gecko form in "firefox".
#include <string>

#include "base/error.h"

namespace zephyn {

inline constexpr const char* kExtensionFolderName = "browser-extension";

// Writes the connector files into `folder` and its "firefox" subfolder. Empty does nothing.
Status EnsureBrowserExtensionFiles(const std::string& folder);
// Writes every candidate folder and returns the chosen one (possibly empty).
std::string ResolveAndRepairExtensionDirs(const std::string& configFolder);

}  // namespace zephyn
