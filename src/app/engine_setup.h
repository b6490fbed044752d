#pragma once
// What the engine is built from on this machine: the app resolves the folders, measures the
// hardware once and gathers where the connector files go, and hands all of it to the manager.
#include <string>

#include "base/desktop.h"
#include "engine/extension_files.h"
#include "engine/manager.h"

namespace zephyn {

// The connector folders' inputs of the running process.
ExtensionDirInputs connectorFolderInputs();

// The manager's options for an engine listening on `enginePort` (its client never fetches
// from that port).
ManagerOptions managerOptionsFor(Desktop& desktop, const std::string& configDir,
                                 const std::string& downloadsDir, int enginePort);

}  // namespace zephyn
