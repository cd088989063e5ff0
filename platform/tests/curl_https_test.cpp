#include "platform/curl/curl_https.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pivane::platform::curl {
namespace {

// The client's exchanges with a TLS server are the HTTPS port's shared cases in
// platform/tests/contract; what is left here is the port's own header parsing.

TEST(HttpHeadersTest, ContentLengthIsAPlainUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace pivane::platform::curl
