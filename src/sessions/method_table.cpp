/*
 * Brings a row's parameter list into the order that MethodShape keeps.
 */
#include "sessions/method_table.h"

#include <algorithm>

namespace lumivane {

MethodShape methodShape(ResultForm result, AnswerCode code, std::vector<ParamUse> params) {
    // unique drops only neighbours, hence the sort; being stable, it lets the first use named for
    // a position win.
    std::stable_sort(params.begin(), params.end(),
                     [](const ParamUse& a, const ParamUse& b) { return a.position < b.position; });
    params.erase(std::unique(params.begin(), params.end(),
                             [](const ParamUse& a, const ParamUse& b) { return a.position == b.position; }),
                 params.end());
    return {std::move(params), result, code};
}

}  // namespace lumivane
