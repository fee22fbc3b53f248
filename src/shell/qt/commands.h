// The commands of the tray menu, by the numbers the menu resource gives them.
#pragma once

namespace lumivane {

enum Command : int {
    kCommandCustomOptions = 32775,  // the default item; nothing handles it
    kCommandShowLog = 32777,
    kCommandAbout = 57664,
    kCommandRestart = 32773,
    kCommandExit = 57665,
};

}  // namespace lumivane
