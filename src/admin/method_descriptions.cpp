#include "admin/method_reference.h"
namespace lumivane::admin {
// The list is empty; being static, it outlives the returned span.
std::span<const MethodDescription> methodDescriptions() {
    static const std::vector<MethodDescription> d = {};
    return d;
}
}
