// The application object of a start on a desktop (the agent's program decides that, and runs
// headless starts itself): one running copy per logon session, the frame and its windows, and at
// the end the restart, if one was asked.
#pragma once

#include <memory>

#include "platform/instance_lock.h"

class QApplication;

namespace lumivane {

class CFrameHost;

class CLumivane45 {
public:
    CLumivane45(int argc, char** argv);
    ~CLumivane45();
    CLumivane45(const CLumivane45&) = delete;
    CLumivane45& operator=(const CLumivane45&) = delete;

    // Runs the agent with its windows to its end; returns the process's exit code.
    int run();

    // The About command of the tray menu.
    void OnAppAbout();

private:
    bool InitInstance();
    int runDesktop();
    void ExitInstance();

    int argc_;
    char** argv_;
    std::unique_ptr<InstanceLock> lock_;
    bool restartRequested_ = false;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<CFrameHost> host_;
};

// Starts the program again, without options, and does not wait for it.
void restartProgram();

}  // namespace lumivane
