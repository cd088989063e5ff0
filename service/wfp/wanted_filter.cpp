#include "service/wfp/wanted_filter.hpp"

#include <type_traits>

namespace pivane::service::wfp {

std::string_view family_text(FilterFamily family) {
  switch (family) {
    case FilterFamily::Ipv4:
      return " IPv4";
    case FilterFamily::Ipv6:
      return " IPv6";
    case FilterFamily::Ipv4Mapped:
      return " IPv4-mapped";
  }
  return "";
}

namespace {

// SipHash-1-3 with both keys zero over a tagged serialisation: every field writes a tag
// or its length, so values cannot run into each other.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t siphash13(const std::vector<std::uint8_t>& in) {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t{in[i + k]} << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (int k = 0; i + k < n; ++k) last |= std::uint64_t{in[i + k]} << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

class Hasher {
 public:
  void byte(std::uint8_t b) { data_.push_back(b); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::uint8_t* data, std::size_t n) {
    u64(n);
    for (std::size_t i = 0; i < n; ++i) byte(data[i]);
  }
  void bytes(const Bytes& b) { bytes(b.data(), b.size()); }
  void text(std::string_view s) {
    bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void guid(const Guid& g) {
    auto b = to_bytes(g);
    for (auto x : b) byte(x);
  }
  template <class T>
  void optional(const std::optional<T>& value, auto&& write) {
    byte(value ? 1 : 0);
    if (value) write(*value);
  }
  std::uint64_t value() const { return siphash13(data_); }

 private:
  std::vector<std::uint8_t> data_;
};

void hash_address(Hasher& h, const AddressCondition& c) {
  h.u32(static_cast<std::uint32_t>(c.match_type));
  h.byte(static_cast<std::uint8_t>(c.value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V4Address>)
          h.u32(v.address);
        else if constexpr (std::is_same_v<T, V4AddrMask>) {
          h.u32(v.address);
          h.u32(v.mask);
        } else if constexpr (std::is_same_v<T, V4Range>) {
          h.u32(v.low);
          h.u32(v.high);
        } else if constexpr (std::is_same_v<T, V6Address>)
          h.bytes(v.address.data(), 16);
        else if constexpr (std::is_same_v<T, V6AddrMask>) {
          h.bytes(v.address.data(), 16);
          h.byte(v.prefix_length);
        } else {
          h.bytes(v.low.data(), 16);
          h.bytes(v.high.data(), 16);
        }
      },
      c.value);
}

void hash_addresses(Hasher& h, const std::optional<std::vector<AddressCondition>>& list) {
  h.optional(list, [&](const auto& l) {
    h.u64(l.size());
    for (const auto& c : l) hash_address(h, c);
  });
}

void hash_bytes_list(Hasher& h, const std::optional<std::vector<ByteCondition>>& list) {
  h.optional(list, [&](const auto& l) {
    h.u64(l.size());
    for (const auto& c : l) {
      h.byte(c.value);
      h.u32(static_cast<std::uint32_t>(c.match_type));
    }
  });
}

}  // namespace

std::uint64_t hash_filter_spec(const FilterSpec& spec) {
  // Names and descriptions are left out: specs that differ only there are one filter.
  Hasher h;
  h.guid(spec.layer);
  h.guid(spec.sublayer);
  h.u64(spec.weight);
  h.byte(static_cast<std::uint8_t>(spec.action.index()));
  if (const auto* t = std::get_if<CalloutTerminating>(&spec.action)) h.guid(t->callout_key);
  if (const auto* i = std::get_if<CalloutInspection>(&spec.action)) h.guid(i->callout_key);
  hash_bytes_list(h, spec.protocols);
  hash_addresses(h, spec.remote_addresses);
  hash_addresses(h, spec.local_addresses);
  h.byte(static_cast<std::uint8_t>(spec.app_id.index()));
  if (const auto* e = std::get_if<AppIdExact>(&spec.app_id)) h.bytes(e->bytes);
  if (const auto* p = std::get_if<AppIdPrefix>(&spec.app_id)) h.bytes(p->bytes);
  h.optional(spec.user_sddl, [&](const auto& s) { h.text(s); });
  h.optional(spec.package_sid, [&](const auto& b) { h.bytes(b); });
  hash_bytes_list(h, spec.destination_address_types);
  h.optional(spec.flags, [&](const auto& l) {
    h.u64(l.size());
    for (auto f : l) h.u32(f);
  });
  h.optional(spec.context_payload, [&](const auto& b) { h.bytes(b); });
  return h.value();
}

}  // namespace pivane::service::wfp
