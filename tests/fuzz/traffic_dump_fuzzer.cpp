// The traffic log's request and response blocks, for requests of any shape. Besides not
// crashing, a block must be text the log can hold, and for a method that carries PINs or
// passwords it must not depend on the parameter values at all, only on their lengths.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/text.h"
#include "sessions/module_kinds.h"
#include "shell/module_registry.h"
#include "web/traffic_dump.h"
#include "fuzz_support.h"

namespace {

using namespace lumivane;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::array<const char*, 16> kNames = {"InitDLL", "DLLToken", "ExecMethod", "Param1", "Param2",
                                                "Param3",  "Param4",   "Param5",     "Param6", "Param7",
                                                "Param8",  "Param9",   "Param0",     "param1", "Param10",
                                                "ExecMethod"};
constexpr std::array<const char*, 8> kMethods = {"Login", "VerifyPin", "ChangePin", "VerifyServerResponse",
                                                 "GetVersion", "Sign", "ImportPfxToIE", "SymDecrypt"};

bool isParamName(std::string_view name) {
    return name.size() == 6 && name.starts_with("Param") && name[5] >= '1' && name[5] <= '9';
}

std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

std::string queryText(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += percentEncoded(name) + "=" + percentEncoded(value);
    }
    return out;
}

Pairs consumePairs(FuzzedDataProvider& input) {
    Pairs pairs;
    for (int n = input.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        std::string name = input.ConsumeBool() ? kNames[input.ConsumeIntegralInRange<size_t>(0, kNames.size() - 1)]
                                               : input.ConsumeRandomLengthString(12);
        std::string value = name == "ExecMethod" && input.ConsumeBool()
                                ? kMethods[input.ConsumeIntegralInRange<size_t>(0, kMethods.size() - 1)]
                                : input.ConsumeRandomLengthString(input.ConsumeBool() ? 16 : 1200);
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

// The same parameters with every ParamN value replaced by another text of the same length.
// The replacement is one-to-one, so values that were equal stay equal and others stay apart:
// the server library drops repeated identical pairs, and that must happen alike in both.
Pairs withOtherSecrets(Pairs pairs) {
    for (auto& [name, value] : pairs) {
        if (!isParamName(name)) continue;
        for (char& c : value) c = static_cast<char>(static_cast<uint8_t>(c) + 1);
    }
    return pairs;
}

struct Shape {
    std::string method, path;
    httplib::Headers headers;
    bool inParams = false;  // the library parsed the parameters (query or form); else a body
};

httplib::Request request(const Shape& shape, const Pairs& pairs) {
    httplib::Request r;
    r.method = shape.method;
    r.path = shape.path;
    r.headers = shape.headers;
    if (shape.inParams) {
        for (const auto& pair : pairs) r.params.insert(pair);
    } else {
        r.body = queryText(pairs);
    }
    return r;
}

// Whether the agent hides the request's parameters, with the command read as the agent reads it
// (the last ExecMethod of a body counts, repeats included); a secret method always is hidden.
bool paramsHidden(const httplib::Request& r) {
    httplib::Params bodyParams;
    const httplib::Params& params = commandParams(r, bodyParams);
    const auto anyKindKnows = [](std::string_view method) { return isKnownMethod(moduleKinds(), nullptr, method); };
    const bool hidden = dumpMasking(moduleKinds(), params, anyKindKnows).params;
    const std::optional<std::string> method = commandMethod(params);
    FUZZ_CHECK(hidden || !method || !isSecretMethod(moduleKinds(), *method));
    return hidden;
}

void checkBlock(const std::string& block, std::string_view begin, std::string_view end) {
    FUZZ_CHECK(isValidUtf8(block));
    FUZZ_CHECK(block.starts_with(std::string(begin) + " https "));
    FUZZ_CHECK(block.ends_with("\n") && block.find(std::string(end) + " http") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Shape shape;
    shape.method = input.ConsumeRandomLengthString(8);
    shape.path = input.ConsumeRandomLengthString(32);
    for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        std::string name = input.ConsumeRandomLengthString(16);
        shape.headers.emplace(std::move(name), input.ConsumeRandomLengthString(64));
    }
    shape.inParams = input.ConsumeBool();
    const bool rawBody = input.ConsumeBool();
    const Pairs pairs = consumePairs(input);

    httplib::Request r = request(shape, pairs);
    if (rawBody) r.body = input.ConsumeRandomLengthString(1500);
    const std::string block = DumpRequest(moduleKinds(), r, "[B]", "[E]");
    checkBlock(block, "[B]", "[E]");
    // A hidden command's block tells the lengths of its parameters, never their values.
    if (!rawBody && paramsHidden(r)) {
        FUZZ_CHECK(DumpRequest(moduleKinds(), request(shape, withOtherSecrets(pairs)), "[B]", "[E]") == block);
    }

    httplib::Response response;
    response.headers = shape.headers;
    response.body = input.ConsumeRemainingBytesAsString();
    try {
        const std::string answer = DumpResponse(response, "[B]", "[E]");
        checkBlock(answer, "[B]", "[E]");
        FUZZ_CHECK(answer.find("- Body length : " + std::to_string(response.body.size()) + "\n") != std::string::npos);
    } catch (const BadConversion&) {
        // Only a short body that is no UTF-8 cannot be shown; the answers never are such bodies.
        FUZZ_CHECK(response.body.size() <= 1000 && !isValidUtf8(response.body));
    }
    return 0;
}
