/*
 * Translates the port's filtering records into the engine's structures and back, without calling
 * the engine. On the way out, whatever a structure points to is kept in the caller's Arena, so the
 * result is usable only while that arena lives. A field that cannot be represented is noted in the
 * arena while building goes on, and each record's to_fwpm checks for a refusal once at the end. On
 * the way back everything is copied, so port records hold no pointers into engine memory. Value
 * conversions are tagged unions on both sides, and the tag has to agree with the member that is
 * read or written.
 */
#include "platform/win32/win32_filtering_convert.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace pivane::platform::w32::fwpm {
namespace {

using namespace fwp;

// A null pointer reads as empty text, the reverse of Arena::text, which turns empty text into
// null. The cast relies on wchar_t being 16 bits wide, as it is on Windows.
std::u16string text_from(const wchar_t* text) {
  if (!text) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
}

Bytes bytes_from(const FWP_BYTE_BLOB& blob) {
  // A size without data, or data without a size, counts as no bytes, so a null pointer is never
  // used as a range.
  if (!blob.data || blob.size == 0) return {};
  return Bytes(blob.data, blob.data + blob.size);
}
Bytes bytes_from(const FWP_BYTE_BLOB* blob) { return blob ? bytes_from(*blob) : Bytes{}; }

std::optional<Guid> optional_from(const GUID* g) {
  if (!g) return std::nullopt;
  return from_win(*g);
}

// A SID the engine handed over, as its bytes; none when it is not a valid one.
std::optional<Bytes> sid_bytes(const SID* sid) {
  if (!sid || !IsValidSid(const_cast<SID*>(sid))) return std::nullopt;
  const auto* first = reinterpret_cast<const std::uint8_t*>(sid);
  // GetLengthSid is meaningful only for a valid SID, which is why the validity test comes first.
  // The const_casts are there because these calls take a non-const pointer.
  return Bytes(first, first + GetLengthSid(const_cast<SID*>(sid)));
}

template <class Win>
void display_to(Win& out, const std::u16string& name, const std::u16string& description,
                Arena& arena) {
  out.displayData.name = arena.text(name);
  out.displayData.description = arena.text(description);
}

// A single value in either of the engine's value structures, which share their layout for
// the single types.
template <class WinValue>
void single_to(WinValue& out, const Value& value, Arena& arena) {
  // The engine picks the union member by this tag, so data_type must name the same member that the
  // branch below fills.
  out.type = static_cast<FWP_DATA_TYPE>(data_type(value));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
          out.uint8 = v;
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          out.uint16 = v;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out.uint32 = v;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // The union holds only a pointer for 64-bit values, so the number itself has to live in
          // the arena. Pointing at v instead would tie the structure to the caller's record.
          out.uint64 = arena.keep<UINT64>(v);
        } else if constexpr (std::is_same_v<T, ByteArray16>) {
          FWP_BYTE_ARRAY16 a{};
          std::copy(v.bytes.begin(), v.bytes.end(), a.byteArray16);
          out.byteArray16 = arena.keep(a);
        } else if constexpr (std::is_same_v<T, ByteBlob>) {
          out.byteBlob = arena.blob_ptr(v.bytes);
        } else if constexpr (std::is_same_v<T, SidValue>) {
          out.sid = arena.sid(v.bytes);
        } else {
          // Makes a new alternative of Value a compile error here until it gets a branch of its
          // own, instead of being stored as a security descriptor.
          static_assert(std::is_same_v<T, SecurityDescriptorValue>);
          out.sd = arena.blob_ptr(v.bytes);
        }
      },
      value);
}

// Reads a single value by its tag and copies what it points to. Every break leads to the
// kTypeMismatch at the end, so a null pointer under a supported tag is answered just like an
// unsupported tag.
template <class WinValue>
Answer<Value> single_from(const WinValue& in) {
  switch (static_cast<std::uint32_t>(in.type)) {
    case FWP_UINT8:
      return Value(std::uint8_t{in.uint8});
    case FWP_UINT16:
      return Value(std::uint16_t{in.uint16});
    case FWP_UINT32:
      return Value(std::uint32_t{in.uint32});
    case FWP_UINT64:
      if (!in.uint64) break;
      return Value(std::uint64_t{*in.uint64});
    case FWP_BYTE_ARRAY16_TYPE: {
      if (!in.byteArray16) break;
      ByteArray16 a;
      std::copy(std::begin(in.byteArray16->byteArray16), std::end(in.byteArray16->byteArray16),
                a.bytes.begin());
      return Value(a);
    }
    case FWP_BYTE_BLOB_TYPE:
      if (!in.byteBlob) break;
      return Value(ByteBlob{bytes_from(*in.byteBlob)});
    case FWP_SID: {
      auto bytes = sid_bytes(in.sid);
      if (!bytes) break;
      return Value(SidValue{std::move(*bytes)});
    }
    case FWP_SECURITY_DESCRIPTOR_TYPE:
      if (!in.sd) break;
      return Value(SecurityDescriptorValue{bytes_from(*in.sd)});
    default:
      break;
  }
  return std::unexpected(kTypeMismatch);
}

// Narrows a condition value to the single-value variant for single_to. std::visit instantiates the
// lambda for every alternative, so the address and range types need a branch that compiles even
// though the caller has already handled them.
Value as_value(const ConditionValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_constructible_v<Value, T> && !std::is_same_v<T, RangeValue> &&
                      !std::is_same_v<T, V4AddrAndMask> && !std::is_same_v<T, V6AddrAndMask>)
          return Value(x);
        else
          return Value{};  // never reached: only single values are passed
      },
      v);
}

ConditionValue as_condition_value(const Value& v) {
  // Compiles only while every alternative of Value can also construct a ConditionValue.
  return std::visit([](const auto& x) { return ConditionValue(x); }, v);
}

}  // namespace

std::uint32_t result_code(DWORD code) {
  if (code == 0) return 0;
  // A code with an empty upper half is a plain Win32 error and gets the HRESULT prefix: 5 becomes
  // 0x80070005. A code such as 0x80320003 already has its upper half set and passes unchanged, so
  // applying this function twice does no harm.
  if ((code & 0xFFFF0000u) == 0) return 0x80070000u | code;
  return code;
}

GUID to_win(const Guid& g) {
  // Copied field by field, so the port's Guid need not share the memory layout of GUID.
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::copy(g.data4.begin(), g.data4.end(), out.Data4);
  return out;
}

Guid from_win(const GUID& g) {
  Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::copy(std::begin(g.Data4), std::end(g.Data4), out.data4.begin());
  return out;
}

wchar_t* Arena::text(const std::u16string& text) {
  if (text.empty()) return nullptr;
  // refuse only records the code; the function goes on and still returns a pointer. Callers have
  // to check arena.refused() before using the structure.
  if (text.find(u'\0') != std::u16string::npos) refuse(kInvalidParameter);
  // The copy sits in its own heap allocation, so its characters stay in place while the arena
  // takes in more items.
  auto* kept = keep(std::wstring(text.begin(), text.end()));
  return kept->data();
}

FWP_BYTE_BLOB Arena::blob(const Bytes& bytes) {
  if (bytes.empty()) return FWP_BYTE_BLOB{0, nullptr};
  // The blob's size field is 32 bits wide, so a longer array would be cut short by the cast below.
  if (bytes.size() > 0xFFFFFFFFu) refuse(kInvalidParameter);
  auto* kept = keep(bytes);
  return FWP_BYTE_BLOB{static_cast<UINT32>(kept->size()), kept->data()};
}

SID* Arena::sid(const Bytes& bytes) {
  // The revision, the sub-authority count, the six-byte authority, then four bytes per
  // sub-authority: the length is checked before the system reads any of it.
  if (bytes.size() < 8 || bytes.size() != 8 + 4 * std::size_t{bytes[1]}) {
    refuse(kInvalidParameter);
    return nullptr;
  }
  auto* kept = keep(bytes);
  auto* sid = reinterpret_cast<SID*>(kept->data());
  // The right length does not prove the revision or the sub-authority count acceptable, so the
  // system's own check still has to pass.
  if (!IsValidSid(sid)) refuse(kInvalidParameter);
  return sid;
}

// Has no error result of its own: a refused SID or blob shows only in arena.refused(), which the
// caller must check.
FWP_VALUE0 to_fwp_value(const Value& value, Arena& arena) {
  FWP_VALUE0 out{};
  single_to(out, value, arena);
  return out;
}

// Handles the three forms that exist only for conditions and leaves the rest to single_to. As with
// to_fwp_value, refusals are left in the arena.
FWP_CONDITION_VALUE0 to_fwp_condition_value(const ConditionValue& value, Arena& arena) {
  FWP_CONDITION_VALUE0 out{};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V4AddrAndMask>) {
          out.type = FWP_V4_ADDR_MASK;
          out.v4AddrMask = arena.keep(FWP_V4_ADDR_AND_MASK{v.address, v.mask});
        } else if constexpr (std::is_same_v<T, V6AddrAndMask>) {
          FWP_V6_ADDR_AND_MASK a{};
          std::copy(v.address.begin(), v.address.end(), a.addr);
          a.prefixLength = v.prefix_length;
          out.type = FWP_V6_ADDR_MASK;
          out.v6AddrMask = arena.keep(a);
        } else if constexpr (std::is_same_v<T, RangeValue>) {
          out.type = FWP_RANGE_TYPE;
          out.rangeValue =
              arena.keep(FWP_RANGE0{to_fwp_value(v.low, arena), to_fwp_value(v.high, arena)});
        } else {
          single_to(out, as_value(value), arena);
        }
      },
      value);
  return out;
}

Answer<Value> from_fwp_value(const FWP_VALUE0& value) { return single_from(value); }

// The reverse of to_fwp_condition_value: the condition-only tags are read here, and other tags go
// to single_from. A null pointer under any of these tags ends in kTypeMismatch.
Answer<ConditionValue> from_fwp_condition_value(const FWP_CONDITION_VALUE0& value) {
  switch (static_cast<std::uint32_t>(value.type)) {
    case FWP_V4_ADDR_MASK:
      if (!value.v4AddrMask) break;
      return ConditionValue(V4AddrAndMask{value.v4AddrMask->addr, value.v4AddrMask->mask});
    case FWP_V6_ADDR_MASK: {
      if (!value.v6AddrMask) break;
      V6AddrAndMask a;
      std::copy(std::begin(value.v6AddrMask->addr), std::end(value.v6AddrMask->addr),
                a.address.begin());
      a.prefix_length = value.v6AddrMask->prefixLength;
      return ConditionValue(a);
    }
    case FWP_RANGE_TYPE: {
      if (!value.rangeValue) break;
      auto low = from_fwp_value(value.rangeValue->valueLow);
      auto high = from_fwp_value(value.rangeValue->valueHigh);
      // A range is kept only when both ends can be read; one unsupported end makes the whole value
      // a mismatch.
      if (!low || !high) break;
      return ConditionValue(RangeValue{std::move(*low), std::move(*high)});
    }
    default: {
      auto single = single_from(value);
      if (!single) break;
      return as_condition_value(*single);
    }
  }
  return std::unexpected(kTypeMismatch);
}

Answer<FWPM_SESSION0> to_fwpm(const Session& session, Arena& arena) {
  FWPM_SESSION0 out{};
  out.sessionKey = to_win(session.key);
  display_to(out, session.name, session.description, arena);
  out.flags = session.flags;
  out.txnWaitTimeoutInMSec = session.txn_wait_timeout_ms;
  out.processId = session.process_id;
  out.kernelMode = session.kernel_mode ? TRUE : FALSE;
  // Tested once after all fields are set. The arena keeps the first refusal, so with two bad
  // fields the caller sees the code of the one converted first.
  if (arena.refused()) return std::unexpected(arena.refused());
  return out;
}

Answer<FWPM_PROVIDER0> to_fwpm(const Provider& provider, Arena& arena) {
  FWPM_PROVIDER0 out{};
  out.providerKey = to_win(provider.key);
  display_to(out, provider.name, provider.description, arena);
  out.flags = provider.flags;
  out.providerData = arena.blob(provider.provider_data);
  out.serviceName = arena.text(provider.service_name);
  if (arena.refused()) return std::unexpected(arena.refused());
  return out;
}

// Builds the local Sublayer0 rather than the header's type, so the caller casts the pointer for
// the engine call.
Answer<Sublayer0> to_fwpm(const fwp::Sublayer& sublayer, Arena& arena) {
  Sublayer0 out{};
  out.subLayerKey = to_win(sublayer.key);
  display_to(out, sublayer.name, sublayer.description, arena);
  out.flags = sublayer.flags;
  // An absent provider key becomes a null pointer, which differs from pointing at an all-zero
  // GUID.
  out.providerKey = arena.guid(sublayer.provider_key);
  out.providerData = arena.blob(sublayer.provider_data);
  out.weight = sublayer.weight;
  if (arena.refused()) return std::unexpected(arena.refused());
  return out;
}

Answer<FWPM_PROVIDER_CONTEXT0> to_fwpm(const ProviderContext& context, Arena& arena) {
  FWPM_PROVIDER_CONTEXT0 out{};
  out.providerContextKey = to_win(context.key);
  display_to(out, context.name, context.description, arena);
  out.flags = context.flags;
  out.providerKey = arena.guid(context.provider_key);
  out.providerData = arena.blob(context.provider_data);
  out.type = static_cast<FWPM_PROVIDER_CONTEXT_TYPE>(context.type);
  // The record carries only a general context's blob; the policies of the other types have
  // no place in it, and the engine answers their absence itself.
  if (context.type == kGeneralContext) out.dataBuffer = arena.blob_ptr(context.data);
  out.providerContextId = context.context_id;
  if (arena.refused()) return std::unexpected(arena.refused());
  return out;
}

Answer<FWPM_FILTER0> to_fwpm(const Filter& filter, Arena& arena) {
  FWPM_FILTER0 out{};
  out.filterKey = to_win(filter.key);
  display_to(out, filter.name, filter.description, arena);
  out.flags = filter.flags;
  out.providerKey = arena.guid(filter.provider_key);
  out.providerData = arena.blob(filter.provider_data);
  out.layerKey = to_win(filter.layer);
  out.subLayerKey = to_win(filter.sublayer);
  out.weight.type = FWP_UINT64;
  // The weight is sent as an explicit 64-bit number even when it is 0; it is never left empty for
  // the engine to choose. The effective weight is not sent at all.
  out.weight.uint64 = arena.keep<UINT64>(filter.weight);
  // Without conditions the count stays 0 and the array null, and such a filter matches all traffic
  // at its layer.
  if (!filter.conditions.empty()) {
    // Sized in full before the loop and never grown, so the reference c and the data pointer
    // stored below stay valid while to_fwp_condition_value adds more items to the arena.
    auto* conditions = arena.keep(std::vector<FWPM_FILTER_CONDITION0>(filter.conditions.size()));
    for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
      auto& c = (*conditions)[i];
      c.fieldKey = to_win(filter.conditions[i].field);
      c.matchType = static_cast<FWP_MATCH_TYPE>(filter.conditions[i].match);
      c.conditionValue = to_fwp_condition_value(filter.conditions[i].value, arena);
    }
    out.numFilterConditions = static_cast<UINT32>(conditions->size());
    out.filterCondition = conditions->data();
  }
  out.action.type = static_cast<FWP_ACTION_TYPE>(filter.action);
  // Copied whatever the action is; the key has a meaning to the engine only for callout actions.
  out.action.calloutKey = to_win(filter.callout_key);
  // The context key shares its place with the raw context, which the record has no field
  // for: without the flag that place is zero.
  if (filter.flags & kFilterFlagHasProviderContext)
    out.providerContextKey = to_win(filter.provider_context_key);
  else
    out.rawContext = 0;
  out.filterId = filter.filter_id;
  if (arena.refused()) return std::unexpected(arena.refused());
  return out;
}

Session from_fwpm(const FWPM_SESSION0& session) {
  return Session{
      .key = from_win(session.sessionKey),
      .name = text_from(session.displayData.name),
      .description = text_from(session.displayData.description),
      .flags = session.flags,
      .txn_wait_timeout_ms = session.txnWaitTimeoutInMSec,
      .process_id = session.processId,
      .kernel_mode = session.kernelMode != FALSE,
  };
}

Provider from_fwpm(const FWPM_PROVIDER0& provider) {
  return Provider{
      .key = from_win(provider.providerKey),
      .name = text_from(provider.displayData.name),
      .description = text_from(provider.displayData.description),
      .flags = provider.flags,
      .provider_data = bytes_from(provider.providerData),
      .service_name = text_from(provider.serviceName),
  };
}

fwp::Sublayer from_fwpm(const Sublayer0& sublayer) {
  return fwp::Sublayer{
      .key = from_win(sublayer.subLayerKey),
      .name = text_from(sublayer.displayData.name),
      .description = text_from(sublayer.displayData.description),
      .flags = sublayer.flags,
      .provider_key = optional_from(sublayer.providerKey),
      .provider_data = bytes_from(sublayer.providerData),
      .weight = sublayer.weight,
  };
}

// Copies a context, reading the data blob only for the general type. In other types the same union
// place points to a different structure, and reading it as a blob would misread memory.
ProviderContext from_fwpm(const FWPM_PROVIDER_CONTEXT0& context) {
  const auto type = static_cast<std::uint32_t>(context.type);
  return ProviderContext{
      .key = from_win(context.providerContextKey),
      .name = text_from(context.displayData.name),
      .description = text_from(context.displayData.description),
      .flags = context.flags,
      .provider_key = optional_from(context.providerKey),
      .provider_data = bytes_from(context.providerData),
      .type = type,
      .data = type == kGeneralContext ? bytes_from(context.dataBuffer) : Bytes{},
      .context_id = context.providerContextId,
  };
}

// Copies a filter, or fails as a whole when its conditions cannot be described in full.
Answer<Filter> from_fwpm(const FWPM_FILTER0& filter) {
  Filter out{
      .key = from_win(filter.filterKey),
      .name = text_from(filter.displayData.name),
      .description = text_from(filter.displayData.description),
      .flags = filter.flags,
      .provider_key = optional_from(filter.providerKey),
      .provider_data = bytes_from(filter.providerData),
      .layer = from_win(filter.layerKey),
      .sublayer = from_win(filter.subLayerKey),
      .action = static_cast<ActionType>(filter.action.type),
      .callout_key = from_win(filter.action.calloutKey),
      .filter_id = filter.filterId,
  };
  // Without the flag this place holds the raw context, so its bytes must not be taken for a GUID.
  if (filter.flags & kFilterFlagHasProviderContext)
    out.provider_context_key = from_win(filter.providerContextKey);
  // Has to run before the weight is read, because the fallback below copies this result. With a
  // UINT8 weight of 7 and an effective weight of 500, both fields read 500.
  if (filter.effectiveWeight.type == FWP_UINT64 && filter.effectiveWeight.uint64)
    out.effective_weight = *filter.effectiveWeight.uint64;
  if (filter.weight.type == FWP_UINT64 && filter.weight.uint64)
    out.weight = *filter.weight.uint64;
  else
    out.weight = out.effective_weight;
  // Rejects a count without an array before the loop would read through the null pointer.
  if (filter.numFilterConditions > 0 && !filter.filterCondition)
    return std::unexpected(kInvalidParameter);
  out.conditions.reserve(filter.numFilterConditions);
  for (UINT32 i = 0; i < filter.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = filter.filterCondition[i];
    auto value = from_fwp_condition_value(c.conditionValue);
    // One unreadable condition fails the filter. Leaving just that condition out would describe a
    // filter that matches more than the real one does.
    if (!value) return std::unexpected(value.error());
    out.conditions.push_back(FilterCondition{
        .field = from_win(c.fieldKey),
        .match = static_cast<MatchType>(c.matchType),
        .value = std::move(*value),
    });
  }
  return out;
}

}  // namespace pivane::platform::w32::fwpm
