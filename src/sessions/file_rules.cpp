/*
 * Judges the paths in a command's parameters by the marks on its row. checkRowPaths walks the
 * parameters and stops at the first refusal: it turns a marked one into UTF-8, puts a relative
 * path under the folder parameter, and hands the result to the read, write, folder or name check.
 * Both write checks end in checkPlace, which compares a resolved path with the ProtectedPlaces
 * that ofAgent collected. The outcome is a PathRule, with its wording in pathRuleText, while
 * refusedAnswer builds the reply.
 */
#include "sessions/file_rules.h"

#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Takes the forms of both path styles whatever the platform. "C:x" counts as absolute too, so it
// is never joined to a folder parameter.
bool isAbsolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    // A drive letter, as Windows paths begin.
    return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The place rules for a resolved path that is written or written into.
PathRule checkPlace(const std::string& resolved, const ProtectedPlaces& places) {
    // Tested before the home, so a path that is in an agent folder and also hidden in the home
    // reports agentFolder.
    for (const std::string& folder : places.folders) {
        if (!folder.empty() && partsBelow(resolved, folder)) return PathRule::agentFolder;
    }
    // Without a known home there is nothing to measure hidden parts from, and only the folders
    // above are refused.
    if (places.home.empty()) return PathRule::allowed;
    const auto parts = partsBelow(resolved, places.home);
    if (!parts) return PathRule::allowed;
    std::string walked = places.home;
    // Every part is tested, not just the last: "docs/.x/a" below the home is refused at ".x". The
    // attribute test needs a full path, so walked grows by one part each time.
    for (const std::string& part : *parts) {
        walked = joinPath(walked, part);
        if (part.front() == '.' || hasHiddenAttribute(walked)) return PathRule::hiddenInHome;
    }
    return PathRule::allowed;
}

}  // namespace

ProtectedPlaces ProtectedPlaces::ofAgent(const std::string& programFolder, const std::string& keyFolder,
                                         const std::string& dataFolder) {
    ProtectedPlaces places;
    // Resolved because checkPlace compares it with resolved paths; a home reached through a link
    // would otherwise match nothing.
    places.home = realPath(homeFolder());
    const auto add = [&places](const std::string& folder) {
        // A folder not made yet is kept as named: nothing resolves into it before it is there,
        // and once it is, its path is the same unless a link leads elsewhere.
        if (folder.empty()) return;
        std::string real = realPath(folder);
        places.folders.push_back(real.empty() ? folder : real);
    };
    add(programFolder);
    add(agentSettingsFolder());
    if (!keyFolder.empty()) add(isAbsolute(keyFolder) ? keyFolder : joinPath(programFolder, keyFolder));
    if (dataFolder != programFolder) add(dataFolder);
    return places;
}

std::string_view pathRuleText(PathRule rule) {
    switch (rule) {
        case PathRule::allowed: return "允許";
        case PathRule::unresolved: return "路徑無法解析";
        case PathRule::notRegularFile: return "不是一般檔案";
        case PathRule::agentFolder: return "不得寫入程式資料夾或代理程式自己的資料夾";
        case PathRule::hiddenInHome: return "不得寫入使用者家目錄中的隱藏檔案或資料夾";
        case PathRule::notPlainName: return "不是單純的檔案名稱";
    }
    return "";
}

std::optional<std::string> pathOfParam(const std::u16string& param) {
    // Without a NUL, find gives npos and substr keeps the whole text. "a.txt", NUL, ".bak" is
    // judged as "a.txt".
    const std::u16string_view upToNul = std::u16string_view(param).substr(0, param.find(u'\0'));
    try {
        return utf16ToUtf8(upToNul);
    } catch (const BadConversion&) {  // an unpaired surrogate
        return std::nullopt;
    }
}

PathRule checkReadPath(const std::string& path) {
    if (resolvedPath(path).empty()) return PathRule::notRegularFile;  // missing, like any non-file
    // No answer from isRegularFile counts as a refusal here, while checkWritePath lets the same
    // case pass.
    return isRegularFile(path).value_or(false) ? PathRule::allowed : PathRule::notRegularFile;
}

PathRule checkWritePath(const std::string& path, const ProtectedPlaces& places) {
    const std::string resolved = resolvedPath(path);
    if (resolved.empty()) return PathRule::unresolved;
    if (const PathRule place = checkPlace(resolved, places); place != PathRule::allowed) return place;
    // An existing file that is no regular file (a folder, a device) is never written through.
    if (const auto regular = isRegularFile(path); regular && !*regular) return PathRule::notRegularFile;
    return PathRule::allowed;
}

PathRule checkWriteFolder(const std::string& folder, const ProtectedPlaces& places) {
    const std::string resolved = realPath(folder);
    if (resolved.empty()) return PathRule::unresolved;
    return checkPlace(resolved, places);
}

PathRule checkPlainName(const std::u16string& name) {
    const std::u16string_view upToNul = std::u16string_view(name).substr(0, name.find(u'\0'));
    if (upToNul.empty()) return PathRule::allowed;  // the component's own default name
    // Covers "." and ".." as well as hidden names.
    if (upToNul.front() == u'.') return PathRule::notPlainName;
    for (const char16_t c : upToNul) {
        // Both separators and the colon are refused on every platform, so "a/b", "a\b" and "C:x"
        // all fail.
        if (isSeparator(c) || c == u':') return PathRule::notPlainName;
    }
    return PathRule::allowed;
}

std::u16string folderArgument(const std::u16string& param) {
    // The marker may stand anywhere in the parameter, and the whole parameter is then replaced,
    // not just the marker.
    if (param.find(u"VESKPALULumivane") == std::u16string::npos) return param;
    std::string documents = documentsFolder();
    // The conversion below needs valid UTF-8.
    if (!isValidUtf8(documents)) documents.clear();
    return utf8ToUtf16(joinPath(documents, "TCHLOG"));
}

std::optional<PathRefusal> checkRowPaths(const Effects& effects, const ComponentCommand& command,
                                         const ProtectedPlaces& places) {
    if (!effects.touchesFiles()) return std::nullopt;
    // A relative path inside the folder parameter, as the component takes it.
    std::optional<std::string> folder;
    // A folder that is no text refuses the row even when its file paths are all absolute.
    if (effects.folder != 0) {
        const std::u16string given = folderArgument(command.param(effects.folder));
        folder = pathOfParam(given);
        if (!folder) return PathRefusal{PathRule::unresolved, effects.folder};
    }
    // With the folder "/tmp/out", "a.p7" is judged as "/tmp/out/a.p7". An empty path stays empty
    // instead of becoming the folder itself, so the loop below can skip it.
    const auto pathOf = [&](unsigned n) -> std::optional<std::string> {
        auto path = pathOfParam(command.param(n));
        if (path && folder && !folder->empty() && !path->empty() && !isAbsolute(*path)) return joinPath(*folder, *path);
        return path;
    };
    // Bits are numbered like the parameters, from 1: a writes mark of 8 is met at n = 3.
    for (unsigned n = 1; n < command.fields.size(); ++n) {
        const uint16_t bit = fileParam(n);
        if (!(effects.reads & bit) && !(effects.writes & bit) && !(effects.writesInto & bit) &&
            !(effects.namesFile & bit)) {
            continue;
        }
        if (effects.namesFile & bit) {
            if (const PathRule rule = checkPlainName(command.param(n)); rule != PathRule::allowed) return PathRefusal{rule, n};
        }
        if (effects.writesInto & bit) {
            const auto into = pathOfParam(folderArgument(command.param(n)));
            if (!into) return PathRefusal{PathRule::unresolved, n};
            if (into->empty()) continue;
            if (const PathRule rule = checkWriteFolder(*into, places); rule != PathRule::allowed) return PathRefusal{rule, n};
        }
        // Parameters marked only as a name or a target folder are finished here; the rest name a
        // file and may need the folder in front.
        if (!(effects.reads & bit) && !(effects.writes & bit)) continue;
        const auto path = pathOf(n);
        if (!path) return PathRefusal{PathRule::unresolved, n};
        if (path->empty()) continue;
        // A parameter marked for both must pass both checks. The write check comes first, so a
        // protected place is reported as such before the read check can answer notRegularFile.
        if (effects.writes & bit) {
            if (const PathRule rule = checkWritePath(*path, places); rule != PathRule::allowed) return PathRefusal{rule, n};
        }
        if (effects.reads & bit) {
            if (const PathRule rule = checkReadPath(*path); rule != PathRule::allowed) return PathRefusal{rule, n};
        }
    }
    return std::nullopt;
}

MethodAnswer refusedAnswer(ResultForm form) {
    MethodAnswer answer = form == ResultForm::text ? textAnswer(-1, u"") : numberAnswer(-1, -1);
    // Set after either builder, so both forms carry the same flag.
    answer.refreshLastUse = false;
    return answer;
}

}  // namespace lumivane
