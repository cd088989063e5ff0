// Named kernel objects of the user's session: a mutex that marks that a program runs.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace pivane::platform {

inline constexpr std::uint32_t kErrorAlreadyExists = 183;

// An open handle to a named mutex; closing it (the destructor) lets go of the object, which
// goes when its last handle closes or its last holder's process ends.
class MutexHandle {
 public:
  virtual ~MutexHandle() = default;
  // The system reported ERROR_ALREADY_EXISTS: another handle to the name was open, and the
  // initial ownership asked for was not granted.
  virtual bool already_existed() const = 0;
};

class NamedObjects {
 public:
  virtual ~NamedObjects() = default;
  // CreateMutex in the session's namespace.
  [[nodiscard]] virtual Result<std::unique_ptr<MutexHandle>> create_mutex(std::string_view name,
                                                                          bool initially_owned) = 0;
};

}  // namespace pivane::platform
