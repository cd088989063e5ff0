/*
 * Converts between the pipe's RecordKey, made of plain texts, and the compact ActivityKey that the
 * store hashes and compares. One direction parses texts into numbers and address bytes, keeping as
 * a text whatever would not come back letter for letter; the other formats them again. Equality
 * and hashing work on the compact form alone, so both depend on each value having one single
 * representation, unused address bytes at zero included.
 */
#include "service/activity/key.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "common/rules/address.hpp"
#include "common/text.hpp"

namespace pivane::service::activity {
namespace {

// The seed's own shifted bits go into each step, so the order of the calls matters: the same two
// values mixed the other way round generally give another hash.
void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The hash was computed when the text was made. Null gets a fixed value, so a key without a
// service still hashes consistently.
std::size_t hash_of(const KeyText& text) { return text ? text->hash : 1; }

std::size_t hash_of(const KeyAddress& a) {
  std::size_t h = static_cast<std::size_t>(a.kind);
  if (a.kind == KeyAddress::Kind::Text) {
    mix(h, hash_of(a.text));
  } else {
    // The 16 bytes are read as two 64-bit halves through memcpy, which avoids an unaligned or
    // wrongly typed read. For IPv4 the second half is zero.
    std::uint64_t half[2];
    std::memcpy(half, a.bytes.data(), sizeof half);
    mix(h, half[0]);
    mix(h, half[1]);
  }
  return h;
}

// For the kinds Ipv4 and Ipv6 alone: anything that is not Ipv6 is read as IPv4, so the caller
// sorts out None and Text first. The bytes 10, 0, 0, 1 become 0x0A000001.
tcp_table::IpAddress ip_address(const KeyAddress& a) {
  if (a.kind == KeyAddress::Kind::Ipv6) return rules::Ipv6Addr{a.bytes};
  return rules::Ipv4Addr{std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 |
                         std::uint32_t{a.bytes[2]} << 8 | a.bytes[3]};
}

// Into the text already there, so that its capacity is used again.
std::string& reuse(std::optional<std::string>& out) { return out ? *out : out.emplace(); }

void fill_text(std::optional<std::string>& out, const KeyText& text) {
  if (text)
    reuse(out).assign(text->text);
  else
    out.reset();
}

void fill_address(std::optional<std::string>& out, const KeyAddress& a) {
  switch (a.kind) {
    case KeyAddress::Kind::None:
      out.reset();
      return;
    case KeyAddress::Kind::Text:
      reuse(out).assign(a.text->text);
      return;
    // Ipv4 and Ipv6 arrive here. The text is cleared first because the address is appended to
    // whatever it holds.
    default:
      auto& text = reuse(out);
      text.clear();
      tcp_table::append_address_text(text, ip_address(a));
  }
}

}  // namespace

KeyText make_key_text(std::string text) {
  // Taken in a statement of its own, before the text is moved away.
  const std::size_t hash = std::hash<std::string_view>{}(text);
  return std::make_shared<const HashedText>(HashedText{hash, std::move(text)});
}

bool same_text(const KeyText& a, const KeyText& b) {
  // Covers the same shared object and two nulls. After it a single null means unequal, and
  // differing hashes settle most other cases without reading the texts.
  if (a == b) return true;
  return a && b && a->hash == b->hash && a->text == b->text;
}

// Each number has a name of its own, which lets key_protocol turn a name back into its number.
std::string protocol_name(std::uint8_t number) {
  switch (number) {
    case 1:
      return "ICMP";
    case 2:
      return "IGMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 41:
      return "IPv6";
    case 47:
      return "GRE";
    case 50:
      return "ESP";
    case 51:
      return "AH";
    case 58:
      return "ICMPv6";
    case 89:
      return "OSPF";
    case 132:
      return "SCTP";
    default:
      return "proto " + std::to_string(number);
  }
}

bool KeyProtocol::operator==(const KeyProtocol& other) const {
  return number == other.number && same_text(text, other.text);
}

KeyProtocol key_protocol(std::string_view name) {
  // Tries each number's name in turn. "TCP" gives 6, but "proto 6" stays a text, since 6 is never
  // written that way and the record must get its own spelling back.
  for (unsigned n = 0; n < 256; ++n)
    if (protocol_name(static_cast<std::uint8_t>(n)) == name)
      return KeyProtocol{.number = static_cast<std::uint8_t>(n)};
  return KeyProtocol{.text = make_key_text(std::string(name))};
}

bool KeyAddress::operator==(const KeyAddress& other) const {
  if (kind != other.kind) return false;
  // All 16 bytes are compared for IPv4 too, so whoever fills the bytes must leave the last 12 at
  // zero.
  return kind == Kind::Text ? same_text(text, other.text) : bytes == other.bytes;
}

KeyAddress key_address(const tcp_table::IpAddress& address) {
  KeyAddress a;
  if (const auto* v4 = std::get_if<rules::Ipv4Addr>(&address)) {
    a.kind = KeyAddress::Kind::Ipv4;
    // The shifts are 24, 16, 8 and 0, so the highest byte comes first, the order ip_address reads
    // them in.
    for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<std::uint8_t>(v4->value >> (24 - 8 * i));
  } else {
    a.kind = KeyAddress::Kind::Ipv6;
    a.bytes = std::get<rules::Ipv6Addr>(address).bytes;
  }
  return a;
}

KeyAddress key_address(std::span<const std::uint8_t, 16> field, bool ipv6) {
  KeyAddress a;
  a.kind = ipv6 ? KeyAddress::Kind::Ipv6 : KeyAddress::Kind::Ipv4;
  // For IPv4 the other 12 bytes of the field are left out: anything in them would make equal
  // addresses compare unequal.
  std::copy_n(field.begin(), ipv6 ? 16 : 4, a.bytes.begin());
  return a;
}

KeyAddress key_address(const std::optional<std::string>& text) {
  if (!text) return {};
  // Only an address's own text stands for it; any other spelling stays a text of its own, as
  // it would not be equal to that address's text either.
  if (const auto v4 = rules::parse_ipv4(*text); v4 && rules::to_string(*v4) == *text)
    return key_address(tcp_table::IpAddress(*v4));
  if (const auto v6 = rules::parse_ipv6(*text); v6 && rules::to_string(*v6) == *text)
    return key_address(tcp_table::IpAddress(*v6));
  // A text that is present never becomes None, so an empty one stays distinct from a missing one.
  return KeyAddress{.kind = KeyAddress::Kind::Text, .text = make_key_text(*text)};
}

std::optional<std::string> address_text(const KeyAddress& address) {
  std::optional<std::string> out;
  fill_address(out, address);
  return out;
}

bool ActivityKey::operator==(const ActivityKey& o) const {
  // The plain numbers are compared first and the program and service texts last, as those may need
  // a full comparison.
  return rule_id == o.rule_id && remote_port == o.remote_port && decision == o.decision &&
         protocol == o.protocol && remote_ip == o.remote_ip && via == o.via &&
         same_text(process, o.process) && same_text(service, o.service);
}

std::size_t hash_of(const ActivityKey& k) {
  std::size_t h = k.rule_id;
  mix(h, hash_of(k.process));
  mix(h, hash_of(k.service));
  // Follows KeyProtocol's two forms: the text if there is one, else the number.
  mix(h, k.protocol.text ? hash_of(k.protocol.text) : k.protocol.number);
  mix(h, hash_of(k.remote_ip));
  // The port is moved up by 8 bits to make room for the decision: port 443 contributes 113408 plus
  // the decision's value.
  mix(h, (std::size_t{k.remote_port} << 8) | static_cast<std::size_t>(k.decision));
  mix(h, hash_of(k.via));
  return h;
}

ActivityKey activity_key(const RecordKey& k) {
  return ActivityKey{.rule_id = k.rule_id,
                     .process = make_key_text(k.process),
                     .service = k.service ? make_key_text(*k.service) : nullptr,
                     .protocol = key_protocol(k.protocol),
                     .remote_ip = key_address(k.remote_ip),
                     .remote_port = k.remote_port,
                     .decision = k.decision,
                     .via = key_address(k.via)};
}

RecordKey record_key(const ActivityKey& key) {
  RecordKey out;
  fill_record_key(out, key);
  return out;
}

// Every field is written, also when the key has no value for it, so nothing of the record that
// `out` held before remains.
void fill_record_key(RecordKey& out, const ActivityKey& k) {
  out.rule_id = k.rule_id;
  // Dereferenced unchecked: this relies on the process text never being null.
  out.process.assign(k.process->text);
  fill_text(out.service, k.service);
  if (k.protocol.text)
    out.protocol.assign(k.protocol.text->text);
  else
    out.protocol = protocol_name(k.protocol.number);
  fill_address(out.remote_ip, k.remote_ip);
  out.remote_port = k.remote_port;
  out.decision = k.decision;
  fill_address(out.via, k.via);
}

std::string decoded_utf8(std::string_view raw) {
  // Valid input is copied as it is; only invalid input pays for the way through UTF-16.
  if (text::is_valid_utf8(raw)) return std::string(raw);
  return text::from_utf16_lossy(text::to_utf16(raw));
}

}  // namespace pivane::service::activity
