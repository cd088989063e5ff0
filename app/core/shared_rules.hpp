// The rules the app edits, behind the rules mutex. Wherever it is taken together with the
// KnownNetwork lock, the rules mutex comes first.
#pragma once

#include <mutex>

#include "common/rules/model.hpp"

namespace pivane::core {

struct SharedRules {
  std::mutex mutex;
  rules::RulesConfig config;
};

}  // namespace pivane::core
