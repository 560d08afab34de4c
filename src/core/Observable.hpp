#pragma once

#include "platform/Observers.hpp"

#include <functional>
#include <utility>

namespace quendrift {

// The one channel on which an object announces that one of its observable properties is about to
// change: a dashboard subscribes once and redraws from the object's state after the announcement.
// Main queue only, like the object it belongs to.
class ChangeAnnouncer {
public:
    // Calls `onChange` before every assignment of every property tied to this announcer, as long as
    // the returned subscription lives.
    Subscription observe(std::function<void()> onChange) const { return observers_.add(std::move(onChange)); }

    void announce() const { observers_.call(); }

private:
    Observers<> observers_;
};

// One observable property. Every assignment is announced to its observers, and to its owner's
// announcer, just before the value changes, also when the new value equals the old one: observers
// learn of every write. A writer that must not disturb them (a periodic refresh) uses setIfChanged.
// Main queue only.
template <class T>
class Observable {
public:
    explicit Observable(ChangeAnnouncer& owner, T initial = T{}) : owner_(&owner), value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Announces, then stores. Observers receive the new value while get() still gives the old one.
    void set(T value) {
        owner_->announce();
        observers_.call(value);
        value_ = std::move(value);
    }
    Observable& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // Stores and announces only when the value differs; true when it did.
    bool setIfChanged(T value) {
        if (value_ == value) return false;
        set(std::move(value));
        return true;
    }

    // Calls `onChange` with each newly assigned value, as long as the returned subscription lives.
    Subscription observe(std::function<void(const T&)> onChange) const { return observers_.add(std::move(onChange)); }

private:
    ChangeAnnouncer* owner_;
    T value_;
    Observers<const T&> observers_;
};

}  // namespace quendrift
