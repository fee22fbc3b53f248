// Windows Sockets 2 goes before windows.h, which otherwise brings the first version's header.
#include <winsock2.h>

#include "shell/win32/application.h"

#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/logger.h"
#include "app/settings.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "shell/desktop_texts.h"
#include "shell/headless_agent.h"
#include "shell/main_frame.h"
#include "shell/win32/about_dialog.h"
#include "shell/win32/command_line.h"
#include "shell/win32/frame_window.h"
#include "shell/win32/resource.h"
#include "shell/win32/sites_window.h"
#include "shell/win32/win32_consent_prompt.h"

namespace lumivane::win32 {
namespace {

// The frame's calls from the window, on the user-interface thread.
class FrameCalls : public ShellFrame {
public:
    explicit FrameCalls(CMainFrame& frame) : frame_(frame) {}
    void OnTimer() override { frame_.OnTimer(); }
    void OnSessionLock() override { frame_.OnSessionLock(); }
    void OnSessionUnlock() override { frame_.OnSessionUnlock(); }

private:
    CMainFrame& frame_;
};

// Hands lines of any thread to the log window: a worker never waits for the user-interface
// thread.
class LogWindowSink : public LogSink {
public:
    explicit LogWindowSink(LogWindow& window) : window_(window) {}
    void appendLine(const std::string& line) override { window_.postLine(line); }

private:
    LogWindow& window_;
};

class WinsockScope {
public:
    WinsockScope() {
        WSADATA data{};
        ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockScope() {
        if (ok_) WSACleanup();
    }
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class OleScope {
public:
    OleScope() : ok_(SUCCEEDED(OleInitialize(nullptr))) {}
    ~OleScope() {
        if (ok_) OleUninitialize();
    }
    OleScope(const OleScope&) = delete;
    OleScope& operator=(const OleScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

void showResourceText(HINSTANCE instance, UINT id) {
    const wchar_t* text = nullptr;
    // Length 0: a read-only pointer to the resource's text, which is not NUL-terminated.
    const int length = LoadStringW(instance, id, reinterpret_cast<wchar_t*>(&text), 0);
    MessageBoxW(nullptr, std::wstring(text, static_cast<size_t>(length)).c_str(), L"Lumivane45", MB_OK);
}

// Whether `window` is a dialog (the log window, a question, the Sites window).
bool isDialog(HWND window) {
    wchar_t name[16] = {};
    return GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770";
}

int messageLoop() {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The keys of the modeless dialogs (Tab, Enter, Esc) work as in any dialog.
        const HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
        if (root && isDialog(root) && IsDialogMessageW(root, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

// The frame and its windows, from creation to the end of the message loop. `restartRequested` is
// set when a restart was asked. When a component call still runs at the stop's bound, `endNow`
// is called with the exit code and does not return.
int runFrame(HINSTANCE instance, bool showTrayIcon, bool& restartRequested, const std::function<void(int)>& endNow) {
    auto frame = std::make_unique<CMainFrame>(showTrayIcon, programFolder());
    frame->setShutdownGrace(shutdownGrace());
    FrameCalls calls(*frame);

    ShellActions actions;
    FrameWindow* hostWindow = nullptr;
    actions.about = [&] {
        // Every opening reads the settings anew.
        CSettingFile settings;
        settings.load(frame->settingsSource());
        runAboutDialog(instance, hostWindow->window(),
                       desktop::aboutVersionText(settings.verInfo, settings.productVersion,
                                                 isTraditionalChineseDesktop()));
    };
    actions.requestRestart = [&] { restartRequested = true; };
    std::unique_ptr<SitesWindow> sites;
    actions.sites = [&] {
        if (!sites) {
            sites = std::make_unique<SitesWindow>(instance, frame->sessions().consent(), isTraditionalChineseDesktop());
            if (!sites->create()) sites.reset();
        }
        if (sites) sites->show();
    };
    // The sites' questions and the operations' confirmations are asked in dialogs from the first
    // request on; with NOTRAY nobody is there to answer them, and the headless policy stays.
    std::shared_ptr<Win32ConsentPrompt> prompt;
    if (showTrayIcon) {
        prompt = std::make_shared<Win32ConsentPrompt>(instance, isTraditionalChineseDesktop());
        if (prompt->created()) frame->sessions().consent().setPrompt(prompt);
    }
    const UniqueIcon image = loadTrayImage(frame->programFolder());
    FrameWindow host(instance, calls, std::move(actions));
    hostWindow = &host;
    std::unique_ptr<LogWindowSink> sink;

    int code = 1;
    if (host.createWindow()) {
        DesktopSteps steps;
        steps.registerSessionNotification = [&](uint32_t& error) { return host.registerSessionNotification(error); };
        steps.createLogWindow = [&] {
            if (!host.createLogWindow()) return false;
            sink = std::make_unique<LogWindowSink>(*host.logWindow());
            frame->logger().setSink(sink.get());
            return true;
        };
        steps.createTrayIcon = [&](const std::string& toolTip) { return host.createTrayIcon(toolTip, image.get()); };
        steps.startTimer = [&] { host.startTimer(); };
        if (frame->OnCreate(steps)) {
            announceService(frame->service().servicePort());
            code = messageLoop();
        }
    }
    // No dialog can be answered once the message loop has ended: the open questions are refused.
    frame->sessions().consent().close();
    sites.reset();
    // The frame goes first (it stops the service and ends every session, and its shutdown still
    // writes to the log window), then the windows.
    if (!frame->Shutdown()) endNow(code);
    frame.reset();
    return code;
}

// The lock goes first, so that the new copy passes the single-instance check. The new copy gets
// no options (a restart of a NOTRAY copy comes back with its icon); a failure to start it is not
// reported.
void finishRun(InstanceLock& lock, bool restartRequested) {
    lock.release();
    if (restartRequested) {
        startDetached(SpawnRequest{.program = programPath(), .arguments = {}, .environment = {}, .quiet = false});
    }
}

}  // namespace

int runApplication(HINSTANCE instance, std::wstring_view arguments) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    // Another copy runs in this logon session: end at once, silently.
    std::optional<InstanceLock> lock = InstanceLock::acquire(programName());
    if (!lock) return 0;

    bool restartRequested = false;
    int code = 0;
    {
        const WinsockScope sockets;
        if (!sockets.ok()) {
            showResourceText(instance, IDS_SOCKETS_INIT_FAILED);
            return 0;
        }
        const OleScope ole;
        if (!ole.ok()) {
            showResourceText(instance, IDS_OLE_INIT_FAILED);
            return 0;
        }
        code = runFrame(instance, !noTrayOption(arguments), restartRequested, [&](int exitCode) {
            finishRun(*lock, restartRequested);
            endProcessNow(exitCode);
        });
    }
    finishRun(*lock, restartRequested);
    return code;
}

}  // namespace lumivane::win32
