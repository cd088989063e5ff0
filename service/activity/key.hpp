// The store's form of a record key: shared texts for the program, service and protocol, raw
// bytes for the addresses, so that an ingested flow is keyed without formatting any text.
// The pipe's RecordKey is made from it only when a snapshot is written. Two keys are equal
// exactly when their RecordKeys are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/ipc/pipe_records.hpp"
#include "service/tcp_table.hpp"

namespace pivane::service::activity {

// A text with its hash, shared by every key that holds it.
struct HashedText {
  std::size_t hash = 0;
  std::string text;
};
using KeyText = std::shared_ptr<const HashedText>;

KeyText make_key_text(std::string text);
// Equal texts, whether or not they are the same object; null is equal only to null.
bool same_text(const KeyText& a, const KeyText& b);

// "TCP", "UDP", ... or "proto {n}".
std::string protocol_name(std::uint8_t number);

// A protocol by its number. A text that is no number's name (only a RecordKey can hold one)
// is kept as a text.
struct KeyProtocol {
  std::uint8_t number = 0;
  KeyText text;  // such a text only
  bool operator==(const KeyProtocol& other) const;
};

KeyProtocol key_protocol(std::string_view name);

// An address as its bytes. A text that is not an address's own text (only a RecordKey can
// hold one) is kept as a text.
struct KeyAddress {
  enum class Kind : std::uint8_t { None, Ipv4, Ipv6, Text };
  Kind kind = Kind::None;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4, the rest 0
  KeyText text;                          // Text only

  explicit operator bool() const { return kind != Kind::None; }
  bool operator==(const KeyAddress& other) const;
};

KeyAddress key_address(const tcp_table::IpAddress& address);
// A 16-byte address field: IPv6 with family 23, else IPv4 from its first 4 bytes.
KeyAddress key_address(std::span<const std::uint8_t, 16> field, bool ipv6);
// The address of a text when the text is that address's own, else the text itself.
KeyAddress key_address(const std::optional<std::string>& text);
std::optional<std::string> address_text(const KeyAddress& address);

struct ActivityKey {
  std::uint32_t rule_id = 0;
  KeyText process;  // never null
  KeyText service;  // null: none
  KeyProtocol protocol;
  KeyAddress remote_ip;
  std::uint16_t remote_port = 0;
  Decision decision = Decision::Redirect;
  KeyAddress via;
  bool operator==(const ActivityKey& other) const;
};

std::size_t hash_of(const ActivityKey& key);
ActivityKey activity_key(const RecordKey& key);
RecordKey record_key(const ActivityKey& key);
// The same, into `out`, whose texts keep their capacity.
void fill_record_key(RecordKey& out, const ActivityKey& key);

// Raw UTF-8 from the driver as a text, each invalid sequence as U+FFFD.
std::string decoded_utf8(std::string_view raw);

// Texts made from raw bytes, remembered by those bytes so that the next of the same bytes
// costs a lookup. Bounded: full, it starts again empty. For one thread.
class KeyTextCache {
 public:
  static constexpr std::size_t kLimit = 4096;

  template <class Make>
  KeyText get(std::string_view raw, Make&& make) {
    if (const auto it = texts_.find(raw); it != texts_.end()) return it->second;
    KeyText text = make_key_text(std::forward<Make>(make)(raw));
    if (texts_.size() >= kLimit) texts_.clear();
    texts_.emplace(std::string(raw), text);
    return text;
  }
  void clear() { texts_.clear(); }
  std::size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, KeyText, Hash, std::equal_to<>> texts_;
};

}  // namespace pivane::service::activity
