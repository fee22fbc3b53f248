// The kinds of rows of the two card method tables. The code of an answer is what sets them
// apart: the binding's status (0 once the export was found), a fixed -1, or 0 whenever the
// module is loaded (the forwarding row that every table has). Only a code of 0 counts as a use
// of the module.
#pragma once

#include <string_view>

#include "components/method_rows.h"

namespace lumivane::card_rows {

using P = TextParam;
using N = NumberParam;

// The code is the binding's status: 0 when the export was called, -1 when it is missing.
template <class Module>
struct StatusRow {
    template <class Result, class... Args, class... Sources>
    MethodRow operator()(std::u16string_view name, const Export<Result(Args...)>& e, Sources... sources) const {
        return answering(answerFormOf<Result>(),
                         moduleRow<const Module>(name, [&e, held = std::make_tuple(sources...)](
                                                           const Module& m, const ComponentCommand& c) {
                             if (m.loaded != 1) return notLoadedAnswer<Result>();
                             int32_t status = -1;
                             const auto result = callWithSourcesAndStatus(m.binding, e, status, c, held);
                             return exportAnswer(status, result);
                         }));
    }
};

// The code is always -1, also when the component did the work: the page reads the value only.
template <class Module>
using AlwaysFailedRow = ForwardingRow<Module, -1>;

}  // namespace lumivane::card_rows
