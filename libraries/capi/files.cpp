#include "files.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace lumivane::capi {

void requireRegularFile(const std::string& path)
{
    if (path.empty()) throw Failure(Code::badArgument, "no file path given");
    const auto regular = isRegularFile(path);
    if (!regular) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            throw Failure(Code::fileMissing, "the file does not exist: " + path, err, std::strerror(err));
        throw Failure(Code::fileUnreadable, "the file cannot be read: " + path, err, std::strerror(err));
    }
    if (!*regular) throw Failure(Code::notAFile, "the path is not a regular file: " + path);
}

std::string readUserFile(const std::string& path)
{
    requireRegularFile(path);
    auto content = readWholeFile(path);
    if (!content) {
        const int err = errno;
        throw Failure(Code::fileUnreadable, "the file cannot be read: " + path, err, std::strerror(err));
    }
    return *content;
}

void writeUserFile(const std::string& path, std::string_view content)
{
    if (path.empty()) throw Failure(Code::badArgument, "no file path given");
    if (isDirectory(path)) throw Failure(Code::notAFile, "the path is a folder: " + path);
    if (!writeFileAtomically(path, content, 0600)) {
        const int err = errno;
        throw Failure(Code::fileUnwritable, "the file cannot be written: " + path, err, std::strerror(err));
    }
}

std::string fileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isPlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace lumivane::capi
