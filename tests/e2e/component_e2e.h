// What the end-to-end tests of the project's own component libraries share: whether a component
// is built, the value of an answer, openssl's own check of a signature made through the agent, and
// a large file that takes no room.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "support/agent_process.h"

namespace lumivane::test {

// Whether the component library `fileName` is built in components/ of the build folder.
inline bool componentBuilt(const std::string& fileName) {
    struct stat info {};
    return ::stat((std::string(LUMIVANE_BINARY_DIR) + "/components/" + fileName).c_str(), &info) == 0;
}

// The text between "||0||" and the closing "||" of an answer with code 0, else nullopt.
inline std::optional<std::string> valueOf(const std::string& answer) {
    const std::string head = "||0||";
    if (answer.rfind(head, 0) != 0 || answer.size() < head.size() + 2 || answer.substr(answer.size() - 2) != "||")
        return std::nullopt;
    return answer.substr(head.size(), answer.size() - head.size() - 2);
}

// openssl cms -verify of a DER signature against `caFile`; true when it verifies, with the signed
// content in `content`.
inline bool opensslVerifies(const std::string& folder, const std::string& base64, const std::string& caFile,
                            std::string& content, std::string& output) {
    const auto der = base64Decode(base64);
    if (!der) {
        output = "not Base64: " + base64;
        return false;
    }
    const std::string signature = folder + "/signature.der";
    const std::string contentFile = folder + "/content";
    writeText(signature, std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
    const int status = runProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", signature, "-CAfile", caFile,
                                   "-out", contentFile},
                                  &output);
    content = readText(contentFile);
    return status == 0;
}

// A file of `length` bytes that takes no room on the disk.
inline bool makeSparseFile(const std::string& path, uint64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    if (fd >= 0) ::close(fd);
    return made;
}

}  // namespace lumivane::test
