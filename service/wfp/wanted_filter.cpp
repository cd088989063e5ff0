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
// or its length, so values cannot run into each other. The bytes are taken in as they come,
// eight at a time, without being gathered first.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

class Hasher {
 public:
  void byte(std::uint8_t b) {
    tail_ |= std::uint64_t{b} << (8 * (length_ & 7));
    if ((++length_ & 7) == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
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
  std::uint64_t value() const {
    Hasher h = *this;
    const std::uint64_t last = (std::uint64_t{length_ & 0xFF} << 56) | tail_;
    h.compress(last);
    h.v2_ ^= 0xFF;
    h.round();
    h.round();
    h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ull, v1_ = 0x646f72616e646f6dull,
                v2_ = 0x6c7967656e657261ull, v3_ = 0x7465646279746573ull;
  std::uint64_t tail_ = 0;  // the bytes after the last whole eight, first byte lowest
  std::uint64_t length_ = 0;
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
