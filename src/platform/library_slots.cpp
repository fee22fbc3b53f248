// The process-wide blocks of plain data (processSlot): one table in the program, reached by every
// copy of our code that the program loads.
#include "platform/library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Block {
    size_t size = 0;
    void* data = nullptr;
};

// Never destroyed: a component library unloaded at exit (its destructor functions run after the
// program's static objects are gone) may still reach it.
struct Blocks {
    std::mutex mutex;
    std::map<std::string, Block> named;
};

Blocks& blocks() {
    static Blocks* const table = new Blocks();
    return *table;
}

using SlotFunction = void* (*)(const char*, size_t, void (*)(void*));

// The program's table when the program exports it, else this copy's own.
SlotFunction hostSlotFunction() {
#ifdef _WIN32
    const auto found = reinterpret_cast<SlotFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "lumivane_process_slot")));
#else
    const auto found = reinterpret_cast<SlotFunction>(::dlsym(RTLD_DEFAULT, "lumivane_process_slot"));
#endif
    return found ? found : &lumivane_process_slot;
}

}  // namespace

extern "C" void* lumivane_process_slot(const char* name, size_t size, void (*construct)(void* block)) {
    if (!name || size == 0 || !construct) return nullptr;
    Blocks& table = blocks();
    std::lock_guard lock(table.mutex);
    Block& block = table.named[name];
    if (block.data) return block.size == size ? block.data : nullptr;
    block.data = ::operator new(size, std::align_val_t(alignof(std::max_align_t)));
    std::memset(block.data, 0, size);
    block.size = size;
    construct(block.data);
    return block.data;
}

namespace lumivane {

void* processSlot(const char* name, size_t size, void (*construct)(void* block)) {
    static const SlotFunction host = hostSlotFunction();
    return host(name, size, construct);
}

}  // namespace lumivane
