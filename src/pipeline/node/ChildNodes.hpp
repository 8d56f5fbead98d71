// Access to the children of composite nodes. A node made from ready properties creates no children,
// so every operation that needs one asks here and gets an error naming node and child instead of an
// empty handle.
#pragma once

#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/pipeline/Subnode.hpp"

namespace zel {
namespace node {
namespace detail {

template <typename T>
T& requireChild(const Subnode<T>& handle, const char* node, const char* child) {
    if(!handle.get()) throw std::runtime_error(fmt::format("{} was built from properties and has no child '{}'", node, child));
    return *handle;
}

/// The entry `name` of a Sync child's input map, or `placeholder` when the child does not exist.
template <typename SyncType>
Node::Input& syncInputOr(const Subnode<SyncType>& sync, const char* name, Node::Input& placeholder) {
    return sync.get() ? sync->inputs[name] : placeholder;
}

}  // namespace detail
}  // namespace node
}  // namespace zel
