// Version resources read with the version library: the whole block is copied out of the file
// once, and each query reads from that copy.
#pragma once

#include "platform/version_resources.hpp"
// Brings windows.h ahead of the system headers the adapter includes after this one.
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

class Win32VersionResources final : public VersionResources {
 public:
  Win32VersionResources() = default;
  std::expected<std::unique_ptr<VersionInfoBlock>, std::uint32_t> load(
      std::string_view path) override;
};

}  // namespace pivane::platform::w32
