// What the desktop shells share, in plain C++: the tray menu's commands and texts, the questions
// asked before exit and restart, and the About box's version line.
#pragma once

#include <string>

namespace lumivane::desktop {

// The commands of the tray menu, by the numbers the menu resource gives them.
enum Command : int {
    kCommandCustomOptions = 32775,  // the default item; nothing handles it
    kCommandShowLog = 32777,
    kCommandSites = 32780,  // the Sites window: the origins with an answer
    kCommandAbout = 57664,
    kCommandRestart = 32773,
    kCommandExit = 57665,
};

struct MenuItem {
    int id;            // 0: a separator
    const char* text;  // UTF-8
};

// Menu 313, in order. The first item is the default one; it has no handler, so it shows disabled.
inline constexpr MenuItem kTrayMenu[] = {
    {kCommandCustomOptions, "自訂選項 ..."},
    {kCommandShowLog, "顯示執行記錄"},
    {kCommandSites, "網站權限 ..."},
    {kCommandAbout, "版本說明"},
    {0, nullptr},
    {kCommandRestart, "重新啟動"},
    {0, nullptr},
    {kCommandExit, "結束"},
};

inline constexpr int kTrayIconId = 313;
// The tooltip's length in UTF-16 units, without its terminating NUL.
inline constexpr int kMaxTipLength = 127;

// The yes/no questions of the restart and exit commands: caption, then text.
inline constexpr char kRestartCaption[] = "重新啟動";
inline constexpr char kRestartQuestion[] =
    "注意 !\n執行中網頁(或程式), 將無法繼續作業, 需要重新進入網頁, 才能繼續, 確定要重新啟動嗎?";
inline constexpr char kExitCaption[] = "結束";
inline constexpr char kExitQuestion[] = "注意 !\n執行中網頁(或程式), 將無法作業, 確定要結束嗎?";

// The log window's and the About box's own texts.
inline constexpr char kLogTitle[] = "作業記錄檢視";
inline constexpr char kLogCopy[] = "複製";
inline constexpr char kLogClear[] = "清除記錄";
inline constexpr char kLogClose[] = "關閉";
inline constexpr char kAboutTitle[] = "關於 中介安控程式";
inline constexpr char kAboutLine[] = "Lumivane 安控中介程式, 在本機提供網頁安控元件服務";
inline constexpr char kAboutOk[] = "確定";

// The About box's version line: on a Traditional Chinese desktop the version label and the
// version, elsewhere "Version: " and the version.
std::string aboutVersionText(const std::string& verInfo, const std::string& productVersion, bool traditionalChinese);

}  // namespace lumivane::desktop
