// The About dialog's version line, for both kinds of desktop.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/qt/about_dlg.h"
#include "support/agent_process.h"

using namespace lumivane;

namespace {

// Only builds the path inside the test's own folder; the file need not exist, which the cases
// without a setting.ini rely on.
SettingsSource settingsIn(const test::TempFolder& folder) { return {folder.path() + "/setting.ini", "", ""}; }

}  // namespace

TEST(AboutDialog, ShowsTheVersionLabelOnlyOnATraditionalChineseDesktop) {
    const struct {
        const char* settings;  // null: no setting.ini yet
        bool traditionalChinese;
        QString text;
    } cases[] = {
        // The first load writes the defaults and keeps the label's trailing blank.
        {nullptr, true, QString::fromUtf8("Corvelle 1.0.0.1")},
        {nullptr, false, QStringLiteral("Version: 1.0.0.1")},
        {"[StringFileInfo]\nProductVersion=2.3.4.5\n[verInfo]\nverInfo=Corvelle 安控 \n", true,
         QString::fromUtf8("Corvelle 安控2.3.4.5")},
        {"[StringFileInfo]\nProductVersion=2.3.4.5\n[verInfo]\nverInfo=Corvelle 安控 \n", false,
         QStringLiteral("Version: 2.3.4.5")},
    };
    for (const auto& c : cases) {
        test::TempFolder folder;
        // The unnamed stream ends with this statement, so the text is flushed and closed before
        // the dialog reads it.
        if (c.settings) std::ofstream(folder.path() + "/setting.ini") << c.settings;
        CAboutDlg dialog(settingsIn(folder), c.traditionalChinese, QIcon());
        EXPECT_EQ(dialog.versionText(), c.text) << c.text.toStdString();
    }
}

TEST(AboutDialog, ReadsTheSettingsAtEveryOpening) {
    test::TempFolder folder;
    const std::string file = folder.path() + "/setting.ini";
    std::ofstream(file) << "[StringFileInfo]\nProductVersion=1.2.3.4\n";
    EXPECT_EQ(CAboutDlg(settingsIn(folder), false, QIcon()).versionText(), QStringLiteral("Version: 1.2.3.4"));
    std::ofstream(file, std::ios::trunc) << "[StringFileInfo]\nProductVersion=5.6.7.8\n";
    EXPECT_EQ(CAboutDlg(settingsIn(folder), false, QIcon()).versionText(), QStringLiteral("Version: 5.6.7.8"));
}
