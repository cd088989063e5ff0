// Named mutexes of the session's namespace through CreateMutexW.
#pragma once

#include "platform/named_objects.hpp"

namespace pivane::platform::w32 {

class Win32NamedObjects final : public NamedObjects {
 public:
  // The name goes to the system as given: "Global\" or "Local\" in front chooses the
  // namespace, none means the session's.
  [[nodiscard]] Result<std::unique_ptr<MutexHandle>> create_mutex(std::string_view name,
                                                                  bool initially_owned) override;
};

}  // namespace pivane::platform::w32
