// The Ed25519 public keys this build accepts update entries from, in the order they are
// tried: the build setting PIVANE_TRUSTED_UPDATE_KEYS, written as 64 hexadecimal characters
// each. The build generates the definition.
#pragma once

#include <span>
#include <string_view>

namespace pivane::updates {

std::span<const std::string_view> trusted_update_keys();

}  // namespace pivane::updates
