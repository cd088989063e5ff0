// Functions of system libraries that no import library offers, each library loaded from the
// system folder only.
#pragma once

#include "platform/system_libraries.hpp"

namespace pivane::platform::w32 {

class Win32SystemLibraries final : public SystemLibraries {
 public:
  [[nodiscard]] Result<std::unique_ptr<NsiSetAllParameters>> load_nsi_set_all_parameters() override;
};

}  // namespace pivane::platform::w32
