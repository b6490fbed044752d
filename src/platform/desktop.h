#pragma once
// The desktop the engine was built for, and the tray's callbacks it was handed.
#include <memory>

#include "base/desktop.h"

namespace zephyn {

// The implementation for the desktop the engine was built for.
std::unique_ptr<Desktop> makeDesktop();

// The callbacks most recently handed to StartSystemTray, by any desktop.
TrayCallbacks storedTrayCallbacks();

}  // namespace zephyn
