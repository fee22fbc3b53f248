/*
 * Wraps the token core's file helper for this component: reads and writes go through it, and each
 * problem it reports is turned into a Failure by one function, throwFileFailure. That function
 * needs to know whether the call was a write, since a folder is worded differently then. Two small
 * text helpers take the last part of a path and judge whether a name is a single file name; they
 * do not touch the disk.
 */
#include "files.h"

#include <cerrno>
#include <cstring>

namespace lumivane::capi {

void throwFileFailure(const token::UserFileProblem& problem, const std::string& path, bool writing)
{
    using token::UserFileFailure;
    // Zero means no system call failed, and the detail then stays empty, because strerror(0) would
    // add a misleading "Success".
    const int err = problem.systemError;
    const std::string detail = err == 0 ? std::string() : std::strerror(err);
    // Tested before the kind, so an empty path is always reported as a bad argument whatever the
    // helper made of it.
    if (path.empty()) throw Failure(Code::badArgument, "no file path given");
    switch (problem.kind) {
    case UserFileFailure::missing: throw Failure(Code::fileMissing, "the file does not exist: " + path, err, detail);
    case UserFileFailure::notAFile:
        if (writing && err == EISDIR) throw Failure(Code::notAFile, "the path is a folder: " + path);
        throw Failure(Code::notAFile, "the path is not a regular file: " + path);
    case UserFileFailure::link: throw Failure(Code::notAFile, "the path is a symbolic link: " + path);
    case UserFileFailure::tooLarge: throw Failure(Code::fileUnreadable, problem.message);
    case UserFileFailure::unwritable:
        throw Failure(Code::fileUnwritable, "the file cannot be written: " + path, err, detail);
    // Both leave the switch for the throw below, which keeps the function from ever returning, as
    // [[noreturn]] demands.
    case UserFileFailure::unreadable:
    case UserFileFailure::none: break;
    }
    throw Failure(Code::fileUnreadable, "the file cannot be read: " + path, err, detail);
}

std::string readUserFile(const std::string& path)
{
    token::UserFileProblem problem;
    auto content = token::readUserFile(path, problem);
    if (!content) throwFileFailure(problem, path);
    return std::move(*content);
}

void writeUserFile(const std::string& path, std::string_view content)
{
    token::UserFileProblem problem;
    if (!token::writeUserFile(path, content, problem)) throwFileFailure(problem, path, true);
}

std::string fileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // With no slash the whole text is the name; "a/b/" gives empty text.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isPlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace lumivane::capi
