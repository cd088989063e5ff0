// A per-process cache of facts about files, packages and images. The lock is held only to
// look up or store, never while a fact is computed: two threads that miss at once both
// compute it, and the later store wins. Failed answers are stored like any other. The keys
// come from what runs on the PC and from the page, so the cache holds at most `capacity`
// facts and lets the oldest go first; that is far more than one PC lists.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pivane::core {

inline constexpr std::size_t kFactCacheCapacity = 4096;

template <class Fact>
class FactCache {
 public:
  explicit FactCache(std::size_t capacity = kFactCacheCapacity) : capacity_(capacity) {}

  std::optional<Fact> find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = facts_.find(key);
    if (it == facts_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string key, Fact fact) {
    std::lock_guard lock(mutex_);
    auto [it, added] = facts_.insert_or_assign(key, std::move(fact));
    if (!added) return;
    order_.push_back(std::move(key));
    while (facts_.size() > capacity_ && !order_.empty()) {
      facts_.erase(order_.front());
      order_.pop_front();
    }
  }
  // The cached fact, else `compute()` run without the lock and stored.
  template <class Compute>
  Fact get(std::string_view key, Compute compute) {
    if (auto known = find(key)) return *std::move(known);
    Fact fact = compute();
    store(std::string(key), fact);
    return fact;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return facts_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::map<std::string, Fact, std::less<>> facts_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace pivane::core
