// Placeholder until the connector files land.
#include "engine/extension_files.h"

namespace zephyn {
Status EnsureBrowserExtensionFiles(const std::string&) { return {}; }
std::string ResolveAndRepairExtensionDirs(const std::string&) { return {}; }
}  // namespace zephyn
