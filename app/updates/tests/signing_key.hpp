// An Ed25519 signing key made afresh for a test program; tests sign entries with it as the
// release side does and trust its public key.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/core/running_apps/icons.hpp"

namespace pivane::updates::testing {

struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string hex;

  // Each instance draws its own pair, so two of them sign differently. sodium_init returns 1 when
  // the library is already set up, as it is for a second key in one program, so the check accepts
  // 0 and above.
  SigningKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret_key.data());
    hex = to_hex(public_key);
  }
  std::string signature_bytes(std::string_view text) const {
    std::string signature(crypto_sign_BYTES, '\0');
    // The length output is null because a detached Ed25519 signature has the fixed length
    // crypto_sign_BYTES, which the string already has.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret_key.data());
    return signature;
  }
  std::string sign(std::string_view text) const { return base64(signature_bytes(text)); }

  static std::string to_hex(std::span<const unsigned char> bytes) {
    // sodium_bin2hex also writes a closing NUL: 32 bytes need room for 65 characters, and pop_back
    // leaves the 64 digits.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
  }
  static std::string base64(std::string_view bytes) {
    return core::base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
};

}  // namespace pivane::updates::testing
