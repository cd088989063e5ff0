// A per-process cache of facts about files, never pruned. The lock is held only to look up or
// store, never while a fact is computed: two threads that miss at once both compute it, and
// the later store wins. Failed answers are stored like any other.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pivane::core {

template <class Fact>
class FactCache {
 public:
  std::optional<Fact> find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = facts_.find(key);
    if (it == facts_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string key, Fact fact) {
    std::lock_guard lock(mutex_);
    facts_.insert_or_assign(std::move(key), std::move(fact));
  }
  // The cached fact, else `compute()` run without the lock and stored.
  template <class Compute>
  Fact get(std::string_view key, Compute compute) {
    if (auto known = find(key)) return *std::move(known);
    Fact fact = compute();
    store(std::string(key), fact);
    return fact;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Fact, std::less<>> facts_;
};

}  // namespace pivane::core
