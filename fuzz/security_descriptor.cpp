// Security descriptors: the same input read as SDDL and as a self-relative descriptor.
// What reads writes back in both forms to the same descriptor.
#include <span>

#include "common/security_descriptor.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace pivane;

// The binary form of a descriptor reads back to it; a descriptor this type holds always
// has one, unless its access list outgrows the 16-bit sizes.
void require_binary_round_trip(const security::SecurityDescriptor& sd, std::string_view where) {
  auto bytes = security::to_self_relative(sd);
  if (!bytes) {
    fuzz::require(bytes.error().os_code() == 1338, "a descriptor that reads has a binary form",
                  bytes.error().chain());
    return;
  }
  auto back = security::from_self_relative(*bytes);
  if (!back)
    fuzz::broken("a written binary descriptor reads",
                 back.error().chain() + "\n" + std::string(where));
  fuzz::require(*back == sd, "a binary descriptor reads to the descriptor it was written from",
                where);
  auto again = security::to_self_relative(*back);
  fuzz::require(again && *again == *bytes, "a descriptor writes the same bytes twice", where);
}

void require_text_round_trip(const security::SecurityDescriptor& sd, std::string_view where) {
  const std::string text = security::to_sddl(sd);
  auto again = security::parse_sddl(text);
  if (!again) fuzz::broken("written SDDL reads", again.error().chain() + "\n" + text);
  fuzz::require(*again == sd, "written SDDL reads to the same descriptor",
                text + "\n" + std::string(where));
  fuzz::require(security::to_sddl(*again) == text, "a descriptor writes the same SDDL twice", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  if (auto sd = security::parse_sddl(text)) {
    require_text_round_trip(*sd, text);
    require_binary_round_trip(*sd, text);
  } else {
    fuzz::require(sd.error().os_code() == 1336, "malformed SDDL is error 1336", sd.error().chain());
  }

  if (auto sd = security::from_self_relative(std::span(data, size))) {
    const std::string text_form = security::to_sddl(*sd);
    require_binary_round_trip(*sd, text_form);
    require_text_round_trip(*sd, text_form);
  } else {
    fuzz::require(sd.error().os_code() == 1338, "a malformed binary descriptor is error 1338",
                  sd.error().chain());
  }
  return 0;
}
