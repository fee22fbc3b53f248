// What the request path and the components do to every value and answer, and to setting.ini at
// every command, each beside its anchor in the same run:
//   UTF-8 to UTF-16 and back of 10 MB of ASCII and of Chinese text, against copying the same
//   bytes, and against converting them one character at a time (the conversion before its
//   ASCII fast path and exact sizing);
//   a load of an unchanged setting.ini (one look at its identity) and a parse of it, against a
//   stat of the file (the least that reading it afresh at every command can cost).
//
// usage: build/bench/text_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/settings.h"
#include "common/text.h"
#include "platform/files.h"

namespace {

using namespace lumivane;

std::string textOf(bool chinese, size_t bytes) {
    const std::string unit = chinese ? "中文簽章測試" : "Pay 100 dollars to Alice. ";
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// The conversion as it was: each code point decoded and checked, appended unit by unit to a
// result reserved at the length of the UTF-8 text.
bool decodeOne(std::string_view s, size_t& pos, char32_t& out) {
    const auto lead = static_cast<uint8_t>(s[pos]);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    size_t extra;
    char32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, min = 0x80, out = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, min = 0x800, out = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, min = 0x10000, out = lead & 0x07;
    } else {
        return false;
    }
    if (pos + extra >= s.size()) return false;
    for (size_t i = 1; i <= extra; ++i) {
        const auto b = static_cast<uint8_t>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return false;
        out = (out << 6) | (b & 0x3F);
    }
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
    pos += extra + 1;
    return true;
}

std::u16string oneByOne(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        char32_t cp;
        if (!decodeOne(utf8, pos, cp)) throw BadConversion();
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

constexpr size_t kTextBytes = size_t{10} << 20;

void CopyBytes(benchmark::State& state) {
    const std::string text = textOf(state.range(0) != 0, kTextBytes);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ToUtf16OneByOne(benchmark::State& state) {
    const std::string text = textOf(state.range(0) != 0, kTextBytes);
    for (auto _ : state) benchmark::DoNotOptimize(oneByOne(text).data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ToUtf16(benchmark::State& state) {
    const std::string text = textOf(state.range(0) != 0, kTextBytes);
    for (auto _ : state) benchmark::DoNotOptimize(utf8ToUtf16(text).data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ToUtf8(benchmark::State& state) {
    const std::u16string text = utf8ToUtf16(textOf(state.range(0) != 0, kTextBytes));
    for (auto _ : state) benchmark::DoNotOptimize(utf16ToUtf8(text).data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

// Arguments: 0 ASCII, 1 Chinese.
BENCHMARK(CopyBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ToUtf16OneByOne)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ToUtf16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ToUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A setting.ini as a first start writes it, in a folder of its own.
struct SettingsFolder {
    std::string folder;
    SettingsSource source;
    SettingsFolder() {
        char pattern[] = "/tmp/lumivane-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        source = {folder + "/setting.ini", std::string(64, 'A'), "ABCD1234-0A1B-2C3D-4E5F"};
        CSettingFile first;
        first.load(source);
    }
    ~SettingsFolder() {
        std::remove(source.path.c_str());
        ::rmdir(folder.c_str());
    }
};

void StatSettings(benchmark::State& state) {
    const SettingsFolder files;
    for (auto _ : state) benchmark::DoNotOptimize(fileIdentity(files.source.path));
}

void LoadUnchangedSettings(benchmark::State& state) {
    const SettingsFolder files;
    // A clock an hour ahead: the file has settled.
    SettingsCache cache([] { return wallClockNanoseconds() + int64_t{3600} * 1000 * 1000 * 1000; });
    CSettingFile settings;
    for (auto _ : state) cache.load(files.source, settings);
    state.counters["parses"] = static_cast<double>(cache.parses());
}

void ParseSettings(benchmark::State& state) {
    const SettingsFolder files;
    // A clock at 1970: the file never settles, every load parses it.
    SettingsCache cache([] { return int64_t{0}; });
    CSettingFile settings;
    for (auto _ : state) cache.load(files.source, settings);
    state.counters["parses"] = static_cast<double>(cache.parses());
}

BENCHMARK(StatSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadUnchangedSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
