// The records' way into the engine's structures and back, and what Wine's engine answers. Wine
// runs no filtering engine (FwpmEngineOpen0 refuses, most calls are unimplemented), so the
// sessions' calls are tested on Windows in win32_filtering_windows_test.cpp.
#include "platform/win32/win32_filtering.hpp"

// <sddl.h> takes the declarations of <windows.h> as given.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>

#include "common/steering_keys.hpp"
#include "platform/win32/win32_filtering_convert.hpp"

namespace pivane::platform::w32 {
namespace {

using namespace fwp;

// Checks the conversion between the port's filtering records and the engine's FWPM and FWP
// structures, without needing an engine. Most tests build a record, pass it through to_fwpm with
// an Arena, look at the raw members the engine would read, and then turn the structure back and
// compare it with the record. value_cases feeds both the single-value test and full_filter, so a
// type added there is tested alone and inside a filter. Further tests cover engine forms that the
// records cannot express and records that must be refused. The last two go through
// Win32FilteringPlatform itself.
constexpr Guid kKey = guid("0B8F7E2A-91C4-4D3E-A5B6-C7D8E9F01234");
constexpr Guid kProvider = guid("5D1C0F3E-2B4A-4968-8F7E-6D5C4B3A2910");
constexpr Guid kSublayer = guid("A1B2C3D4-E5F6-4708-9A1B-2C3D4E5F6071");
constexpr Guid kContext = guid("FEDCBA98-7654-4321-8FED-CBA987654321");

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// S-1-5-32-544, as the system writes it.
Bytes administrators_sid() {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  // The size goes in as the buffer's capacity and comes back as the SID's length. Two
  // sub-authorities make 8 + 2 * 4 = 16 bytes, and the tests on wrong lengths need exactly those.
  DWORD size = sizeof buffer;
  EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
  return Bytes(buffer, buffer + size);
}

Bytes self_relative_descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  EXPECT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size));
  const auto* first = static_cast<const std::uint8_t*>(sd);
  Bytes out(first, first + size);
  // The descriptor was allocated by the conversion call, so it is freed here, after its bytes have
  // been copied out.
  LocalFree(sd);
  return out;
}

// Bytes that are not listed stay zero, so v6({0xFE, 0x80}) is a full 16-byte address with 14 zero
// bytes at its end. The list may hold at most 16 values, as the index is not checked.
std::array<std::uint8_t, 16> v6(std::initializer_list<int> list) {
  std::array<std::uint8_t, 16> out{};
  std::size_t i = 0;
  for (int b : list) out[i++] = static_cast<std::uint8_t>(b);
  return out;
}

bool running_under_wine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(Win32FilteringConvert, ResultCodesAreHresults) {
  // Plain Win32 codes gain the prefix 0x8007: ERROR_ACCESS_DENIED is 5 and becomes 0x80070005, and
  // RPC_S_CANNOT_SUPPORT is 0x6E4 and becomes 0x800706E4. Zero stays zero, and codes that are
  // already HRESULTs, such as 0x80320009, pass unchanged.
  const struct {
    DWORD engine;
    std::uint32_t port;
  } cases[] = {
      {0, 0},
      {ERROR_INVALID_HANDLE, kInvalidHandle},
      {ERROR_INVALID_PARAMETER, kInvalidParameter},
      {ERROR_FILE_NOT_FOUND, kFileNotFound},
      {ERROR_ACCESS_DENIED, 0x80070005},
      {RPC_S_CANNOT_SUPPORT, 0x800706E4},
      {0x80320009, kAlreadyExists},
      {0x80320027, kTypeMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(fwpm::result_code(c.engine), c.port) << c.engine;
}

TEST(Win32FilteringConvert, GuidsKeepTheirFieldsAndMemoryLayout) {
  const GUID win = fwpm::to_win(kLayerAleAuthConnectV4);
  EXPECT_EQ(win.Data1, 0xC38D57D1u);
  EXPECT_EQ(win.Data2, 0x05A7);
  EXPECT_EQ(win.Data3, 0x4C33);
  // The last eight bytes stand in the order in which the text form writes them, unlike the three
  // numeric fields before them.
  const BYTE tail[8] = {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82};
  EXPECT_EQ(std::memcmp(win.Data4, tail, 8), 0);
  // to_bytes must give the layout GUID has in memory, where the numeric fields are little-endian:
  // Data1 0xC38D57D1 starts as D1 57 8D C3.
  const auto layout = to_bytes(kLayerAleAuthConnectV4);
  EXPECT_EQ(std::memcmp(&win, layout.data(), 16), 0);
  for (const Guid& g : {kKey, kProvider, steering::kProviderKey, kConditionAleAppId, Guid{}})
    EXPECT_EQ(fwpm::from_win(fwpm::to_win(g)), g);
}

TEST(Win32FilteringConvert, ASessionFillsEveryMemberAndReadsBack) {
  const Session session{
      .key = kKey,
      .name = u"Pivane Service Session",
      .description = u"Pivane WFP management session",
      .flags = kSessionFlagDynamic,
      .txn_wait_timeout_ms = 1500,
      .process_id = 4242,
      .kernel_mode = true,
  };
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(session, arena);
  ASSERT_TRUE(win);
  EXPECT_EQ(fwpm::from_win(win->sessionKey), kKey);
  EXPECT_STREQ(win->displayData.name, L"Pivane Service Session");
  EXPECT_STREQ(win->displayData.description, L"Pivane WFP management session");
  // The literal is the engine's own number for a dynamic session, so a wrong value in the port's
  // constant would show here and not cancel out.
  EXPECT_EQ(win->flags, 1u);
  EXPECT_EQ(win->txnWaitTimeoutInMSec, 1500u);
  EXPECT_EQ(win->processId, 4242u);
  EXPECT_EQ(win->sid, nullptr);
  EXPECT_EQ(win->username, nullptr);
  EXPECT_EQ(win->kernelMode, TRUE);

  const Session back = fwpm::from_fwpm(*win);
  EXPECT_EQ(back.key, session.key);
  EXPECT_EQ(back.name, session.name);
  EXPECT_EQ(back.description, session.description);
  EXPECT_EQ(back.flags, session.flags);
  EXPECT_EQ(back.txn_wait_timeout_ms, session.txn_wait_timeout_ms);
  EXPECT_EQ(back.process_id, session.process_id);
  EXPECT_EQ(back.kernel_mode, session.kernel_mode);
}

TEST(Win32FilteringConvert, EmptyTextsAndBlobsAreNullsAndReadBackEmpty) {
  const Provider bare{.key = kProvider, .name = u"Pivane"};
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(bare, arena);
  ASSERT_TRUE(win);
  EXPECT_STREQ(win->displayData.name, L"Pivane");
  EXPECT_EQ(win->displayData.description, nullptr);
  EXPECT_EQ(win->providerData.size, 0u);
  EXPECT_EQ(win->providerData.data, nullptr);
  EXPECT_EQ(win->serviceName, nullptr);
  // Null pointers must come back as empty texts and blobs. Otherwise a record read from the engine
  // would differ from the one that was added.
  EXPECT_EQ(fwpm::from_fwpm(*win), bare);

  // A missing name goes as none, so the engine answers FWP_E_NULL_DISPLAY_NAME itself.
  auto nameless = fwpm::to_fwpm(Provider{.key = kProvider}, arena);
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->displayData.name, nullptr);
}

TEST(Win32FilteringConvert, AProviderReadsBackWhole) {
  // The name holds a character that takes two UTF-16 units, and the data starts with a zero byte,
  // so a conversion that narrows text or stops the blob at a zero fails the comparison.
  const Provider provider{
      .key = kProvider,
      .name = u"Pivane \U0001F388 ünïcode",
      .description = u"Pivane split-tunnel WFP provider",
      .flags = 0x00000001,
      .provider_data = bytes({0, 1, 2, 0xFE, 0xFF}),
      .service_name = u"PivaneService",
  };
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(provider, arena);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->flags, 1u);
  ASSERT_EQ(win->providerData.size, 5u);
  EXPECT_EQ(win->providerData.data[3], 0xFE);
  EXPECT_STREQ(win->serviceName, L"PivaneService");
  EXPECT_EQ(fwpm::from_fwpm(*win), provider);
}

TEST(Win32FilteringConvert, ASublayerKeepsAll32FlagBitsAndItsWeight) {
  // The flags have a bit in each half. A conversion that wrote only 16 bits would turn 0x00010001
  // into 0x0001.
  const Sublayer sublayer{
      .key = kSublayer,
      .name = u"Pivane - Auth Connect Sublayer",
      .description = u"Groups Pivane enforcement filters",
      .flags = 0x00010001,
      .provider_key = kProvider,
      .provider_data = bytes({9, 8, 7}),
      .weight = 0xFFFF,
  };
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(sublayer, arena);
  ASSERT_TRUE(win);
  // The platform's FWPM_SUBLAYER0 has a 32-bit flags member where mingw-w64 declares 16 bits.
  const auto& declared = reinterpret_cast<const FWPM_SUBLAYER0&>(*win);
  UINT32 flags = 0;
  // Four bytes are copied from the member's address because reading it through the mingw-w64
  // declaration would give the low half only. The pointer that follows is aligned to at least four
  // bytes, so the members after it have the same offsets under both declarations.
  std::memcpy(&flags, &declared.flags, sizeof flags);
  EXPECT_EQ(flags, 0x00010001u);
  EXPECT_EQ(declared.weight, 0xFFFF);
  ASSERT_NE(declared.providerKey, nullptr);
  EXPECT_EQ(fwpm::from_win(*declared.providerKey), kProvider);
  EXPECT_EQ(declared.providerData.size, 3u);
  EXPECT_EQ(fwpm::from_fwpm(*win), sublayer);

  // With no provider the key pointer must be null, not a pointer to an empty key, and it must read
  // back as the empty key.
  const Sublayer unowned{.key = kSublayer, .name = u"s", .weight = 1};
  auto bare = fwpm::to_fwpm(unowned, arena);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->providerKey, nullptr);
  EXPECT_EQ(fwpm::from_fwpm(*bare), unowned);
}

TEST(Win32FilteringConvert, AGeneralContextCarriesItsBlobAndId) {
  const ProviderContext context{
      .key = kContext,
      .name = u"Pivane filter context (rule 7)",
      .description = u"Per-filter divert context",
      .flags = 0,
      .provider_key = kProvider,
      .provider_data = bytes({1}),
      .type = kGeneralContext,
      .data = bytes({0x50, 0x56, 0x4E, 0x53, 1, 1, 4, 0, 7, 0, 0, 0, 10, 0, 0, 1}),
      .context_id = 77,
  };
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(context, arena);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->type, FWPM_GENERAL_CONTEXT);
  ASSERT_NE(win->dataBuffer, nullptr);
  ASSERT_EQ(win->dataBuffer->size, 16u);
  EXPECT_EQ(win->dataBuffer->data[12], 10);
  EXPECT_EQ(win->providerContextId, 77u);
  EXPECT_EQ(fwpm::from_fwpm(*win), context);

  // Another type's policy has no place in the record: it goes and comes back without data.
  ProviderContext other = context;
  // The data copied from the first context is still set in this record, yet it must not be passed
  // on as if it were a policy of the other type. That is why it is cleared before the comparison.
  other.type = FWPM_CLASSIFY_OPTIONS_CONTEXT;
  auto other_win = fwpm::to_fwpm(other, arena);
  ASSERT_TRUE(other_win);
  EXPECT_EQ(other_win->classifyOptions, nullptr);
  other.data.clear();
  EXPECT_EQ(fwpm::from_fwpm(*other_win), other);
}

// One condition value of every type the port has, with the engine's type number for it.
struct ValueCase {
  const char* what;
  ConditionValue value;
  FWP_DATA_TYPE type;
};

// The values are chosen to expose mistakes: bytes that differ from each other show a swap, blobs
// with zeros show a copy that stops early, and an empty blob must keep its type. The ranges cover
// bounds held in the value itself (uint32) and bounds held through a pointer (blob, byte array,
// uint64).
std::vector<ValueCase> value_cases() {
  return {
      {"uint8", std::uint8_t{6}, FWP_UINT8},
      {"uint16", std::uint16_t{443}, FWP_UINT16},
      {"uint32", std::uint32_t{0xC0A80001}, FWP_UINT32},
      {"uint64", std::uint64_t{0x0123456789ABCDEF}, FWP_UINT64},
      {"byte array16",
       ByteArray16{v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
       FWP_BYTE_ARRAY16_TYPE},
      {"byte blob", ByteBlob{bytes({'\\', 0, 'd', 0, 0, 0})}, FWP_BYTE_BLOB_TYPE},
      {"empty blob", ByteBlob{}, FWP_BYTE_BLOB_TYPE},
      {"sid", SidValue{administrators_sid()}, FWP_SID},
      {"security descriptor",
       SecurityDescriptorValue{self_relative_descriptor(L"O:SYD:(A;;CCRC;;;BA)")},
       FWP_SECURITY_DESCRIPTOR_TYPE},
      {"v4 address and mask", V4AddrAndMask{0x0A000000, 0xFF000000}, FWP_V4_ADDR_MASK},
      {"v6 address and mask", V6AddrAndMask{v6({0xFE, 0x80}), 10}, FWP_V6_ADDR_MASK},
      {"uint32 range", RangeValue{std::uint32_t{0x0A000001}, std::uint32_t{0x0A0000FE}},
       FWP_RANGE_TYPE},
      {"blob range", RangeValue{ByteBlob{bytes({'a', 0})}, ByteBlob{bytes({'a', 0, 0xFF, 0xFF})}},
       FWP_RANGE_TYPE},
      {"byte array16 range",
       RangeValue{ByteArray16{v6({0xFE, 0x80})}, ByteArray16{v6({0xFE, 0xBF})}}, FWP_RANGE_TYPE},
      {"uint64 range", RangeValue{std::uint64_t{1}, std::uint64_t{~0ull}}, FWP_RANGE_TYPE},
  };
}

TEST(Win32FilteringConvert, EveryConditionValueTypeReadsBack) {
  for (const auto& c : value_cases()) {
    SCOPED_TRACE(c.what);
    fwpm::Arena arena;
    const FWP_CONDITION_VALUE0 win = fwpm::to_fwp_condition_value(c.value, arena);
    // The conversion returns a bare structure with no room for an error, so a refusal is reported
    // through the arena. Zero means that nothing was refused.
    EXPECT_EQ(arena.refused(), 0u);
    EXPECT_EQ(win.type, c.type);
    // Besides matching the table, the engine's type number has to equal the port's own, so the two
    // enumerations can be cast into each other.
    EXPECT_EQ(static_cast<std::uint32_t>(win.type), static_cast<std::uint32_t>(data_type(c.value)));
    EXPECT_EQ(fwpm::from_fwp_condition_value(win), c.value);
  }
}

TEST(Win32FilteringConvert, ValuesSitWhereTheEngineReadsThem) {
  // The arguments below are mostly temporaries that end with their statement, so the pointers in
  // the results must lead into memory the arena keeps. The arena therefore has to outlive each
  // structure made with it.
  fwpm::Arena arena;
  // IPv4 values are in host order, as the records hold them.
  const auto v4 = fwpm::to_fwp_condition_value(V4AddrAndMask{0xC0A80100, 0xFFFFFF00}, arena);
  ASSERT_NE(v4.v4AddrMask, nullptr);
  // Host order means that no bytes are swapped. A swap would give 0x0001A8C0 here.
  EXPECT_EQ(v4.v4AddrMask->addr, 0xC0A80100u);
  EXPECT_EQ(v4.v4AddrMask->mask, 0xFFFFFF00u);
  const auto address = fwpm::to_fwp_condition_value(std::uint32_t{0x7F000001}, arena);
  EXPECT_EQ(address.uint32, 0x7F000001u);

  const auto v6mask = fwpm::to_fwp_condition_value(V6AddrAndMask{v6({0x20, 0x01}), 32}, arena);
  ASSERT_NE(v6mask.v6AddrMask, nullptr);
  // IPv6 addresses are plain bytes, with the first byte of the address at index 0.
  EXPECT_EQ(v6mask.v6AddrMask->addr[0], 0x20);
  EXPECT_EQ(v6mask.v6AddrMask->addr[1], 0x01);
  EXPECT_EQ(v6mask.v6AddrMask->prefixLength, 32);

  // The engine's union holds a 64-bit value by pointer. This one does not fit in 32 bits, so a
  // truncated copy would read as zero.
  const auto big = fwpm::to_fwp_condition_value(std::uint64_t{1} << 40, arena);
  ASSERT_NE(big.uint64, nullptr);
  EXPECT_EQ(*big.uint64, std::uint64_t{1} << 40);

  const Bytes sid = administrators_sid();
  const auto package = fwpm::to_fwp_condition_value(SidValue{sid}, arena);
  ASSERT_NE(package.sid, nullptr);
  EXPECT_TRUE(IsValidSid(package.sid));
  // GetLengthSid works the length out from the SID's own sub-authority count, so it agrees with
  // the byte count only if the copy is whole.
  EXPECT_EQ(GetLengthSid(package.sid), sid.size());

  // The bounds differ in length, which shows that each one carries its own size: two bytes for the
  // low bound and four for the high one.
  const auto range = fwpm::to_fwp_condition_value(
      RangeValue{ByteBlob{bytes({1, 2})}, ByteBlob{bytes({1, 2, 0xFF, 0xFF})}}, arena);
  ASSERT_NE(range.rangeValue, nullptr);
  EXPECT_EQ(range.rangeValue->valueLow.type, FWP_BYTE_BLOB_TYPE);
  EXPECT_EQ(range.rangeValue->valueLow.byteBlob->size, 2u);
  EXPECT_EQ(range.rangeValue->valueHigh.byteBlob->size, 4u);
  EXPECT_EQ(range.rangeValue->valueHigh.byteBlob->data[3], 0xFF);
}

// Builds a filter with nearly every member set and one condition for each value case. The pairs of
// match and value type need not make sense to the engine, because the tests only convert this
// filter and never add it.
Filter full_filter() {
  std::vector<FilterCondition> conditions;
  const MatchType matches[] = {MatchType::Equal,       MatchType::NotEqual,
                               MatchType::Greater,     MatchType::LessOrEqual,
                               MatchType::FlagsAllSet, MatchType::EqualCaseInsensitive,
                               MatchType::Prefix,      MatchType::NotPrefix};
  std::size_t i = 0;
  for (auto& c : value_cases()) {
    // A range value gets the Range match, and the others take the list of eight in turn. The index
    // moves only for those others, so the ninth of them, the security descriptor, starts again at
    // Equal.
    const bool range = std::holds_alternative<RangeValue>(c.value);
    conditions.push_back({kConditionIpRemoteAddress,
                          range ? MatchType::Range : matches[i++ % std::size(matches)],
                          std::move(c.value)});
  }
  return Filter{
      .key = kKey,
      .name = u"Pivane divert (rule 7)",
      .description = u"Sends the rule's connections through the tunnel",
      .flags = kFilterFlagHasProviderContext | 0x8,
      .provider_key = kProvider,
      .provider_data = bytes({0xAA, 0xBB}),
      .layer = kLayerAleConnectRedirectV4,
      .sublayer = kSublayer,
      .weight = 0xFEDCBA9876543210,
      .conditions = std::move(conditions),
      .action = ActionType::CalloutTerminating,
      .callout_key = steering::kCalloutConnectRedirectV4,
      .provider_context_key = kContext,
      .filter_id = 12345,
  };
}

TEST(Win32FilteringConvert, AFilterFillsEveryMember) {
  const Filter filter = full_filter();
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(filter, arena);
  ASSERT_TRUE(win);
  EXPECT_EQ(fwpm::from_win(win->filterKey), kKey);
  EXPECT_STREQ(win->displayData.name, L"Pivane divert (rule 7)");
  EXPECT_EQ(win->flags, 0x4u | 0x8u);  // FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT, then another
  ASSERT_NE(win->providerKey, nullptr);
  EXPECT_EQ(fwpm::from_win(*win->providerKey), kProvider);
  EXPECT_EQ(win->providerData.size, 2u);
  EXPECT_EQ(fwpm::from_win(win->layerKey), kLayerAleConnectRedirectV4);
  EXPECT_EQ(fwpm::from_win(win->subLayerKey), kSublayer);
  EXPECT_EQ(win->weight.type, FWP_UINT64);
  // A weight travels by pointer like any 64-bit value, so its type alone does not prove that it
  // arrived.
  ASSERT_NE(win->weight.uint64, nullptr);
  EXPECT_EQ(*win->weight.uint64, 0xFEDCBA9876543210u);
  EXPECT_EQ(win->action.type, FWP_ACTION_CALLOUT_TERMINATING);
  EXPECT_EQ(fwpm::from_win(win->action.calloutKey), steering::kCalloutConnectRedirectV4);
  EXPECT_EQ(fwpm::from_win(win->providerContextKey), kContext);
  EXPECT_EQ(win->filterId, 12345u);
  ASSERT_EQ(win->numFilterConditions, filter.conditions.size());
  // Conditions are compared index by index, so the conversion has to keep their order.
  for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
    const auto& c = win->filterCondition[i];
    EXPECT_EQ(fwpm::from_win(c.fieldKey), kConditionIpRemoteAddress);
    EXPECT_EQ(static_cast<std::uint32_t>(c.matchType),
              static_cast<std::uint32_t>(filter.conditions[i].match));
    EXPECT_EQ(static_cast<std::uint32_t>(c.conditionValue.type),
              static_cast<std::uint32_t>(data_type(filter.conditions[i].value)));
  }
}

TEST(Win32FilteringConvert, AFilterReadsBackWhole) {
  Filter filter = full_filter();
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(filter, arena);
  ASSERT_TRUE(win);
  // What the engine fills in on its side.
  UINT64 effective = 0xFEDCBA9876543210;
  win->effectiveWeight.type = FWP_UINT64;
  win->effectiveWeight.uint64 = &effective;
  filter.effective_weight = effective;
  EXPECT_EQ(fwpm::from_fwpm(*win), filter);
}

TEST(Win32FilteringConvert, PermitAndBlockFiltersWithoutAContextReadBackWhole) {
  // These are the actions full_filter does not use. The records name no callout, provider or
  // context, and the comparison at the end fails if the conversion back makes one up.
  for (ActionType action : {ActionType::Permit, ActionType::Block, ActionType::CalloutInspection,
                            ActionType::CalloutUnknown}) {
    const Filter filter{
        .key = kKey,
        .name = u"f",
        .layer = kLayerAleAuthConnectV6,
        .sublayer = kSublayer,
        .weight = 0,
        .action = action,
    };
    fwpm::Arena arena;
    auto win = fwpm::to_fwpm(filter, arena);
    ASSERT_TRUE(win);
    // The port's action numbers are the engine's own, so a cast is enough.
    EXPECT_EQ(win->action.type, static_cast<UINT32>(action));
    EXPECT_EQ(win->providerKey, nullptr);
    EXPECT_EQ(win->numFilterConditions, 0u);
    EXPECT_EQ(win->filterCondition, nullptr);
    // A zero weight is still an FWP_UINT64 one, not the engine's automatic weight.
    EXPECT_EQ(win->weight.type, FWP_UINT64);
    // The raw context shares its storage with the provider context key, so it has to be zero when
    // the filter has no context.
    EXPECT_EQ(win->rawContext, 0u);
    EXPECT_EQ(fwpm::from_fwpm(*win), filter);
  }
}

TEST(Win32FilteringConvert, WhatTheEngineHoldsInOtherFormsReadsBackAsThePortHasIt) {
  Filter filter = full_filter();
  // With no converted conditions left, the condition made by hand further down is the only one
  // that can cause the refusal.
  filter.conditions.clear();
  fwpm::Arena arena;
  auto win = fwpm::to_fwpm(filter, arena);
  ASSERT_TRUE(win);
  // This differs from the weight in full_filter, so the checks below can tell which of the two was
  // read back.
  UINT64 effective = 0x0F00000000000001;
  win->effectiveWeight.type = FWP_UINT64;
  win->effectiveWeight.uint64 = &effective;

  // Weights the engine chose or placed within its range stand as the weight they came to.
  win->weight = FWP_VALUE0{};
  EXPECT_EQ(fwpm::from_fwpm(*win)->weight, effective);
  win->weight.type = FWP_UINT8;
  // A uint8 weight names a range, not a final weight, so the record must show the effective weight
  // and not 15.
  win->weight.uint8 = 15;
  EXPECT_EQ(fwpm::from_fwpm(*win)->weight, effective);

  // A raw context without the flag is no context key.
  win->flags = 0;
  win->rawContext = 0x1122334455667788;
  EXPECT_EQ(fwpm::from_fwpm(*win)->provider_context_key, Guid{});

  // A condition the port has no type for: the filter cannot be described.
  FWPM_FILTER_CONDITION0 named{};
  named.fieldKey = fwpm::to_win(kConditionAleAppId);
  named.matchType = FWP_MATCH_EQUAL;
  named.conditionValue.type = FWP_UNICODE_STRING_TYPE;
  named.conditionValue.unicodeString = const_cast<wchar_t*>(L"svchost");
  win->numFilterConditions = 1;
  win->filterCondition = &named;
  // The whole filter is refused. Dropping just the unknown condition would describe a filter that
  // matches more than the real one does.
  EXPECT_EQ(fwpm::from_fwpm(*win).error(), kTypeMismatch);
  for (FWP_DATA_TYPE type : {FWP_EMPTY, FWP_INT8, FWP_INT32, FWP_FLOAT, FWP_BYTE_ARRAY6_TYPE,
                             FWP_TOKEN_INFORMATION_TYPE}) {
    // Apart from its type the value is all zero, so the answer has to come from the type, before
    // any pointer in the union is followed.
    FWP_CONDITION_VALUE0 value{};
    value.type = type;
    EXPECT_EQ(fwpm::from_fwp_condition_value(value).error(), kTypeMismatch) << type;
  }
  // The range type itself is known here and only its bounds are not, so the check has to reach
  // into the range.
  FWP_RANGE0 odd_range{};
  odd_range.valueLow.type = FWP_INT16;
  odd_range.valueHigh.type = FWP_INT16;
  FWP_CONDITION_VALUE0 range{};
  range.type = FWP_RANGE_TYPE;
  range.rangeValue = &odd_range;
  EXPECT_EQ(fwpm::from_fwp_condition_value(range).error(), kTypeMismatch);
}

TEST(Win32FilteringConvert, FieldsTheEngineCannotBeHandedAreRefused) {
  fwpm::Arena arena;
  EXPECT_EQ(
      fwpm::to_fwpm(Provider{.key = kProvider, .name = std::u16string(u"a\0b", 3)}, arena).error(),
      kInvalidParameter);
  // A new arena keeps the refusal above from answering for this record.
  fwpm::Arena other;
  EXPECT_EQ(
      fwpm::to_fwpm(Sublayer{.key = kSublayer, .name = u"s", .description = std::u16string(1, 0)},
                    other)
          .error(),
      kInvalidParameter);

  // SIDs whose length is not their own, and one of an unknown revision.
  Bytes sid = administrators_sid();
  // For the 16-byte SID the lengths tried are 0, 15, 17 and 16, the last with its revision byte
  // changed from 1 to 2. The length in the failure message tells them apart.
  for (Bytes bad : {Bytes{}, Bytes(sid.begin(), sid.end() - 1),
                    [&] {
                      Bytes longer = sid;
                      longer.push_back(0);
                      return longer;
                    }(),
                    [&] {
                      Bytes revised = sid;
                      revised[0] = 2;
                      return revised;
                    }()}) {
    fwpm::Arena fresh;
    Filter filter = full_filter();
    // Replacing all the conditions leaves the SID as the only thing wrong with the filter.
    filter.conditions = {{kConditionAlePackageId, MatchType::Equal, SidValue{bad}}};
    EXPECT_EQ(fwpm::to_fwpm(filter, fresh).error(), kInvalidParameter) << bad.size();
  }
}

TEST(Win32Filtering, WinesEngineRefusesEverySession) {
  if (!running_under_wine()) GTEST_SKIP() << "Wine's refusal only";
  Win32FilteringPlatform platform;
  auto opened =
      platform.open_engine(Session{.key = kKey, .flags = kSessionFlagDynamic}, kRpcAuthnDefault);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), 0x800706E4u);  // RPC_S_CANNOT_SUPPORT
}

TEST(Win32Filtering, ARecordTheEngineCannotBeHandedIsRefusedBeforeTheCall) {
  Win32FilteringPlatform platform;
  auto opened = platform.open_engine(Session{.name = std::u16string(u"x\0y", 3)}, kRpcAuthnDefault);
  ASSERT_FALSE(opened);
  // Under Wine a call that reached the engine would answer 0x800706E4, so this code shows that the
  // record was refused before it.
  EXPECT_EQ(opened.error(), kInvalidParameter);
  // The nine characters count the zero in the middle. Cut at that zero, the path would name
  // another file.
  EXPECT_EQ(platform.app_id_from_file_name(std::u16string(u"C:\\a\0.exe", 9)).error(),
            kInvalidParameter);
}

}  // namespace
}  // namespace pivane::platform::w32
