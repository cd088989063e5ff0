/*
 * Decides whether an incoming value or a caller's token meets a filter condition. The value form
 * of condition_matches branches on the type the condition holds, and what no branch takes falls
 * through to a plain ordered comparison. An incoming value whose type does not fit the condition
 * fails, for NotEqual as well as Equal. Descriptor conditions go through the token form and end in
 * the access check of sim_access.
 */
#include "platform/sim/sim_classify.hpp"

#include <algorithm>

#include "common/security_descriptor.hpp"
#include "platform/sim/sim_access.hpp"

namespace pivane::platform::sim {
namespace {

using fwp::ConditionValue;
using fwp::MatchType;

// The access right the platform asks of a user-id condition's descriptor.
constexpr std::uint32_t kMatchFilterRight = 0x1;

// Matches these exact types, so a bool or a signed number is not treated as an integer.
template <class T>
constexpr bool is_integer = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                            std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

// Compares bytes as unsigned, and when one sequence begins the other the shorter comes first: 1,2
// sorts before 1,2,0.
std::strong_ordering compare_bytes(std::span<const std::uint8_t> a,
                                   std::span<const std::uint8_t> b) {
  // By hand: libc++ 16 (the fuzz build) lacks std::lexicographical_compare_three_way.
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return a[i] <=> b[i];
  return a.size() <=> b.size();
}

// Match types that express no order, such as Prefix or Range, end in the default and do not match.
bool ordered_match(MatchType match, std::strong_ordering order) {
  switch (match) {
    case MatchType::Equal:
      return order == 0;
    case MatchType::NotEqual:
      return order != 0;
    case MatchType::Greater:
      return order > 0;
    case MatchType::Less:
      return order < 0;
    case MatchType::GreaterOrEqual:
      return order >= 0;
    case MatchType::LessOrEqual:
      return order <= 0;
    default:
      return false;
  }
}

// With value 0x4 and flags 0x5, only FlagsAnySet holds. With flags 0, FlagsAllSet and FlagsNoneSet
// both hold and FlagsAnySet does not.
bool flags_match(MatchType match, std::uint64_t value, std::uint64_t flags) {
  switch (match) {
    case MatchType::FlagsAllSet:
      return (value & flags) == flags;
    case MatchType::FlagsAnySet:
      return (value & flags) != 0;
    case MatchType::FlagsNoneSet:
      return (value & flags) == 0;
    default:
      return false;
  }
}

bool in_v6_prefix(const std::array<std::uint8_t, 16>& address, const fwp::V6AddrAndMask& net) {
  // The cap keeps the index within the 16 bytes. A length of 0 skips the loop and matches every
  // address; a length of 10 compares byte 0 and the top two bits of byte 1.
  const unsigned bits = std::min<unsigned>(net.prefix_length, 128);
  for (unsigned i = 0; i < bits; ++i) {
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (i % 8));
    if ((address[i / 8] & bit) != (net.address[i / 8] & bit)) return false;
  }
  return true;
}

// Widening to 64 bits loses the original width, so a caller that cares must compare the variant
// indexes too.
std::optional<std::uint64_t> integer_of(const ConditionValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        if constexpr (is_integer<std::decay_t<decltype(x)>>)
          return x;
        else
          return std::nullopt;
      },
      v);
}

bool blob_prefix(const fwp::ByteBlob& value, const fwp::ByteBlob& prefix) {
  // The size test has to come first, because std::equal reads as many bytes of the value as the
  // prefix has. An empty prefix matches any blob.
  return value.bytes.size() >= prefix.bytes.size() &&
         std::equal(prefix.bytes.begin(), prefix.bytes.end(), value.bytes.begin());
}

}  // namespace

ConditionValue to_condition_value(const fwp::Value& value) {
  // Compiles only while ConditionValue can be built from every alternative of Value.
  return std::visit([](const auto& v) -> ConditionValue { return v; }, value);
}

std::optional<std::strong_ordering> compare_values(const ConditionValue& a,
                                                   const ConditionValue& b) {
  // Equal indexes mean both hold the same type, so the std::get below cannot throw. No result
  // means not comparable, which callers must keep apart from unequal.
  if (a.index() != b.index()) return std::nullopt;
  return std::visit(
      [&](const auto& x) -> std::optional<std::strong_ordering> {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (is_integer<T>)
          return x <=> y;
        else if constexpr (std::is_same_v<T, fwp::ByteArray16> || std::is_same_v<T, fwp::ByteBlob>)
          return compare_bytes(x.bytes, y.bytes);
        else
          return std::nullopt;
      },
      a);
}

bool condition_matches(const fwp::FilterCondition& c, const ConditionValue& incoming) {
  if (std::holds_alternative<fwp::SecurityDescriptorValue>(c.value)) {
    // A lone SID is checked as a token that holds just that SID.
    if (const auto* sid = std::get_if<fwp::SidValue>(&incoming))
      return condition_matches(c, TokenSids{{sid->bytes}});
    return false;
  }
  if (const auto* range = std::get_if<fwp::RangeValue>(&c.value)) {
    if (c.match != MatchType::Range) return false;
    auto low = compare_values(incoming, to_condition_value(range->low));
    auto high = compare_values(incoming, to_condition_value(range->high));
    // Both ends are included: a range of 1000 to 2000 takes 1000 and 2000. A bound of another type
    // than the incoming value gives no order, and so no match.
    return low && high && *low >= 0 && *high <= 0;
  }
  if (const auto* net = std::get_if<fwp::V4AddrAndMask>(&c.value)) {
    const auto* address = std::get_if<std::uint32_t>(&incoming);
    if (!address) return false;
    // Masking both sides lets the condition's address carry host bits: 0x0A000005 and 0x0A000001
    // agree under mask 0xFFFFFF00.
    const bool inside = (*address & net->mask) == (net->address & net->mask);
    return c.match == MatchType::Equal ? inside : c.match == MatchType::NotEqual && !inside;
  }
  if (const auto* net = std::get_if<fwp::V6AddrAndMask>(&c.value)) {
    const auto* address = std::get_if<fwp::ByteArray16>(&incoming);
    if (!address) return false;
    const bool inside = in_v6_prefix(address->bytes, *net);
    return c.match == MatchType::Equal ? inside : c.match == MatchType::NotEqual && !inside;
  }
  // Blobs with other match types, such as Equal, pass on to the ordered comparison at the end.
  if (const auto* prefix = std::get_if<fwp::ByteBlob>(&c.value);
      prefix && (c.match == MatchType::Prefix || c.match == MatchType::NotPrefix)) {
    const auto* value = std::get_if<fwp::ByteBlob>(&incoming);
    if (!value) return false;
    return blob_prefix(*value, *prefix) == (c.match == MatchType::Prefix);
  }
  // Has to come before the ordered comparison, which knows no flag matches. The index test makes
  // both integers the same width.
  if (c.match == MatchType::FlagsAllSet || c.match == MatchType::FlagsAnySet ||
      c.match == MatchType::FlagsNoneSet) {
    auto value = integer_of(incoming);
    auto flags = integer_of(c.value);
    return value && flags && incoming.index() == c.value.index() &&
           flags_match(c.match, *value, *flags);
  }
  // SIDs need their own branch because compare_values gives no order for them.
  if (const auto* sid = std::get_if<fwp::SidValue>(&c.value)) {
    const auto* value = std::get_if<fwp::SidValue>(&incoming);
    if (!value) return false;
    const bool same = value->bytes == sid->bytes;
    return c.match == MatchType::Equal ? same : c.match == MatchType::NotEqual && !same;
  }
  auto order = compare_values(incoming, c.value);
  return order && ordered_match(c.match, *order);
}

bool condition_matches(const fwp::FilterCondition& c, const TokenSids& token) {
  const auto* sd = std::get_if<fwp::SecurityDescriptorValue>(&c.value);
  if (!sd) return false;
  // Names the right as a plain bit, so no generic mapping is needed for the request.
  const bool granted = access_granted(sd->bytes, token, kMatchFilterRight);
  if (c.match == MatchType::Equal) return granted;
  if (c.match == MatchType::NotEqual) return !granted;
  return false;
}

// Turns the binary descriptor and SIDs into the forms sim_access works with. A descriptor that
// cannot be read grants nothing, and a SID that cannot be converted is left out of the token.
bool access_granted(std::span<const std::uint8_t> descriptor, const TokenSids& token,
                    std::uint32_t desired) {
  auto sd = security::from_self_relative(descriptor);
  if (!sd) return false;
  AccessToken held;
  for (const auto& sid : token.sids)
    if (auto text = security::sid_from_bytes(sid)) held.sids.insert(std::move(*text));
  // Picks the overload for parsed descriptors. No mapping is passed, so generic bits in an entry
  // stand for nothing here, and deny_only stays empty.
  return access_granted(*sd, held, desired);
}

}  // namespace pivane::platform::sim
