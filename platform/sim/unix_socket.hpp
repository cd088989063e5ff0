// The address of a Unix domain socket file, which stands in for the sim's pipes, trace
// sessions and service controls.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <optional>

namespace pivane::platform::sim {

// None when the path is too long for a socket address.
inline std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
  const auto& text = path.native();
  sockaddr_un a{};
  if (text.size() >= sizeof a.sun_path) return std::nullopt;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, text.c_str(), text.size());
  return a;
}

}  // namespace pivane::platform::sim
