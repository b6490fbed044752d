#include "engine/extension_files.h"

#include <algorithm>

#include "base/embedded.h"
#include "base/files.h"
#include "base/json.h"

namespace zephyn {
namespace {

constexpr std::string_view kManifestName = "manifest.json";

// The Gecko form differs from the carried Chromium manifest in its description, its add-on
// identity and its background scripts (Gecko runs no service worker for extensions).
constexpr std::string_view kGeckoManifest = R"json(
{
  "manifest_version": 3,
  "name": "Zephyn Browser Connector",
  "version": "2.2.0",
  "description": "Firefox, Zen, Waterfox 등 Gecko 기반 브라우저에서 다운로드 링크 클릭 시 Zephyn 다운로드 창을 자동으로 연결합니다.",
  "browser_specific_settings": {
    "gecko": {
      "id": "connector@zephyn.app",
      "strict_min_version": "109.0"
    }
  },
  "permissions": [
    "downloads",
    "contextMenus",
    "storage",
    "tabs",
    "cookies"
  ],
  "host_permissions": [
    "http://127.0.0.1:17890/*",
    "http://localhost:17890/*",
    "<all_urls>"
  ],
  "incognito": "spanning",
  "background": {
    "scripts": ["background.js"]
  },
  "content_scripts": [
    {
      "matches": ["<all_urls>"],
      "js": ["content.js"],
      "run_at": "document_idle",
      "all_frames": true
    }
  ],
  "action": {
    "default_title": "Zephyn 브라우저 연동",
    "default_popup": "popup.html"
  }
}
)json";

// Writes one connector file; a file that cannot be written is skipped on purpose, so that one
// bad file does not keep the others from being written.
void writeConnectorFile(const std::string& folder, std::string_view name, std::string_view data) {
  (void)writeFile(joinPath(folder, name), data, kFileMode);
}

std::string absoluteAgainst(const std::string& folder, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return joinPath(folder, path);
}

}  // namespace

// The raw string opens with a line feed of its own, which is not part of the file.
std::string_view geckoManifest() {
  return kGeckoManifest.substr(1);
}

Status EnsureBrowserExtensionFiles(const std::string& folder) {
  if (folder.empty()) return {};
  if (Status made = makeFolders(folder); !made) return made;
  const std::string geckoFolder = joinPath(folder, kGeckoFolderName);
  (void)makeFolders(geckoFolder);  // its files are then skipped one by one
  for (const EmbeddedFile& file : embedded::extensionFiles()) {
    if (file.path.empty() || file.path.find('/') != std::string_view::npos) continue;
    writeConnectorFile(folder, file.path, file.data);
    if (file.path != kManifestName) writeConnectorFile(geckoFolder, file.path, file.data);
  }
  writeConnectorFile(geckoFolder, kManifestName, geckoManifest());
  return {};
}

std::string engineAddressFile(int port) {
  Json note = Json::object();
  note["port"] = port;
  return encodeIndented(note);
}

void writeEngineAddress(const std::string& folder, int port) {
  const std::string note = engineAddressFile(port);
  writeConnectorFile(folder, kEngineAddressFileName, note);
  writeConnectorFile(joinPath(folder, kGeckoFolderName), kEngineAddressFileName, note);
}

std::vector<std::string> extensionDirCandidates(const ExtensionDirInputs& inputs) {
  std::vector<std::string> raw;
  if (inputs.programPath && !inputs.programPath->empty()) {
    std::string program = absoluteAgainst(inputs.workingFolder, *inputs.programPath);
    raw.push_back(joinPath(parentFolder(cleanPath(program)), kExtensionFolderName));
  }
  if (!inputs.localAppData.empty()) {
    std::string installed = joinPath(joinPath(inputs.localAppData, "Programs"), "Zephyn");
    if (isFolder(installed)) raw.push_back(joinPath(installed, kExtensionFolderName));
  }
  if (!inputs.workingFolder.empty()) {
    std::string beside = joinPath(inputs.workingFolder, kExtensionFolderName);
    if (isFolder(beside)) raw.push_back(beside);
  }
  if (!inputs.configFolder.empty()) {
    raw.push_back(joinPath(inputs.configFolder, kExtensionFolderName));
  }

  std::vector<std::string> candidates;
  for (const std::string& path : raw) {
    std::string cleaned = cleanPath(path);
    if (std::find(candidates.begin(), candidates.end(), cleaned) == candidates.end()) {
      candidates.push_back(std::move(cleaned));
    }
  }
  return candidates;
}

std::string resolveAndRepairExtensionDirs(const ExtensionDirInputs& inputs) {
  auto writeAll = [&](const std::string& folder) {
    Status written = EnsureBrowserExtensionFiles(folder);
    if (written && inputs.enginePort > 0) writeEngineAddress(folder, inputs.enginePort);
    return written.has_value();
  };
  std::string chosen;
  for (const std::string& candidate : extensionDirCandidates(inputs)) {
    // Every candidate is written, so that a browser loading any of them gets current files.
    if (writeAll(candidate) && chosen.empty()) chosen = candidate;
  }
  if (!chosen.empty() || inputs.configFolder.empty()) return chosen;
  std::string fallback = joinPath(inputs.configFolder, kExtensionFolderName);
  (void)writeAll(fallback);
  return fallback;
}

}  // namespace zephyn
