#pragma once
// The browser connector, carried inside the executable, written out to disk so that users can
// load the folder into a browser: the Chromium form in the folder, the Gecko form in "firefox".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zephyn {

inline constexpr const char* kExtensionFolderName = "browser-extension";
inline constexpr const char* kGeckoFolderName = "firefox";
// Beside the connector's files: the port of the engine that wrote them, {"port": N}. The
// connector asks the usual port first and this one after it.
inline constexpr const char* kEngineAddressFileName = "engine.json";

// The "manifest.json" of the "firefox" subfolder; the carried one is the Chromium form.
std::string_view geckoManifest();

// Writes the connector files into `folder` and its "firefox" subfolder. Empty does nothing.
// Only a folder that cannot be created fails; single files that cannot be written are skipped.
Status EnsureBrowserExtensionFiles(const std::string& folder);

// What the choice of connector folders depends on. The app gathers these from the running
// process; tests pass their own.
struct ExtensionDirInputs {
  std::optional<std::string> programPath;  // the running executable, absolute or relative
  std::string workingFolder;               // absolute
  std::string localAppData;                // the "LOCALAPPDATA" variable, may be empty
  std::string configFolder;                // may be empty
  int enginePort = 0;                      // the bound port; 0 writes no address file
};

// The address file's content for `port`.
std::string engineAddressFile(int port);
// Writes the address file into `folder` and its "firefox" subfolder; failures are skipped.
void writeEngineAddress(const std::string& folder, int port);

// Candidate connector folders in order of preference, cleaned and without repeats.
std::vector<std::string> extensionDirCandidates(const ExtensionDirInputs& inputs);
// Writes every candidate; the first one written is the result, else the configuration folder's
// connector folder (written once more), else "".
std::string resolveAndRepairExtensionDirs(const ExtensionDirInputs& inputs);

}  // namespace zephyn
