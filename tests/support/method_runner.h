// Runs a row of a method table as the session frame does: with settings and a logger of the test's.
#pragma once

#include <optional>
#include <span>

#include "sessions/method_table.h"
#include "sessions/module_kinds.h"
#include "app/logger.h"
#include "app/settings.h"

namespace lumivane::test {

struct MethodRunner {
    CSettingFile settings;
    AppLogger log;
    ModuleEnvironment env{nullptr, &log};

    std::optional<MethodAnswer> operator()(std::span<const MethodRow> rows, ComponentModule& module,
                                           const ComponentCommand& command) {
        MethodContext context{settings, log, env};
        return runMethodRow(rows, module, command, context);
    }
};

}  // namespace lumivane::test
