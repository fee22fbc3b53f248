// The hard rules for the files that a page names, checked before a row reaches its component
// (so that every component library is held to them): a file read is a regular file, and a file
// written is never inside the program folder, the agent's own folders, or a hidden file or folder
// of the user's home. Paths are judged as the system resolves them, links and ".." followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/component_command.h"
#include "sessions/method_table.h"

namespace lumivane {

// Where no page's file is written: the user's home (for its hidden parts) and the folders that
// are the agent's own, each resolved.
struct ProtectedPlaces {
    std::string home;
    std::vector<std::string> folders;

    // The places of an agent in `programFolder`, with the key folder `keyFolder` (relative to the
    // program folder when not absolute; empty: none besides), the user's settings folder and the
    // data folder of a per-user installation (`dataFolder`; empty or the program folder: none).
    static ProtectedPlaces ofAgent(const std::string& programFolder, const std::string& keyFolder,
                                   const std::string& dataFolder = {});
};

enum class PathRule : uint8_t {
    allowed = 0,
    unresolved,      // the path, or its folder, cannot be resolved, or is no text
    notRegularFile,  // read: missing, a folder, a device, a FIFO or a socket; write: an existing non-regular file
    agentFolder,     // write: inside the program folder or one of the agent's own folders
    hiddenInHome,    // write: a hidden file or folder of the user's home, or inside one
    notPlainName,    // a file name with a folder part, a leading '.', or none at all
};

// The log's words for a refused rule.
std::string_view pathRuleText(PathRule rule);

// The path of a parameter as a component gets it: the text up to its first NUL, in UTF-8;
// nullopt when it is no text.
std::optional<std::string> pathOfParam(const std::u16string& param);

PathRule checkReadPath(const std::string& path);
PathRule checkWritePath(const std::string& path, const ProtectedPlaces& places);
// A folder that a component writes files of its own naming into.
PathRule checkWriteFolder(const std::string& folder, const ProtectedPlaces& places);
// The plain name of a file that is written later (into a folder checked then).
PathRule checkPlainName(const std::u16string& name);

// The folder that a folder parameter stands for: ParamN itself, or, when it holds the marker
// "VESKPALULumivane", the TCHLOG folder of the user's documents folder (empty path part when the
// documents folder is no text).
std::u16string folderArgument(const std::u16string& param);

struct PathRefusal {
    PathRule rule = PathRule::allowed;
    unsigned param = 0;
};

// The first rule that a parameter marked by `effects` breaks; nullopt when all keep them. An
// empty path names no file and is left to the component.
std::optional<PathRefusal> checkRowPaths(const Effects& effects, const ComponentCommand& command,
                                         const ProtectedPlaces& places);

// A row's answer in its own failed form, the same whatever the refused path holds: (-1, -1) for a
// number row, (-1, empty text) for a text row.
MethodAnswer refusedAnswer(ResultForm form);

}  // namespace lumivane
