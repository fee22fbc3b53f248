// How an export runs: under the component's lock, with every failure caught and turned into the
// error code and message of the state. Each export is one call of these with a small body.
#pragma once

#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "common/text.h"
#include "error.h"
#include "exports.h"
#include "state.h"

namespace lumivane::capi {

// Whether a call starts by clearing the last error: calls that do work do; calls that only
// read what an earlier call left (GetCert..., GetImportedPfxFilePath...) keep it unless they fail.
enum class Clears { error, nothing };

inline void recordFailure(Code code, const std::string& message, int32_t detailCode = 0, const std::string& detail = {})
{
    State& s = state();
    s.errorCode = static_cast<int32_t>(code);
    s.errorMessage = message;
    s.capiCode = detailCode;
    s.capiMessage = detail;
}

inline void clearError()
{
    recordFailure(Code::ok, {});
}

// Runs `body` and gives its value; on failure records it and gives `onFailure(code)`.
template <class Body, class OnFailure>
auto guarded(Clears clears, Body&& body, OnFailure&& onFailure) -> decltype(body())
{
    std::lock_guard lock(stateLock());
    try {
        if (clears == Clears::error) clearError();
        return body();
    } catch (const Failure& f) {
        recordFailure(f.code, f.what(), f.detailCode, f.detail);
        return onFailure(f.code);
    } catch (const BadConversion&) {
        recordFailure(Code::badArgument, "a text argument is not valid UTF-16");
        return onFailure(Code::badArgument);
    } catch (const std::bad_alloc&) {
        recordFailure(Code::cryptoFailure, "out of memory");
        return onFailure(Code::cryptoFailure);
    } catch (const std::exception& e) {
        recordFailure(Code::cryptoFailure, std::string("internal failure: ") + e.what());
        return onFailure(Code::cryptoFailure);
    }
}

// A number export whose body does the work: 0, or the failure's code.
template <class Body>
Number statusCall(Body&& body)
{
    return guarded(Clears::error, [&]() -> Number { body(); return 0; },
                   [](Code code) { return static_cast<Number>(code); });
}

// A number export that answers a value (a count, bits): the value, or -1 on failure.
template <class Body>
Number valueCall(Clears clears, Body&& body)
{
    return guarded(clears, [&]() -> Number { return body(); }, [](Code) -> Number { return -1; });
}

// A text export: the body's UTF-8 text as UTF-16, kept by the library until the same export is
// called again; empty text on failure. Each body type has its own buffer. (Not a thread_local
// one: a thread that has touched a library's thread_local object with a destructor keeps the
// library loaded until the thread ends, and the agent loads a copy of the library per session.)
template <class Body>
Text textCall(Clears clears, Body&& body)
{
    static std::u16string kept;
    std::u16string text = guarded(clears, [&]() -> std::u16string { return utf8ToUtf16(body()); },
                                  [](Code) { return std::u16string(); });
    std::lock_guard lock(stateLock());
    kept = std::move(text);
    return kept.c_str();
}

// An argument's UTF-8 text; a null pointer is empty text.
inline std::string arg(Text text)
{
    return text ? utf16ToUtf8(std::u16string_view(text)) : std::string();
}

// An argument that must not be empty.
inline std::string required(Text text, const char* what)
{
    std::string value = arg(text);
    if (value.empty()) throw Failure(Code::badArgument, std::string("empty ") + what);
    return value;
}

inline constexpr const char* kNotSupported = "not supported by this component";

}  // namespace lumivane::capi
