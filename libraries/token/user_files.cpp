/*
 * Reads and writes whole files at paths given by a caller, with a size bound on reading and
 * failures returned as a UserFileProblem. UserFile::open checks the kind and size of the file, and
 * UserFile::read checks the bound again on each call because the file can grow in between. The
 * block reader, the whole-file reader and the OpenSSL BIO all go through these two. Through the
 * BIO a failure looks like the end of the data, so its user must look at the problem afterwards.
 */
#include "token/user_files.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace lumivane::token {
namespace {

// Returns false so that a bool function can record the problem and return in one statement. A
// systemError of 0 means that no system call failed.
bool fail(UserFileProblem& problem, UserFileFailure kind, int systemError, std::string message) {
    problem.kind = kind;
    problem.systemError = systemError;
    problem.message = std::move(message);
    return false;
}

std::string withReason(const std::string& text, int systemError) {
    return systemError == 0 ? text : text + " (" + std::strerror(systemError) + ")";
}

// "2 GiB" for whole GiB, else the number of bytes.
std::string boundText(uint64_t maxSize) {
    // For example 2147483648 gives "2 GiB", while 1610612736, one and a half GiB, gives
    // "1610612736 bytes".
    constexpr uint64_t gib = uint64_t{1} << 30;
    if (maxSize >= gib && maxSize % gib == 0) return std::to_string(maxSize / gib) + " GiB";
    return std::to_string(maxSize) + " bytes";
}

bool tooLarge(UserFileProblem& problem, const std::string& path, uint64_t maxSize) {
    return fail(problem, UserFileFailure::tooLarge, 0, "the file is larger than " + boundText(maxSize) + ": " + path);
}

// ---- the BIO over a UserFile ----------------------------------------------------------------

struct BioSource {
    // Both pointers are borrowed: the file and the problem must outlive the BIO and stay at the
    // same address.
    UserFile* file;
    UserFileProblem* problem;
    bool atEnd = false;
};

// Returns 0 both at the end of the file and on failure; only the problem tells them apart.
int bioRead(BIO* bio, char* out, size_t size, size_t* got) {
    auto* source = static_cast<BioSource*>(BIO_get_data(bio));
    *got = 0;
    BIO_clear_retry_flags(bio);
    // End and failure are final: the file is not read again after either. A problem already set
    // before the first read stops the BIO at once, too.
    if (source->atEnd || *source->problem) return 0;
    const auto n = source->file->read(std::span(reinterpret_cast<unsigned char*>(out), size), *source->problem);
    if (!n) return 0;
    if (*n == 0) {
        source->atEnd = true;
        return 0;
    }
    *got = *n;
    return 1;
}

long bioControl(BIO* bio, int command, long, void*) {
    const auto* source = static_cast<const BioSource*>(BIO_get_data(bio));
    switch (command) {
    // A failure also counts as end of file, so that a reader looping until EOF stops.
    case BIO_CTRL_EOF: return source && (source->atEnd || *source->problem) ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
    }
}

// Frees only the BioSource, not the file or problem it points to. The data may still be null if
// the BIO is freed before a source was attached; delete accepts that.
int bioDestroy(BIO* bio) {
    delete static_cast<BioSource*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

struct BioMethodFree {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// Made once and kept until the library is unloaded (OpenSSL shares it among threads read-only);
// the agent loads and unloads a copy of the library per session, so it must go with the copy.
const BIO_METHOD* bioMethod() {
    // Initialising a function-local static is thread-safe and happens once, so a failed setup
    // leaves null for every later call as well.
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, BioMethodFree> m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "user file"));
        if (m && (!BIO_meth_set_read_ex(m.get(), bioRead) || !BIO_meth_set_ctrl(m.get(), bioControl) ||
                  !BIO_meth_set_destroy(m.get(), bioDestroy))) {
            m.reset();
        }
        return m;
    }();
    return method.get();
}

}  // namespace

std::optional<UserFile> UserFile::open(const std::string& path, UserFileProblem& problem, uint64_t maxSize) {
    problem = {};
    if (path.empty()) {
        fail(problem, UserFileFailure::missing, 0, "no file path given");
        return std::nullopt;
    }
    FileRefusal why{};
    auto file = RegularFile::open(path, why);
    if (!file) {
        // errno is saved before the messages are built, since later library calls may overwrite
        // it.
        const int err = errno;
        switch (why) {
        case FileRefusal::missing: fail(problem, UserFileFailure::missing, err, "the file does not exist: " + path); break;
        case FileRefusal::notRegular:
        case FileRefusal::link: fail(problem, UserFileFailure::notAFile, err, "not a regular file: " + path); break;
        case FileRefusal::failed:
            fail(problem, UserFileFailure::unreadable, err, withReason("the file cannot be read: " + path, err));
            break;
        }
        return std::nullopt;
    }
    // A file of exactly maxSize bytes is accepted. This early check refuses a large file before
    // any of it is read.
    if (file->size() > maxSize) {
        tooLarge(problem, path, maxSize);
        return std::nullopt;
    }
    file->adviseSequential();
    return UserFile(std::move(*file), path, maxSize);
}

// Returns the number of bytes read, 0 at the end. With a bound of 10, 8 bytes read and a 64-byte
// buffer, it asks for 3: getting 2 reaches the bound and is fine, getting 3 makes 11 and fails as
// too large.
std::optional<size_t> UserFile::read(std::span<unsigned char> buffer, UserFileProblem& problem) {
    // One byte beyond the bound is enough to tell that the file grew past it.
    if (maxSize_ - read_ < buffer.size()) buffer = buffer.first(static_cast<size_t>(maxSize_ - read_) + 1);
    const auto n = file_.read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
    if (!n) {
        const int err = errno;
        fail(problem, UserFileFailure::unreadable, err, withReason("the file cannot be read: " + path_, err));
        return std::nullopt;
    }
    read_ += *n;
    if (read_ > maxSize_) {
        tooLarge(problem, path_, maxSize_);
        return std::nullopt;
    }
    return n;
}

// Blocks are handed over before the rest of the file has been read, so on false the consumer may
// already have seen part of it and must discard its result.
bool readUserFileBlocks(const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume,
                        UserFileProblem& problem, uint64_t maxSize) {
    auto file = UserFile::open(path, problem, maxSize);
    if (!file) return false;
    std::vector<unsigned char> block(kUserFileBlock);
    for (;;) {
        const auto n = file->read(block, problem);
        if (!n) return false;
        if (*n == 0) return true;
        // The span points into a buffer that the next read overwrites; a consumer that needs the
        // bytes later must copy them.
        consume(std::span<const unsigned char>(block.data(), *n));
    }
}

std::optional<std::string> readUserFile(const std::string& path, UserFileProblem& problem, uint64_t maxSize) {
    std::string content;
    auto file = UserFile::open(path, problem, maxSize);
    if (!file) return std::nullopt;
    // The size is at most maxSize after open, which limits this allocation. It is only a hint: the
    // string still grows if the file has.
    content.reserve(static_cast<size_t>(file->size()));
    std::vector<unsigned char> block(kUserFileBlock);
    for (;;) {
        const auto n = file->read(block, problem);
        if (!n) return std::nullopt;
        if (*n == 0) return content;
        content.append(reinterpret_cast<const char*>(block.data()), *n);
    }
}

bool writeUserFile(const std::string& path, std::string_view content, UserFileProblem& problem) {
    problem = {};
    if (path.empty()) return fail(problem, UserFileFailure::missing, 0, "no file path given");
    FileRefusal why{};
    if (writeRegularFileAtomically(path, content, 0600, why)) return true;
    const int err = errno;
    switch (why) {
    case FileRefusal::link: return fail(problem, UserFileFailure::link, err, "the path is a symbolic link: " + path);
    case FileRefusal::notRegular: return fail(problem, UserFileFailure::notAFile, err, "not a regular file: " + path);
    // When writing, a missing path means the folder, as the file itself need not exist yet.
    case FileRefusal::missing:
        return fail(problem, UserFileFailure::unwritable, err, withReason("the folder does not exist: " + path, err));
    case FileRefusal::failed: break;
    }
    return fail(problem, UserFileFailure::unwritable, err, withReason("the file cannot be written: " + path, err));
}

// Null means that the BIO could not be made; the problem is not set in that case.
BioPtr userFileBio(UserFile& file, UserFileProblem& problem) {
    const BIO_METHOD* method = bioMethod();
    BioPtr bio(method ? BIO_new(method) : nullptr);
    if (!bio) return nullptr;
    BIO_set_data(bio.get(), new BioSource{&file, &problem});
    // OpenSSL refuses to read from a BIO not marked as initialised, so this follows once the
    // source is attached.
    BIO_set_init(bio.get(), 1);
    return bio;
}

}  // namespace lumivane::token
