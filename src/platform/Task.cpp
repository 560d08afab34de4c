/*
 * Cancellation travels down a tree of scopes: a child registers a hook on its parent, and
 * cancelling the parent runs that hook, which cancels the child in turn. Neither side keeps the
 * other alive.
 */
#include "platform/Task.hpp"

namespace quendrift {

std::shared_ptr<CancelScope> CancelScope::make(const std::shared_ptr<CancelScope>& parent) {
    std::shared_ptr<CancelScope> scope(new CancelScope());
    if (parent) {
        if (parent->isCancelled()) {
            scope->cancelled_ = true;
        } else {
            std::weak_ptr<CancelScope> weak = scope;
            scope->parent_ = parent;
            scope->parentHook_ = parent->onCancel([weak] {
                if (auto child = weak.lock()) child->cancel();
            });
        }
    }
    return scope;
}

CancelScope::~CancelScope() {
    if (auto parent = parent_.lock()) parent->removeHook(parentHook_);
}

void CancelScope::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto keep = shared_from_this();  // a hook may drop the last other reference
    // Hooks run from a moved-out map, so one that calls removeHook cannot disturb this loop; a
    // hook already taken still runs.
    auto hooks = std::move(hooks_);
    hooks_.clear();
    for (auto& [id, fn] : hooks) fn();
}

CancelScope::HookId CancelScope::onCancel(std::function<void()> fn) {
    if (cancelled_) return 0;
    HookId id = nextHook_++;
    hooks_.emplace(id, std::move(fn));
    return id;
}

void CancelScope::removeHook(HookId id) {
    if (id) hooks_.erase(id);
}

}  // namespace quendrift
