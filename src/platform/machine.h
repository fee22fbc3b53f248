// What a component may tell a page about the machine it runs on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lumivane {

// The kernel's name and release ("Linux 6.1.0-18-amd64"); empty when the kernel does not say.
std::string kernelNameAndRelease();

// The link-layer address of the first network interface that is not the loopback and has a
// six-byte address other than all zeros; nullopt when there is none.
std::optional<std::array<uint8_t, 6>> firstHardwareAddress();

// This process's id.
uint32_t processId();

// Whether this process runs with the system's administrator rights (as root).
bool processElevated();

}  // namespace lumivane
