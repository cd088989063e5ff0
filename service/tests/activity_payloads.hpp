// The driver's flow and warning payloads for tests, written field by field at their offsets.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/rules/address.hpp"
#include "service/activity/events.hpp"

namespace pivane::service::testing {

using Address16 = std::array<std::uint8_t, 16>;

// Turns a struct of plain field values into the byte block that a flow or warning event carries,
// so a test names the fields it cares about and leaves the rest at their defaults. Each payload
// function fills a zeroed PayloadWriter at fixed offsets and returns its bytes by value. Numbers
// go in little-endian, addresses as 16 raw bytes; an IPv4 address takes the first four and leaves
// twelve at zero.
inline Address16 v4(std::string_view text) {
  const auto a = rules::parse_ipv4(text).value();
  return {static_cast<std::uint8_t>(a.value >> 24), static_cast<std::uint8_t>(a.value >> 16),
          static_cast<std::uint8_t>(a.value >> 8), static_cast<std::uint8_t>(a.value)};
}
inline Address16 v6(std::string_view text) { return rules::parse_ipv6(text).value().bytes; }

struct FlowFields {
  std::uint64_t at = 0;
  std::uint64_t interface_luid = 0;
  std::uint32_t rule_id = 1;
  Address16 remote_addr{};
  Address16 local_addr{};
  Address16 redirect_addr{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t protocol = 17;
  std::uint8_t decision = 3;  // explicit_bind
  std::uint8_t family = 2;
  std::uint8_t sender_stated_source = 0;
  std::string image_path = R"(\Device\HarddiskVolume3\Apps\App.exe)";
  // 0xFFFF makes flow_payload write the size of image_path; another value goes out unchanged, so a
  // test can state a length that disagrees with the text.
  std::uint16_t image_path_len = 0xFFFF;  // the path's own length
  std::string service_name;
  std::uint8_t service_name_len = 0xFF;  // the name's own length
};

struct WarningFields {
  std::uint32_t rule_id = 1;
  Address16 remote_addr{};
  std::uint16_t remote_port = 0;
  std::uint8_t protocol = 6;
  std::uint8_t family = 2;
  std::uint16_t kind = 1;
  std::int32_t status = 0;
};

template <std::size_t N>
class PayloadWriter {
 public:
  template <class Int>
  void put(std::size_t offset, Int value) {
    pivane::bytes::store_le(std::span<std::uint8_t>(bytes), offset, value);
  }
  void put(std::size_t offset, const Address16& a) { std::memcpy(&bytes[offset], a.data(), 16); }
  // Text longer than the room is cut, so it can't run into the next field. Shorter text leaves
  // zeros behind it, and no terminator is added.
  void put_text(std::size_t offset, std::string_view text, std::size_t room) {
    std::memcpy(&bytes[offset], text.data(), std::min(text.size(), room));
  }
  std::array<std::uint8_t, N> bytes{};
};

inline std::array<std::uint8_t, activity::kFlowEventSize> flow_payload(const FlowFields& f) {
  PayloadWriter<activity::kFlowEventSize> w;
  w.put<std::uint64_t>(0, f.at);
  w.put<std::uint64_t>(8, f.interface_luid);
  w.put<std::uint32_t>(16, f.rule_id);
  w.put(20, f.remote_addr);
  w.put(36, f.local_addr);
  w.put(52, f.redirect_addr);
  w.put<std::uint16_t>(68, f.local_port);
  w.put<std::uint16_t>(70, f.remote_port);
  w.put<std::uint8_t>(72, f.protocol);
  w.put<std::uint8_t>(73, f.decision);
  w.put<std::uint8_t>(74, f.family);
  w.put<std::uint8_t>(75, f.sender_stated_source);
  // The default path gives 36 here. The length is taken from the whole string, independent of the
  // cut at 260 bytes below.
  w.put<std::uint16_t>(76, f.image_path_len == 0xFFFF ? f.image_path.size() : f.image_path_len);
  w.put_text(78, f.image_path, 260);
  // The path's room ends at 78 + 260 = 338, so this length byte follows it directly and the name
  // starts one byte later.
  w.put<std::uint8_t>(338, f.service_name_len == 0xFF ? f.service_name.size() : f.service_name_len);
  w.put_text(339, f.service_name, 64);
  return w.bytes;
}

inline std::array<std::uint8_t, activity::kWarningEventSize> warning_payload(
    const WarningFields& f) {
  PayloadWriter<activity::kWarningEventSize> w;
  // A non-zero pattern, so a reader that took these bytes for a field would not find a plausible
  // zero.
  w.put<std::uint64_t>(0, 0xDEADBEEFULL);  // not read
  w.put<std::uint32_t>(8, f.rule_id);
  w.put(12, f.remote_addr);
  w.put<std::uint16_t>(28, f.remote_port);
  w.put<std::uint8_t>(30, f.protocol);
  w.put<std::uint8_t>(31, f.family);
  w.put<std::uint16_t>(32, f.kind);
  w.put<std::uint16_t>(34, 0xFFFF);  // not read
  w.put<std::int32_t>(36, f.status);
  return w.bytes;
}

}  // namespace pivane::service::testing
