// Who is at the other end of a pipe, by the canonical path of its program's image. The
// service checks that a client is the desktop app of its own folder; the app checks that
// the server is the service of its folder. Both compare the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/pipe_client.hpp"
#include "platform/processes.hpp"

namespace pivane::pipe_peer {

inline constexpr std::string_view kAppProgram = "pivane.exe";
inline constexpr std::string_view kServiceProgram = "pivane-service.exe";
// QueryFullProcessImageNameW is given this many UTF-16 units.
inline constexpr std::uint32_t kImageNameCapacity = 1024;

// Same length, and equal character by character with only A-Z folded to a-z: canonical
// paths name the same file only then, whatever else Windows folds.
bool same_canonical_path(std::string_view a, std::string_view b);

// The file's final path with links resolved; the file must exist.
[[nodiscard]] Result<std::string> canonical_path(platform::Files& files, std::string_view path);

// How the messages name the peer: "client" and "app", or "server" and "service".
struct PeerRole {
  std::string_view peer;
  std::string_view authorized;
};
inline constexpr PeerRole kClientRole{"client", "app"};
inline constexpr PeerRole kServerRole{"server", "service"};

// The process's Win32 image path as the system gives it, read through a handle with the
// limited query right: "OpenProcess failed for {peer} pid {pid}" or
// "QueryFullProcessImageNameW failed", the system's error beneath each.
[[nodiscard]] Result<std::string> image_path_of(platform::Processes& processes, std::uint32_t pid,
                                                PeerRole role);

// Opens the process with the limited query right, reads its Win32 image path and
// canonicalises it: "OpenProcess failed for {peer} pid {pid}", "QueryFullProcessImageNameW
// failed", "Failed to canonicalize {peer} image path", the system's error beneath each.
[[nodiscard]] Result<std::string> canonical_image_of(platform::Processes& processes,
                                                     platform::Files& files, std::uint32_t pid,
                                                     PeerRole role);

// The process `pid` runs the program whose canonical path is `expected`, or "{peer}
// {image} is not the authorized {authorized} at {expected}".
[[nodiscard]] Result<> check_peer_image(platform::Processes& processes, platform::Files& files,
                                        std::uint32_t pid, std::string_view expected,
                                        PeerRole role);

// The app's side: the server of a pipe the app opened is "pivane-service.exe" of the app's
// own folder (`app_program`, the running app's Windows path).
[[nodiscard]] Result<> verify_pipe_server(platform::PipeClient& pipe,
                                          platform::Processes& processes, platform::Files& files,
                                          std::string_view app_program);

}  // namespace pivane::pipe_peer
