// PFX files, the store's import and export, and the choice of a signer.
#include <functional>

#include "calls.h"
#include "certs.h"
#include "files.h"
#include "platform/files.h"
#include "pfx.h"
#include "signer.h"

using namespace lumivane::capi;

namespace {

// Applies the limits set by PresetPasswdLengthRange, where 0 means no limit on that side. The
// length is counted in bytes, so a character that takes two bytes in UTF-8 counts twice. With
// minimum 6 and maximum 0, five bytes are refused and six or more pass.
void checkNewPassword(const std::string& password)
{
    const State& s = state();
    const auto length = static_cast<int32_t>(password.size());
    if (s.minPasswordLength > 0 && length < s.minPasswordLength)
        throw Failure(Code::passwordLength, "the new password is shorter than " + std::to_string(s.minPasswordLength));
    if (s.maxPasswordLength > 0 && length > s.maxPasswordLength)
        throw Failure(Code::passwordLength, "the new password is longer than " + std::to_string(s.maxPasswordLength));
}

// Picks the label for an imported entry: the caller's nickname first, then the friendly name in
// the PFX, and the certificate's common name when both are empty.
std::string labelFor(const PfxContents& pfx, const std::string& nickname)
{
    if (!nickname.empty()) return nickname;
    if (!pfx.friendlyName.empty()) return pfx.friendlyName;
    return certificateField(pfx.certificate.get(), Field::commonName);
}

// Rewrites a PFX with a new password; the original file is replaced only once the new one is made.
void changePassword(const std::string& path, const std::string& oldPassword, const std::string& newPassword,
                    const std::string& target)
{
    // Comes first, so a new password outside the limits is refused before the file is opened.
    checkNewPassword(newPassword);
    auto pfx = readPfx(path, oldPassword);
    // The chain and the friendly name are carried over, so only the password and the encryption
    // around the content change. The target may be the source itself, because the old content is
    // already fully in memory.
    writeUserFile(target, makePfx(pfx.key.get(), pfx.certificate.get(), pfx.chain, newPassword, pfx.friendlyName));
}

// The store entry named by a subject text, or the chosen store signer for empty text.
StoreEntry entryFor(Store& store, const std::string& subjectText)
{
    if (!subjectText.empty()) return store.entryWithSubject(subjectText);
    State& s = state();
    // The two refusals are kept apart: with no signer there is nothing to fall back on, while a
    // PFX signer exists but has no store entry to look up.
    if (!s.hasSigner) throw Failure(Code::noSigner, "no certificate named and no signer chosen");
    if (!s.signer.fromStore()) throw Failure(Code::noMatch, "the chosen signer comes from a PFX file, not the store");
    // Looks the signer up again by id, in the store the caller opened, so the entry returned
    // belongs to that store.
    return store.entryWithId(s.signer.id);
}

// Writes the key and certificate of the store entry named by `subjectText` to the PFX file that
// `pathFor` names for its certificate.
void exportEntry(const std::string& subjectText, const std::string& password,
                 const std::function<std::string(X509*)>& pathFor, const std::string& friendlyName)
{
    checkNewPassword(password);
    auto store = Store::open(false);
    auto entry = entryFor(*store, subjectText);
    // The key is taken out of the store before the path is worked out, so a key that cannot be
    // extracted ends the export with no file written.
    auto key = store->extractKey(entry.key);
    const std::string path = pathFor(entry.x509.get());
    // The empty chain means the new file holds just the key and its own certificate. Without a
    // friendly name the entry's store label is used.
    writeUserFile(path, makePfx(key.get(), entry.x509.get(), {}, password,
                                friendlyName.empty() ? entry.certificate.label : friendlyName));
    // Recorded only after the write succeeded, so the GetExportedPfx exports keep naming the last
    // file that was really written.
    state().exportedPfxPath = path;
}

// Names the file for a folder export. A preset default name is used exactly as given, with no
// ".pfx" added. Otherwise the certificate's common name is made usable: "Ann/Lee" becomes
// "Ann_Lee.pfx", and an empty name, "." or ".." becomes "certificate.pfx".
std::string exportFileName(X509* certificate)
{
    const State& s = state();
    if (!s.defaultPfxFileName.empty()) return s.defaultPfxFileName;
    std::string name = certificateField(certificate, Field::commonName);
    // A slash would turn part of the name into a folder, and a NUL would cut the path short in
    // system calls.
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "certificate";
    return name + ".pfx";
}

// Joins with exactly one slash: "/a" or "/a/" with "b.pfx" both give "/a/b.pfx". An empty folder
// or an absolute file leaves the file as it is, so "/a" with "/c/b.pfx" gives "/c/b.pfx".
std::string pfxPathIn(const std::string& folder, const std::string& file)
{
    if (folder.empty() || (!file.empty() && file.front() == '/')) return file;
    return folder.back() == '/' ? folder + file : folder + "/" + file;
}

void selectFromPfx(const std::string& path, const std::string& password, const std::string& subjectText)
{
    auto pfx = readPfx(path, password);
    // The subject text is a case-sensitive substring of the full subject name, and empty text
    // accepts any certificate. The check must precede choosePfxSigner, which is handed the
    // contents by move; a mismatch thus leaves the current signer alone.
    if (!subjectText.empty() &&
        nameText(X509_get_subject_name(pfx.certificate.get())).find(subjectText) == std::string::npos)
        throw Failure(Code::noMatch, "the PFX certificate's subject does not contain \"" + subjectText + "\"");
    choosePfxSigner(std::move(pfx), path);
}

// Both subject-based store selections end here; they differ only in the skip count handed to the
// lookup.
void selectFromStore(const std::string& subjectText, int32_t skip)
{
    auto store = Store::open(false);
    chooseStoreSigner(store->entryWithSubject(subjectText, skip));
}

}  // namespace

// ---- PFX files -------------------------------------------------------------------------------

CAPI_EXPORT Number QueryPfxInfo(Text path, Text password, Text, Number, Number)
{
    // Opens the file and makes its certificate the described one, so that the GetCert exports can
    // report on it. It does not choose a signer. The last three parameters are ignored.
    return statusCall([&] {
        auto pfx = readPfx(required(path, "PFX path"), arg(password));
        describe(pfx.certificate.get());
    });
}

// Answers with text: "0" when the file opens with the password, else the failure's code in
// decimal. The contents are dropped, so neither the signer nor the described certificate changes.
CAPI_EXPORT Text CheckPfxFile(Text path, Text password)
{
    return textCall(Clears::error, [&] {
        try {
            readPfx(required(path, "PFX path"), arg(password));
            return std::string("0");
        } catch (const Failure& f) {
            // The failure is caught here to become the returned text, so it must be recorded by
            // hand for the error exports to report it too.
            recordFailure(f.code, f.what(), f.detailCode, f.detail);
            return std::to_string(static_cast<Number>(f.code));
        }
    });
}

CAPI_EXPORT Number ChangePfxPasswd(Text path, Text oldPassword, Text newPassword, Text target, Number)
{
    return statusCall([&] {
        const std::string source = required(path, "PFX path");
        // Without a target the source file is replaced in place.
        const std::string out = arg(target).empty() ? source : arg(target);
        changePassword(source, arg(oldPassword), arg(newPassword), out);
    });
}

CAPI_EXPORT Number ChangePfxPasswdEx(Text path, Text oldPassword, Text newPassword, Text newPasswordAgain, Number)
{
    return statusCall([&] {
        // Compared before the file is read, so a mistyped repetition costs nothing. Unlike
        // ChangePfxPasswd, this export has no target and rewrites the source.
        if (arg(newPassword) != arg(newPasswordAgain))
            throw Failure(Code::badArgument, "the two new passwords differ");
        const std::string source = required(path, "PFX path");
        changePassword(source, arg(oldPassword), arg(newPassword), source);
    });
}

CAPI_EXPORT Number SetDefaultPfxFileName(Text name)
{
    return statusCall([&] {
        const std::string value = arg(name);
        // Empty text is let through on purpose: it removes the preset, and exportFileName goes
        // back to the certificate's common name.
        if (!value.empty() && !isPlainFileName(value))
            throw Failure(Code::badArgument, "a PFX file name cannot hold a folder: " + value);
        state().defaultPfxFileName = value;
    });
}

CAPI_EXPORT Number PresetPasswdLengthRange(Number minimum, Number maximum)
{
    return statusCall([&] {
        // A maximum of 0 means no upper limit, so it is left out of the comparison: (8, 0) is
        // accepted and (10, 8) is refused. Both values are checked before either is stored, so a
        // refused call keeps the old pair.
        if (minimum < 0 || maximum < 0 || (maximum > 0 && minimum > maximum))
            throw Failure(Code::badArgument, "the password length range is not 0 <= minimum <= maximum");
        state().minPasswordLength = minimum;
        state().maxPasswordLength = maximum;
    });
}

// ---- the store: import and export ------------------------------------------------------------

CAPI_EXPORT Number ImportPfxToIE(Text path, Text password, Text nickname, Number flags, Number)
{
    return statusCall([&] {
        const std::string file = required(path, "PFX path");
        // Read before the store is opened, so a wrong password or damaged file is reported without
        // opening it for writing.
        auto pfx = readPfx(file, arg(password));
        auto store = Store::open(true);
        // Only the lowest bit of flags counts here: 1 and 3 pass true, 0 and 2 pass false.
        store->importKeyAndCertificate(pfx.key.get(), pfx.certificate.get(), pfx.chain, labelFor(pfx, arg(nickname)),
                                       (flags & 1) != 0);
        // The path and the described certificate change only once the import has gone through.
        state().importedPfxPath = file;
        describe(pfx.certificate.get());
    });
}

CAPI_EXPORT Text GetImportedPfxFilePath() { return textCall(Clears::nothing, [] { return state().importedPfxPath; }); }
CAPI_EXPORT Text GetImportedPfxFileName()
{
    // Derived from the stored path on each call, so it cannot disagree with
    // GetImportedPfxFilePath.
    return textCall(Clears::nothing, [] { return fileNameOf(state().importedPfxPath); });
}

CAPI_EXPORT Number ExportPfxFromIE(Text subjectText, Text folder, Text password, Number, Number)
{
    return statusCall([&] {
        const std::string into = required(folder, "folder");
        // Checked up front to tell a path that is some other kind of file from one that does not
        // exist, before the key is extracted.
        if (!lumivane::isDirectory(into)) {
            if (lumivane::fileExists(into)) throw Failure(Code::notAFile, "not a folder: " + into);
            throw Failure(Code::fileMissing, "the folder does not exist: " + into);
        }
        // The file name depends on the certificate, which is known only after exportEntry has
        // found the entry; hence a function is passed and not a finished path.
        exportEntry(arg(subjectText), arg(password),
                    [&](X509* certificate) { return pfxPathIn(into, exportFileName(certificate)); }, {});
    });
}

CAPI_EXPORT Number CAPI_ExportPKCS12(Text subjectText, Number, Number, Text password, Text path, Text friendlyName)
{
    return statusCall([&] {
        const std::string file = required(path, "PFX path");
        // The caller names the whole path, so the function ignores the certificate, and the preset
        // default file name plays no part.
        exportEntry(arg(subjectText), arg(password), [&](X509*) { return file; }, arg(friendlyName));
    });
}

CAPI_EXPORT Text GetExportedPfxFilePath() { return textCall(Clears::nothing, [] { return state().exportedPfxPath; }); }
CAPI_EXPORT Text GetExportedPfxFileName()
{
    return textCall(Clears::nothing, [] { return fileNameOf(state().exportedPfxPath); });
}

// ---- choosing a signer -----------------------------------------------------------------------

CAPI_EXPORT Number SelectSigner(Text subjectText, Number, Number)
{
    return statusCall([&] { selectFromStore(arg(subjectText), 0); });
}

CAPI_EXPORT Number SelectSignerTSE(Text subjectText, Number index)
{
    return statusCall([&] {
        // The index is the number of matching entries to skip, so 0 chooses the same entry as
        // SelectSigner.
        if (index < 0) throw Failure(Code::indexOutOfRange, "the index is negative");
        selectFromStore(arg(subjectText), index);
    });
}

CAPI_EXPORT Number SelectSignerExOrder(Digits digits)
{
    // The array has no length: only its first digit, which the caller always passes, is read.
    return statusCall([&] {
        if (!digits) throw Failure(Code::badArgument, "no digits");
        auto store = Store::open(false);
        // Here the digit is a position in the whole store listing, the same index the GetIECert
        // exports take, and no subject is matched.
        chooseStoreSigner(store->entryAt(digits[0]));
    });
}

CAPI_EXPORT Number SelectSignerEx(Text pfxPath, Text folder, Text password, Text subjectText, Text, Number, Number)
{
    return statusCall([&] {
        // An absolute pfxPath makes the folder irrelevant; a relative one is joined to it.
        // SelectSignerEx2 takes the path as it is.
        selectFromPfx(pfxPathIn(arg(folder), required(pfxPath, "PFX path")), arg(password), arg(subjectText));
    });
}

CAPI_EXPORT Number SelectSignerEx2(Text pfxPath, Text password, Text subjectText, Number, Text, Number, Number)
{
    return statusCall([&] { selectFromPfx(required(pfxPath, "PFX path"), arg(password), arg(subjectText)); });
}

CAPI_EXPORT Text GetSignerPfxFilePath() { return textCall(Clears::nothing, [] { return state().signerPfxPath; }); }
CAPI_EXPORT Text GetSignerPfxFileName()
{
    return textCall(Clears::nothing, [] { return fileNameOf(state().signerPfxPath); });
}
