// What a component may tell a page about the machine it runs on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// The kernel's name and release ("Linux 6.1.0-18-amd64"); empty when the kernel does not say.
std::string kernelNameAndRelease();

// The link-layer address of the first network interface that is not the loopback and has a
// six-byte address other than all zeros; nullopt when there is none.
std::optional<std::array<uint8_t, 6>> firstHardwareAddress();

// Where the machine's identity for a page (its firmware UUID, its chassis type and its first
// network adapter) comes from: sysfs files, which tpm/device_identity reads (Linux), or the
// system's own interfaces below (Windows).
bool machineIdentityInSysfs();

enum class IdentityQuery { machineUuid, chassisType };

// Runs the system's query of one identity field unseen and returns all it printed, standard error
// included (Windows: PowerShell running a WMI command-line query). nullopt when it could not be
// started, and on a system whose identity is in sysfs.
std::optional<std::string> runIdentityQuery(IdentityQuery query);

// The address bytes of the first adapter of the system's adapter list, as many as it has (none
// for an adapter without an address). nullopt when the list cannot be read, and on a system
// whose identity is in sysfs.
std::optional<std::vector<uint8_t>> firstAdapterAddress();

// This process's id.
uint32_t processId();

// Whether this process runs with the system's administrator rights (as root).
bool processElevated();

// Whether the user's desktop speaks Traditional Chinese (zh-TW) in the agent's narrow text form,
// which the tooltip and the About text follow. Windows: the user's default locale is "zh-TW" and
// the ANSI code page is 950 (Big5). Linux, whose narrow texts are UTF-8: the first set of
// $LC_ALL, $LC_MESSAGES and $LANG is such a locale (isTraditionalChineseLocale).
bool isTraditionalChineseDesktop();
// Whether a locale name such as "zh_TW.UTF-8" is zh-TW with UTF-8 text.
bool isTraditionalChineseLocale(std::string_view localeName);

}  // namespace lumivane
