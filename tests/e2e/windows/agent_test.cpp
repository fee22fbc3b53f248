// The Windows agent as a page sees it: lumivane45.exe in a copy of the staged program folder
// (LUMIVANE_WINDOWS_STAGE, made by scripts/stage.sh --windows), started headless on a free
// loopback port, asked over HTTPS by a client that trusts only the staged CA. The fixture DLLs
// in the folder export decorated names only and write each call to a log file.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/windows/windows_e2e.h"
#include "platform/profile.h"
#include "platform/root_store.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "platform/windows/wine.h"
#include "tpm/tpm_test_support.h"

namespace {

namespace fs = std::filesystem;
using lumivane::test::freeLocalPort;
using lumivane::test::readText;
using lumivane::test::writeText;
using lumivane::windows::underWine;
using lumivane::windows::UniqueHandle;
using lumivane::windows::widen;

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        static int count = 0;
        path_ = fs::temp_directory_path() /
                ("lumivane-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A copy of the staged folder and the agent started in it with NOTRAY; its output goes to a file,
// its environment adds the fixture's variables.
class WindowsAgent {
public:
    WindowsAgent() {
        fs::copy(LUMIVANE_WINDOWS_STAGE, folder(), fs::copy_options::recursive);
        fs::create_directories(root_.path() / "tmp");
    }
    ~WindowsAgent() { stop(); }
    WindowsAgent(const WindowsAgent&) = delete;
    WindowsAgent& operator=(const WindowsAgent&) = delete;

    fs::path folder() const { return root_.path() / "program"; }
    fs::path fixtureLog() const { return root_.path() / "calls.log"; }

    // Starts the agent and waits until it announces its port; false when it ends or says nothing
    // for 60 seconds.
    bool start() {
        writeText(folder() / "setting.ini", "[Agent]\nport=" + std::to_string(freeLocalPort()) + "\n");
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const UniqueHandle output(CreateFileW((root_.path() / "agent.out").wstring().c_str(), FILE_APPEND_DATA,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!output.valid()) return false;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = output.get();
        startup.hStdError = output.get();
        std::wstring line = L"\"" + (folder() / "lumivane45.exe").wstring() + L"\" NOTRAY";
        std::wstring environment = environmentBlock();
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(),
                            folder().wstring().c_str(), &startup, &process))
            return false;
        process_ = UniqueHandle(process.hProcess);
        CloseHandle(process.hThread);
        const std::regex serving("serving https://localhost:([0-9]+)/");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch match;
            const std::string text = this->output();
            if (std::regex_search(text, match, serving)) {
                port_ = std::stoi(match[1]);
                return true;
            }
            if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() {
        if (!process_.valid()) return;
        TerminateProcess(process_.get(), 0);
        WaitForSingleObject(process_.get(), 10000);
        process_.reset();
    }

    std::string output() const { return readText(root_.path() / "agent.out"); }
    int port() const { return port_; }

    std::unique_ptr<httplib::SSLClient> client() const {
        auto c = std::make_unique<httplib::SSLClient>("localhost", port_);
        c->set_ca_cert_path((folder() / "VESK.crt").string().c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(60, 0);
        return c;
    }

    // GET /VESK with `params`; the body of a 200 answer, or a text saying what else came.
    std::string get(const httplib::Params& params) const {
        const auto res = client()->Get("/VESK", params, httplib::Headers{});
        if (!res) return "no answer: " + httplib::to_string(res.error());
        if (res->status != 200) return "status " + std::to_string(res->status);
        return res->body;
    }

    std::string exec(const std::string& token, const std::string& method,
                     const std::vector<std::string>& params = {}) const {
        httplib::Params fields{{"DLLToken", token}, {"ExecMethod", method}};
        for (size_t i = 0; i < params.size(); ++i) fields.emplace("Param" + std::to_string(i + 1), params[i]);
        return get(fields);
    }

    // The token of an InitDLL answer "||0||token||", or empty for any other answer.
    std::string openSession(const std::string& kind, std::string* answer = nullptr) const {
        const std::string text = get({{"InitDLL", kind}});
        if (answer) *answer = text;
        std::smatch match;
        static const std::regex token(R"(^\|\|0\|\|([0-9]+)\|\|$)");
        return std::regex_match(text, match, token) ? std::string(match[1]) : std::string();
    }

private:
    // This process's environment with the fixture's call log and answer, the temporary folders
    // inside the test, and no grace before the sessions end.
    std::wstring environmentBlock() const {
        std::vector<std::wstring> entries;
        if (wchar_t* current = GetEnvironmentStringsW()) {
            for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) entries.emplace_back(entry);
            FreeEnvironmentStringsW(current);
        }
        const std::wstring tmp = (root_.path() / "tmp").wstring();
        for (const std::wstring& entry : {L"LUMIVANE_FIXTURE_LOG=" + fixtureLog().wstring(),
                                           std::wstring(L"LUMIVANE_FIXTURE_RESULT=17"), L"TMP=" + tmp, L"TEMP=" + tmp,
                                           std::wstring(L"LUMIVANE_SHUTDOWN_GRACE_MS=0")})
            entries.push_back(entry);
        std::wstring block;
        for (const std::wstring& entry : entries) {
            block += entry;
            block += L'\0';
        }
        block += L'\0';
        return block;
    }

    TempFolder root_;
    UniqueHandle process_;
    int port_ = 0;
};

class WindowsAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};

TEST_F(WindowsAgentTest, TpmSessionAnswersItsVersion) {
    WindowsAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const std::string token = agent.openSession("TPM");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(agent.exec(token, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(agent.exec(token, "GetAgentVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(agent.exec(token, "GenAuthenCode"), "||0||3006||");
}

// A page's device key through the agent, in the user's NCrypt key store. Wine keeps no persisted
// ECDSA keys: there the page gets the store's failure codes; on Windows it makes the key, chooses
// it and signs with it (the key is replaced by each run, under one name).
TEST_F(WindowsAgentTest, TpmSessionKeysLiveInTheUsersKeyStore) {
    WindowsAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const std::string token = agent.openSession("TPM");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(agent.exec(token, "setProvider", {"0"}), "||0||1001||") << "the TPM is not enabled in install.ini";
    EXPECT_EQ(agent.exec(token, "setProvider", {"1"}), "||0||0||");
    const std::string created = agent.exec(token, "genECCKey", {"windows-e2e"});
    if (underWine()) {
        EXPECT_EQ(created, "||0||2004||");
        EXPECT_EQ(agent.exec(token, "selectSigner", {"windows-e2e"}), "||0||2005||");
        EXPECT_EQ(agent.exec(token, "sign", {"data"}), "||0||2005||");
        return;
    }
    ASSERT_EQ(created, "||0||0||");
    const std::string publicKey = agent.exec(token, "getPubKey");
    EXPECT_EQ(agent.exec(token, "selectSigner", {"windows-e2e"}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "sign", {"challenge"}), "||0||0||");
    const std::string signature = agent.exec(token, "getSignature");
    const std::regex text(R"(\|\|0\|\|([A-Za-z0-9+/=]+)\|\|)");
    std::smatch key, sig;
    ASSERT_TRUE(std::regex_match(publicKey, key, text)) << publicKey;
    ASSERT_TRUE(std::regex_match(signature, sig, text)) << signature;
    EXPECT_TRUE(lumivane::tpmtest::signatureVerifies(key[1].str(), "challenge", sig[1].str()));
}

// The machine's identity as a page reads it: under wine the adapter list answers, and wine's
// PowerShell prints nothing, which makes an empty UUID and chassis type "1".
TEST_F(WindowsAgentTest, TpmSessionReadsTheMachinesIdentity) {
    WindowsAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const std::string token = agent.openSession("TPM");
    ASSERT_FALSE(token.empty());
    const std::string mac = agent.exec(token, "getMacAddress");
    EXPECT_TRUE(std::regex_match(mac, std::regex(R"(\|\|0\|\|(([0-9a-f]{2}:)*[0-9a-f]{2}\n)?\|\|)"))) << mac;
    if (!underWine()) return;
    EXPECT_EQ(agent.exec(token, "getDeviceID"), "||0||||");
    EXPECT_EQ(agent.exec(token, "getDeviceType"), "||0||1||");
}

// InitDLL=CAPI loads the fixture VESKCapiATL.dll, whose exports have decorated names only; each
// method reaches its export with its arguments (the fixture's log) and answers in its form.
TEST_F(WindowsAgentTest, CapiSessionReachesTheLibraryThroughDecoratedNames) {
    WindowsAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    std::string answer;
    const std::string token = agent.openSession("CAPI", &answer);
    ASSERT_FALSE(token.empty()) << answer;
    struct Case {
        std::string method;
        std::vector<std::string> params;
        std::string answer;
        std::string call;
    };
    const std::vector<Case> cases = {
        {"GetErrorCode", {}, "||0||17||", "GetErrorCode()"},
        {"GetIECertCount", {}, "||0||17||", "GetIECertCount()"},
        {"Hash", {"abc", "5"}, "||0||Hash(\"abc\", 5)||", "Hash(\"abc\", 5)"},
        {"CreatePKCS10", {"CN=測試,O=||", "2048", "1"}, "||0||CreatePKCS10(\"CN=測試,O=||\", 2048, 1)||",
         "CreatePKCS10(\"CN=測試,O=||\", 2048, 1)"},
    };
    for (const Case& c : cases) {
        fs::remove(agent.fixtureLog());
        EXPECT_EQ(agent.exec(token, c.method, c.params), c.answer) << c.method;
        const std::string log = readText(agent.fixtureLog());
        EXPECT_NE(log.find(c.call), std::string::npos) << c.method << ": " << log;
    }
}

// The common frame's answers to what no method handles, byte for byte.
TEST_F(WindowsAgentTest, TheCommonFrameAnswersErrorsExactly) {
    WindowsAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_EQ(agent.exec("12345", "GetVersion"), "||-1||沒有找到指定的 DllToken, 無法執行||");
    auto client = agent.client();
    const auto bad = client->Get("/VESK?DLLToken=1&ExecMethod=%C3%28");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    EXPECT_EQ(bad->get_header_value("EXCEPTION_WHAT"), "bad conversion");
    for (const char* path : {"/VESK/", "/vesk", "/other"}) {
        const auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    EXPECT_FALSE(agent.openSession("TPM").empty()) << "still serving";
}

// A component library changed after the list was signed: every InitDLL is refused, whichever
// kind it asks for.
TEST_F(WindowsAgentTest, TheComponentCheckRefusesAChangedLibrary) {
    WindowsAgent agent;
    const fs::path library = agent.folder() / "VESKCapiATL.dll";
    const std::string genuine = readText(library);
    ASSERT_FALSE(genuine.empty());
    writeText(library, genuine.substr(0, genuine.size() / 2) + "replaced");
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_EQ(agent.get({{"InitDLL", "CAPI"}}), "||-1||驗證 DLL 檔失敗(3)||");
    EXPECT_EQ(agent.get({{"InitDLL", "TPM"}}), "||-1||驗證 DLL 檔失敗(3)||");
}

// The installation's CA (DER) from the folder's VESK.crt (PEM).
std::string caDer(const fs::path& folder) {
    const std::string pem = readText(folder / "VESK.crt");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    const int size = ca ? i2d_X509(ca, &der) : -1;
    X509_free(ca);
    if (size <= 0) return {};
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

// The user's Firefox on Windows: profiles.ini in %APPDATA%\Mozilla\Firefox naming one profile under
// its Profiles folder and one elsewhere (IsRelative=0); removed with the object, the CA's entry in
// the user's Root store too.
class WindowsFirefox {
public:
    WindowsFirefox() {
        wchar_t appData[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData);
        folder_ = fs::path(appData) / "Mozilla" / "Firefox";
        existed_ = fs::exists(folder_);
        relative_ = folder_ / "Profiles" / "lumivane-e2e.default-release";
        absolute_ = elsewhere_.path() / "work profile";
        fs::create_directories(relative_);
        writeText(relative_ / "prefs.js", "");
        fs::create_directories(absolute_);
        writeText(absolute_ / "times.json", "{}");
        if (!existed_) {
            writeText(folder_ / "profiles.ini",
                      "[General]\r\nStartWithLastProfile=1\r\n\r\n[Profile0]\r\nName=default-release\r\n"
                      "IsRelative=1\r\nPath=Profiles/lumivane-e2e.default-release\r\n\r\n[Profile1]\r\nName=work\r\n"
                      "IsRelative=0\r\nPath=" + absolute_.string() + "\r\n");
        }
    }
    ~WindowsFirefox() {
        std::error_code ignored;
        if (existed_) {
            fs::remove_all(relative_, ignored);
        } else {
            fs::remove_all(folder_, ignored);
        }
        if (!ca_.empty()) lumivane::removeUserRootCertificate(ca_);
    }
    WindowsFirefox(const WindowsFirefox&) = delete;
    WindowsFirefox& operator=(const WindowsFirefox&) = delete;

    bool ownsTheIni() const { return !existed_; }
    fs::path relativeProfile() const { return relative_; }
    fs::path absoluteProfile() const { return absolute_; }
    void forgetCaAtTheEnd(std::string ca) { ca_ = std::move(ca); }

private:
    TempFolder elsewhere_;
    fs::path folder_, relative_, absolute_;
    bool existed_ = false;
    std::string ca_;
};

// At its start the agent makes the user's browsers trust it: the installation's CA goes into the
// user's Root store (which Edge and Chrome trust and Firefox imports), and every Firefox profile
// that profiles.ini names gets its override entries.
TEST_F(WindowsAgentTest, AtItsStartTheUsersBrowsersTrustIt) {
    WindowsFirefox firefox;
    WindowsAgent agent;
    const std::string ca = caDer(agent.folder());
    ASSERT_FALSE(ca.empty());
    firefox.forgetCaAtTheEnd(ca);
    lumivane::removeUserRootCertificate(ca);
    // No certutil, as on a Windows PC (wine would find the default /usr/bin/certutil of Linux):
    // only the override entries are written.
    ASSERT_TRUE(lumivane::writeProfileString((agent.folder() / "install.ini").string(), "Install", "certutilPath",
                                             "C:\\no\\certutil.exe"));
    ASSERT_TRUE(agent.start()) << agent.output();

    std::vector<fs::path> profiles = {firefox.relativeProfile()};
    if (firefox.ownsTheIni()) profiles.push_back(firefox.absoluteProfile());
    const std::string entry = "localhost:" + std::to_string(agent.port());
    for (const fs::path& profile : profiles) {
        std::string overrides;
        for (int i = 0; i < 200 && overrides.find(entry) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            overrides = readText(profile / "cert_override.txt");
        }
        EXPECT_NE(overrides.find(entry), std::string::npos) << profile.string() << "\n" << overrides;
    }
    EXPECT_EQ(lumivane::userRootHoldsCertificate(ca), true) << agent.output();
}

}  // namespace
