#pragma once

#include <QIcon>

// The client's icons, drawn rather than shipped: the application icon (also the online
// tray icon) and the offline tray icon.
namespace AppIcons {

QIcon Application();
QIcon Online();
QIcon Offline();

} // namespace AppIcons
