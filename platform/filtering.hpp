// The Windows Filtering Platform's management side as the service uses it: an engine
// session with transactions, providers, sublayers, provider contexts and filters, and the
// application id of a program file. Calls answer with the engine's 32-bit result code
// (0 success, FWP_E_* otherwise), as the platform does; texts handed over are UTF-16.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/guid.hpp"

namespace pivane::platform::fwp {

using Bytes = std::vector<std::uint8_t>;

// A result code, or the value.
template <class T = void>
using Answer = std::expected<T, std::uint32_t>;

// Result codes the system and the engine look at by number.
inline constexpr std::uint32_t kCalloutNotFound = 0x80320001;
inline constexpr std::uint32_t kConditionNotFound = 0x80320002;
inline constexpr std::uint32_t kFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kLayerNotFound = 0x80320004;
inline constexpr std::uint32_t kProviderNotFound = 0x80320005;
inline constexpr std::uint32_t kProviderContextNotFound = 0x80320006;
inline constexpr std::uint32_t kSublayerNotFound = 0x80320007;
inline constexpr std::uint32_t kNotFound = 0x80320008;
inline constexpr std::uint32_t kAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kInUse = 0x8032000A;
inline constexpr std::uint32_t kNoTxnInProgress = 0x8032000D;
inline constexpr std::uint32_t kTxnInProgress = 0x8032000E;
inline constexpr std::uint32_t kTxnAborted = 0x8032000F;
inline constexpr std::uint32_t kSessionAborted = 0x80320010;
inline constexpr std::uint32_t kTimeout = 0x80320012;  // another session's transaction held on
inline constexpr std::uint32_t kIncompatibleLayer = 0x80320014;
inline constexpr std::uint32_t kInvalidFlags = 0x8032001E;
inline constexpr std::uint32_t kInvalidNetMask = 0x8032001F;
inline constexpr std::uint32_t kInvalidRange = 0x80320020;
inline constexpr std::uint32_t kNullDisplayName = 0x80320023;
inline constexpr std::uint32_t kInvalidActionType = 0x80320024;
inline constexpr std::uint32_t kInvalidWeight = 0x80320025;
inline constexpr std::uint32_t kMatchTypeMismatch = 0x80320026;
inline constexpr std::uint32_t kTypeMismatch = 0x80320027;
inline constexpr std::uint32_t kInvalidHandle = 0x80070006;     // the session is closed
inline constexpr std::uint32_t kInvalidParameter = 0x80070057;  // E_INVALIDARG
inline constexpr std::uint32_t kFileNotFound = 0x80070002;      // app id of a missing file

inline constexpr std::uint32_t kSessionFlagDynamic = 0x00000001;
inline constexpr std::uint32_t kFilterFlagHasProviderContext = 0x00000004;
inline constexpr std::uint32_t kGeneralContext = 8;  // FWPM_GENERAL_CONTEXT
inline constexpr std::uint32_t kRpcAuthnDefault = 0xFFFFFFFF;

enum class MatchType : std::uint32_t {
  Equal = 0,
  Greater = 1,
  Less = 2,
  GreaterOrEqual = 3,
  LessOrEqual = 4,
  Range = 5,
  FlagsAllSet = 6,
  FlagsAnySet = 7,
  FlagsNoneSet = 8,
  EqualCaseInsensitive = 9,
  NotEqual = 10,
  Prefix = 11,
  NotPrefix = 12,
};

enum class ActionType : std::uint32_t {
  Block = 0x1001,
  Permit = 0x1002,
  CalloutTerminating = 0x5003,
  CalloutInspection = 0x6004,
  CalloutUnknown = 0x4005,
};

// FWP_DATA_TYPE numbers, as the values below report them.
enum class DataType : std::uint32_t {
  Uint8 = 1,
  Uint16 = 2,
  Uint32 = 3,
  Uint64 = 4,
  ByteArray16 = 11,
  ByteBlob = 12,
  Sid = 13,
  SecurityDescriptor = 14,
  V4AddrMask = 0x100,
  V6AddrMask = 0x101,
  Range = 0x102,
};

struct ByteArray16 {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ByteArray16&) const = default;
};
struct ByteBlob {
  Bytes bytes;
  bool operator==(const ByteBlob&) const = default;
};
struct SidValue {
  Bytes bytes;  // a binary SID
  bool operator==(const SidValue&) const = default;
};
struct SecurityDescriptorValue {
  Bytes bytes;  // a self-relative security descriptor
  bool operator==(const SecurityDescriptorValue&) const = default;
};
struct V4AddrAndMask {
  std::uint32_t address = 0;  // host order
  std::uint32_t mask = 0;     // host order
  bool operator==(const V4AddrAndMask&) const = default;
};
struct V6AddrAndMask {
  std::array<std::uint8_t, 16> address{};  // network order
  std::uint8_t prefix_length = 0;
  bool operator==(const V6AddrAndMask&) const = default;
};

// A single value: a range bound, or part of a condition.
using Value = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, ByteArray16,
                           ByteBlob, SidValue, SecurityDescriptorValue>;

struct RangeValue {
  Value low;
  Value high;
  bool operator==(const RangeValue&) const = default;
};

using ConditionValue =
    std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, ByteArray16, ByteBlob,
                 SidValue, SecurityDescriptorValue, V4AddrAndMask, V6AddrAndMask, RangeValue>;

namespace detail {
template <class T>
constexpr DataType data_type_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return DataType::Uint8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return DataType::Uint16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return DataType::Uint32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return DataType::Uint64;
  else if constexpr (std::is_same_v<T, ByteArray16>)
    return DataType::ByteArray16;
  else if constexpr (std::is_same_v<T, ByteBlob>)
    return DataType::ByteBlob;
  else if constexpr (std::is_same_v<T, SidValue>)
    return DataType::Sid;
  else if constexpr (std::is_same_v<T, SecurityDescriptorValue>)
    return DataType::SecurityDescriptor;
  else if constexpr (std::is_same_v<T, V4AddrAndMask>)
    return DataType::V4AddrMask;
  else if constexpr (std::is_same_v<T, V6AddrAndMask>)
    return DataType::V6AddrMask;
  else
    return DataType::Range;
}
}  // namespace detail

inline DataType data_type(const Value& value) {
  return std::visit([](const auto& v) { return detail::data_type_of<std::decay_t<decltype(v)>>(); },
                    value);
}
inline DataType data_type(const ConditionValue& value) {
  return std::visit([](const auto& v) { return detail::data_type_of<std::decay_t<decltype(v)>>(); },
                    value);
}

struct FilterCondition {
  Guid field;
  MatchType match = MatchType::Equal;
  ConditionValue value;
  bool operator==(const FilterCondition&) const = default;
};

struct Session {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  std::uint32_t txn_wait_timeout_ms = 0;  // 0: the engine's default
  std::uint32_t process_id = 0;
  bool kernel_mode = false;
};

struct Provider {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  Bytes provider_data;
  std::u16string service_name;  // empty: none
  bool operator==(const Provider&) const = default;
};

struct Sublayer {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  std::optional<Guid> provider_key;
  Bytes provider_data;
  std::uint16_t weight = 0;
  bool operator==(const Sublayer&) const = default;
};

struct ProviderContext {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  std::optional<Guid> provider_key;
  Bytes provider_data;
  std::uint32_t type = kGeneralContext;
  Bytes data;                    // the general context's blob
  std::uint64_t context_id = 0;  // filled in by the engine
  bool operator==(const ProviderContext&) const = default;
};

struct Filter {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  std::optional<Guid> provider_key;
  Bytes provider_data;
  Guid layer;
  Guid sublayer;
  std::uint64_t weight = 0;  // an FWP_UINT64 weight
  std::vector<FilterCondition> conditions;
  ActionType action = ActionType::Block;
  Guid callout_key;                    // zero for permit and block
  Guid provider_context_key;           // zero without a context
  std::uint64_t filter_id = 0;         // filled in by the engine
  std::uint64_t effective_weight = 0;  // filled in by the engine
  bool operator==(const Filter&) const = default;
};

// An open engine handle. Objects added through a dynamic session are deleted by the engine
// when the session closes, also when its process dies; destroying the handle closes it.
class FilteringSession {
 public:
  virtual ~FilteringSession() = default;

  // Ends the session; later calls answer kInvalidHandle.
  virtual std::uint32_t close() = 0;

  virtual std::uint32_t begin_transaction() = 0;
  virtual std::uint32_t commit_transaction() = 0;
  virtual std::uint32_t abort_transaction() = 0;

  virtual std::uint32_t add_provider(const Provider& provider) = 0;
  virtual std::uint32_t delete_provider(const Guid& key) = 0;
  virtual std::uint32_t add_sublayer(const Sublayer& sublayer) = 0;
  virtual std::uint32_t delete_sublayer(const Guid& key) = 0;
  // Answers the context id.
  virtual Answer<std::uint64_t> add_provider_context(const ProviderContext& context) = 0;
  virtual std::uint32_t delete_provider_context(const Guid& key) = 0;
  // Answers the filter id.
  virtual Answer<std::uint64_t> add_filter(const Filter& filter) = 0;
  virtual std::uint32_t delete_filter(std::uint64_t filter_id) = 0;

  // What the engine holds now, of every session, as this session may see it.
  virtual Answer<std::vector<Provider>> providers() = 0;
  virtual Answer<std::vector<Sublayer>> sublayers() = 0;
  virtual Answer<std::vector<ProviderContext>> provider_contexts() = 0;
  // Filters of one layer, or of every layer.
  virtual Answer<std::vector<Filter>> filters(std::optional<Guid> layer) = 0;
};

class FilteringPlatform {
 public:
  virtual ~FilteringPlatform() = default;
  // FwpmEngineOpen0 on the local engine.
  virtual Answer<std::unique_ptr<FilteringSession>> open_engine(const Session& session,
                                                                std::uint32_t authn_service) = 0;
  // FwpmGetAppIdFromFileName0: the program's path in the kernel's device form, as UTF-16
  // bytes with the terminating NUL, as Windows hands it over (letter case kept).
  virtual Answer<Bytes> app_id_from_file_name(std::u16string_view path) = 0;
};

// Standard layer keys.
inline constexpr Guid kLayerAleAuthConnectV4 = guid("C38D57D1-05A7-4C33-904F-7FBCEEE60E82");
inline constexpr Guid kLayerAleAuthConnectV6 = guid("4A72393B-319F-44BC-84C3-BA54DCB3B6B4");
inline constexpr Guid kLayerAleConnectRedirectV4 = guid("C6E63C8C-B784-4562-AA7D-0A67CFCAF9A3");
inline constexpr Guid kLayerAleConnectRedirectV6 = guid("587E54A7-8046-42BA-A0AA-B716250FC7FD");
inline constexpr Guid kLayerAleFlowEstablishedV4 = guid("AF80470A-5596-4C13-9992-539E6FE57967");
inline constexpr Guid kLayerAleFlowEstablishedV6 = guid("7021D2B3-DFA4-406E-AFEB-6AFAF7E70EFD");
inline constexpr Guid kLayerOutboundTransportV4 = guid("09E61AEA-D214-46E2-9B21-B26B0B2F28C8");
inline constexpr Guid kLayerOutboundTransportV6 = guid("E1735BDE-013F-4655-B351-A49E15762DF0");
inline constexpr Guid kLayerAleResourceAssignmentV4 = guid("1247D66D-0B60-4A15-8D44-7155D0F53A0C");
inline constexpr Guid kLayerAleResourceAssignmentV6 = guid("55A650E1-5F0A-4ECA-A653-88F53B26AA8C");
inline constexpr Guid kLayerAleEndpointClosureV4 = guid("B4766427-E2A2-467A-BD7E-DBCD1BD85A09");
inline constexpr Guid kLayerAleEndpointClosureV6 = guid("BB536CCD-4755-4BA9-9FF7-F9EDF8699C7B");

// Standard condition keys.
inline constexpr Guid kConditionAleAppId = guid("D78E1E87-8644-4EA5-9437-D809ECEFC971");
inline constexpr Guid kConditionAleUserId = guid("AF043A0A-B34D-4F86-979C-C90371AF6E66");
inline constexpr Guid kConditionAlePackageId = guid("71BC78FA-F17C-4997-A602-6ABB261F351C");
inline constexpr Guid kConditionIpRemoteAddress = guid("B235AE9A-1D64-49B8-A44C-5FF3D9095045");
inline constexpr Guid kConditionIpLocalAddress = guid("D9EE00DE-C1EF-4617-BFE3-FFD8F5A08957");
inline constexpr Guid kConditionIpDestinationAddressType =
    guid("1EC1B7C9-4EEA-4F5E-B9EF-76BEAAAF17EE");
inline constexpr Guid kConditionIpProtocol = guid("3971EF2B-623E-4F9A-8CB1-6E79B806B9A7");
inline constexpr Guid kConditionFlags = guid("632CE23B-5167-435C-86D7-E903684AA80C");

}  // namespace pivane::platform::fwp
