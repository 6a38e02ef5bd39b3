// Guarded<T>: one process-wide value behind its own mutex, with a poisoned flag.
//
// A holder whose change throws marks the value poisoned. From then on writers skip their change
// (update() returns false without running it) and readers get a default-constructed T, so a failed
// thread is never fatal to the others. All access goes through the lock; callers never hold two
// Guarded locks at a time, and do no file or network work inside a change.
//
// Process-wide values are declared as `inline Guarded<T>& NAME = *new Guarded<T>();`: made once
// and never destroyed, so a thread still running while the process exits never meets a
// destroyed value.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs change(T&) under the lock. Returns false, without running it, when the value is
  // poisoned. An exception from change poisons the value and propagates to the caller.
  template <class F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(change)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // Returns look(const T&) computed under the lock, or nothing when the value is poisoned.
  template <class F>
  auto read(F&& look) const -> std::optional<std::invoke_result_t<F, const T&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    return std::forward<F>(look)(value_);
  }

  // A full copy of the value, or a default-constructed T when poisoned.
  T copy() const {
    std::lock_guard lock(mutex_);
    return poisoned_ ? T{} : value_;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};
