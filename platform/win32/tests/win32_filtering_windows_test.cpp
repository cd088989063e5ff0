// The adapter against the Base Filtering Engine of a real Windows, which Wine does not have.
// Adding objects takes an administrator; every object is added through a dynamic session with
// fresh keys, so the engine deletes it when the test's session ends, whatever the outcome.
#include "platform/win32/win32_filtering.hpp"

// <sddl.h> takes the declarations of <windows.h> as given.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>

namespace pivane::platform::w32 {
namespace {

using namespace fwp;

// Runs the filtering adapter against the real engine, from adding objects to reading them back,
// deleting them and closing the session. The fixture opens a dynamic session and adds a provider
// and then a sublayer, which the filters built by permit refer to. Tests send a record, fill in
// what the engine assigns, such as ids and effective weights, and compare the result with what the
// engine lists. Others check transactions, the order of deletes, closed sessions and the error
// code for each kind of bad record. The app id tests at the end need only the platform, without a
// session.
constexpr Guid kUnknownLayer = guid("00000000-1111-2222-3333-444444444444");
constexpr Guid kUnregisteredCallout = guid("0BADCA11-0000-4000-8000-000000000001");
// Both are Win32 codes in HRESULT form: 5 for access denied and 3 for a path not found, each under
// the prefix 0x8007.
constexpr std::uint32_t kAccessDenied = 0x80070005;
constexpr std::uint32_t kPathNotFound = 0x80070003;

Guid fresh_key() { return random_guid().value(); }

// The result code of a call, 0 when it succeeded, for the failure messages.
template <class T>
std::uint32_t code_of(const Answer<T>& answer) {
  return answer ? 0 : answer.error();
}

// Writes the text as the engine keeps an app id: UTF-16 with the low byte first and a two-byte
// zero at the end. The text u"a" gives 61 00 00 00.
Bytes bytes_of(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes well_known_sid(WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, buffer, &size));
  // By now the size holds the SID's real length and no longer the buffer's capacity.
  return Bytes(buffer, buffer + size);
}

Bytes self_relative_descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  EXPECT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size));
  const auto* first = static_cast<const std::uint8_t*>(sd);
  // The bytes are copied before LocalFree gives the descriptor's memory back.
  Bytes out(first, first + size);
  LocalFree(sd);
  return out;
}

std::u16string system_file(std::u16string_view name) {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // The count returned leaves out the terminating zero, so exactly the path is taken. The cast
  // works because wchar_t has 16 bits on Windows.
  std::u16string out(reinterpret_cast<const char16_t*>(folder), n);
  out += u'\\';
  out += name;
  return out;
}

// Returns a pointer into the caller's list, or null when no object has the key. When the list is a
// temporary, as in many checks below, the pointer ends with the statement and may only be tested
// for null.
template <class T>
const T* find_key(const std::vector<T>& list, const Guid& key) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& o) { return o.key == key; });
  return it == list.end() ? nullptr : &*it;
}

// Gives each test an open session that already holds one provider and one sublayer. The session is
// declared after the platform and is therefore destroyed before it.
class Win32FilteringWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    session = open();
    ASSERT_TRUE(session);
    provider = Provider{
        .key = fresh_key(),
        .name = u"Pivane test provider",
        .description = u"Added by the filtering adapter's tests",
        .provider_data = {1, 2, 3, 4},
    };
    // The first add also shows whether the account may change the engine. Without the right, the
    // test is skipped from here and its body does not run.
    const std::uint32_t added = session->add_provider(provider);
    if (added == kAccessDenied) GTEST_SKIP() << "adding filtering objects takes an administrator";
    ASSERT_EQ(added, 0u);
    // The provider has to be in the engine first, because the sublayer refers to it by key.
    sublayer = Sublayer{
        .key = fresh_key(),
        .name = u"Pivane test sublayer",
        .description = u"Holds the tests' filters",
        .provider_key = provider.key,
        .provider_data = {0xFE, 0xED},
        .weight = 0x1234,
    };
    ASSERT_EQ(session->add_sublayer(sublayer), 0u);
  }

  // A failed open fails the test but does not stop it, so callers have to check for null before
  // they use the session.
  std::unique_ptr<FilteringSession> open(std::uint32_t flags = kSessionFlagDynamic) {
    auto opened = platform.open_engine(
        Session{.key = fresh_key(), .name = u"Pivane test session", .flags = flags},
        kRpcAuthnDefault);
    EXPECT_TRUE(opened) << std::hex << code_of(opened);
    return opened ? std::move(*opened) : nullptr;
  }

  // Builds a filter that the engine accepts at an ALE connect layer. Tests for errors change one
  // member of it, so the code that comes back can only be about that member.
  Filter permit(const Guid& layer, std::vector<FilterCondition> conditions = {}) {
    return Filter{
        .key = fresh_key(),
        .name = u"Pivane test permit",
        .description = u"Matches nothing the test machine sends",
        .provider_key = provider.key,
        .provider_data = {0xAB},
        .layer = layer,
        .sublayer = sublayer.key,
        .weight = 0x0100000000000007,
        .conditions = std::move(conditions),
        .action = ActionType::Permit,
    };
  }

  // The filter as the engine lists it at its layer.
  std::optional<Filter> listed(const Guid& layer, const Guid& key) {
    // The list is local, so the filter is returned as a copy. An empty result means that the key
    // is not there or that listing failed, and the second case also fails the test.
    auto list = session->filters(layer);
    EXPECT_TRUE(list) << std::hex << code_of(list);
    if (!list) return std::nullopt;
    const Filter* found = find_key(*list, key);
    return found ? std::optional(*found) : std::nullopt;
  }

  Win32FilteringPlatform platform;
  std::unique_ptr<FilteringSession> session;
  Provider provider;
  Sublayer sublayer;
};

TEST_F(Win32FilteringWindows, ProvidersSublayersAndContextsReadBackFieldByField) {
  auto providers = session->providers();
  ASSERT_TRUE(providers);
  // The engine also holds objects that others have added, so the tests look for their own key and
  // make no claim about the size of a list.
  const Provider* p = find_key(*providers, provider.key);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, provider);

  auto sublayers = session->sublayers();
  ASSERT_TRUE(sublayers);
  const Sublayer* l = find_key(*sublayers, sublayer.key);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(*l, sublayer);

  ProviderContext context{
      .key = fresh_key(),
      .name = u"Pivane test context",
      .description = u"A general context",
      .provider_key = provider.key,
      .provider_data = {5},
      .type = kGeneralContext,
      .data = {0x50, 0x56, 0x4E, 0x53, 1, 1, 4, 0, 7, 0, 0, 0, 10, 0, 0, 1},
  };
  auto id = session->add_provider_context(context);
  ASSERT_TRUE(id) << std::hex << code_of(id);
  EXPECT_NE(*id, 0u);
  auto contexts = session->provider_contexts();
  ASSERT_TRUE(contexts);
  const ProviderContext* c = find_key(*contexts, context.key);
  ASSERT_NE(c, nullptr);
  // The engine chose this id when the context was added, so the expected record takes it over
  // before the two are compared.
  context.context_id = *id;
  EXPECT_EQ(*c, context);
}

TEST_F(Win32FilteringWindows, FiltersOfEveryConditionTypeReadBackFieldByField) {
  const Bytes app_id = bytes_of(u"\\device\\harddiskvolume1\\pivane\\never.exe");
  Bytes app_high = bytes_of(u"\\device\\harddiskvolume1\\pivane\\");
  // Taking off the two zero bytes at the end turns a complete id into a prefix that ends in the
  // backslash, 5C 00.
  app_high.pop_back();
  app_high.pop_back();
  // The low bound is copied between the two changes: after the zero is gone and before FF FF is
  // added. The range then runs from the bare prefix up to the prefix with FF FF, and ids below
  // that folder, such as app_id, fall inside it.
  Bytes app_low = app_high;
  app_high.push_back(0xFF);
  app_high.push_back(0xFF);
  // Takes in the value types an IPv4 connect layer accepts, with several conditions on the same
  // field. The engine has to hand all of them back in the order they were given, since the
  // comparison covers the whole list.
  const Filter v4 = permit(
      kLayerAleAuthConnectV4,
      {
          {kConditionAleAppId, MatchType::Equal, ByteBlob{app_id}},
          {kConditionAleAppId, MatchType::Range, RangeValue{ByteBlob{app_low}, ByteBlob{app_high}}},
          {kConditionAleUserId, MatchType::Equal,
           SecurityDescriptorValue{
               self_relative_descriptor(L"O:SYD:(A;;CCRC;;;S-1-5-80-1-2-3-4-5)")}},
          {kConditionAlePackageId, MatchType::Equal,
           SidValue{well_known_sid(WinBuiltinAnyPackageSid)}},
          {kConditionIpRemoteAddress, MatchType::Equal, V4AddrAndMask{0xC6336400, 0xFFFFFF00}},
          {kConditionIpRemoteAddress, MatchType::Range,
           RangeValue{std::uint32_t{0xCB007101}, std::uint32_t{0xCB0071FE}}},
          {kConditionIpLocalAddress, MatchType::Equal, std::uint32_t{0xC0000201}},
          {kConditionIpDestinationAddressType, MatchType::Equal, std::uint8_t{1}},
          {kConditionIpProtocol, MatchType::Range, RangeValue{std::uint8_t{6}, std::uint8_t{17}}},
          {kConditionFlags, MatchType::FlagsNoneSet, std::uint32_t{0x00000001}},
      });
  // The bytes not named are zero, and the end of the range differs from its start only in the last
  // byte.
  std::array<std::uint8_t, 16> doc{0x20, 0x01, 0x0D, 0xB8};
  std::array<std::uint8_t, 16> doc_end = doc;
  doc_end[15] = 0xFF;
  const Filter v6 =
      permit(kLayerAleAuthConnectV6,
             {
                 {kConditionIpRemoteAddress, MatchType::Equal, ByteArray16{doc}},
                 {kConditionIpRemoteAddress, MatchType::Equal, V6AddrAndMask{doc, 32}},
                 {kConditionIpRemoteAddress, MatchType::Range,
                  RangeValue{ByteArray16{doc}, ByteArray16{doc_end}}},
                 {kConditionIpProtocol, MatchType::Equal, std::uint8_t{17}},
             });

  for (const Filter& filter : {v4, v6}) {
    auto id = session->add_filter(filter);
    ASSERT_TRUE(id) << std::hex << code_of(id);
    // The filter as added has neither an id nor an effective weight, so both are filled in here.
    // Everything else must come back unchanged.
    Filter expected = filter;
    expected.filter_id = *id;
    expected.effective_weight = filter.weight;  // an FWP_UINT64 weight is taken as it is
    auto found = listed(filter.layer, filter.key);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, expected);
    // Every layer's list holds it too.
    auto all = session->filters(std::nullopt);
    ASSERT_TRUE(all);
    const Filter* in_all = find_key(*all, filter.key);
    ASSERT_NE(in_all, nullptr);
    EXPECT_EQ(*in_all, expected);
  }
}

TEST_F(Win32FilteringWindows, DeletesRemoveAndThenAnswerNotFound) {
  auto id = session->add_filter(permit(kLayerAleAuthConnectV4));
  ASSERT_TRUE(id);
  const Guid context_key = fresh_key();
  ASSERT_TRUE(session->add_provider_context(
      {.key = context_key, .name = u"c", .provider_key = provider.key, .data = {1}}));

  // The filter, the context and the sublayer still name this provider, so it cannot go yet. The
  // deletes below work from the dependents inwards: filter, context, sublayer, then provider.
  EXPECT_EQ(session->delete_provider(provider.key), kInUse);
  EXPECT_EQ(session->delete_filter(*id), 0u);
  // A second delete proves that the first one worked, and each kind of object has its own code for
  // not found.
  EXPECT_EQ(session->delete_filter(*id), kFilterNotFound);
  EXPECT_EQ(session->delete_provider_context(context_key), 0u);
  EXPECT_EQ(session->delete_provider_context(context_key), kProviderContextNotFound);
  EXPECT_EQ(session->delete_sublayer(sublayer.key), 0u);
  EXPECT_EQ(session->delete_sublayer(sublayer.key), kSublayerNotFound);
  EXPECT_EQ(session->delete_provider(provider.key), 0u);
  EXPECT_EQ(session->delete_provider(provider.key), kProviderNotFound);
  EXPECT_FALSE(find_key(session->providers().value(), provider.key));
  EXPECT_FALSE(find_key(session->sublayers().value(), sublayer.key));
}

TEST_F(Win32FilteringWindows, AnAbortedTransactionLeavesNothingAndACommittedOneStays) {
  EXPECT_EQ(session->commit_transaction(), kNoTxnInProgress);
  EXPECT_EQ(session->abort_transaction(), kNoTxnInProgress);

  ASSERT_EQ(session->begin_transaction(), 0u);
  // The refused second begin must leave the first transaction running, as the adds and the abort
  // below depend on it.
  EXPECT_EQ(session->begin_transaction(), kTxnInProgress);
  const Sublayer second{.key = fresh_key(), .name = u"Pivane test sublayer 2", .weight = 2};
  ASSERT_EQ(session->add_sublayer(second), 0u);
  const Filter filter = permit(kLayerAleAuthConnectV4);
  ASSERT_TRUE(session->add_filter(filter));
  EXPECT_TRUE(find_key(session->sublayers().value(), second.key));  // the session sees its own
  ASSERT_EQ(session->abort_transaction(), 0u);
  EXPECT_FALSE(find_key(session->sublayers().value(), second.key));
  EXPECT_FALSE(listed(kLayerAleAuthConnectV4, filter.key));
  // This sublayer was added in SetUp, outside the transaction, so the abort must not touch it.
  EXPECT_TRUE(find_key(session->sublayers().value(), sublayer.key));

  ASSERT_EQ(session->begin_transaction(), 0u);
  // The same key can be added again only because the abort really removed the filter. Otherwise
  // the engine would answer that it already exists.
  auto id = session->add_filter(filter);
  ASSERT_TRUE(id);
  ASSERT_EQ(session->commit_transaction(), 0u);
  auto found = listed(kLayerAleAuthConnectV4, filter.key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filter_id, *id);
}

TEST_F(Win32FilteringWindows, ADynamicSessionsObjectsGoWhenItCloses) {
  // A second session is needed because the first can list nothing once it is closed. The checks
  // before the close show that the watcher does see the other session's objects, so their absence
  // afterwards means something.
  auto watcher = open();
  ASSERT_TRUE(watcher);
  const Filter filter = permit(kLayerAleAuthConnectV4);
  ASSERT_TRUE(session->add_filter(filter));
  EXPECT_TRUE(find_key(watcher->providers().value(), provider.key));
  EXPECT_TRUE(find_key(watcher->filters(kLayerAleAuthConnectV4).value(), filter.key));

  ASSERT_EQ(session->close(), 0u);
  EXPECT_FALSE(find_key(watcher->providers().value(), provider.key));
  EXPECT_FALSE(find_key(watcher->sublayers().value(), sublayer.key));
  EXPECT_FALSE(find_key(watcher->filters(kLayerAleAuthConnectV4).value(), filter.key));
}

TEST_F(Win32FilteringWindows, AClosedSessionAnswersInvalidHandle) {
  // Each call after the close must answer with the same code, whatever its arguments, so some of
  // those below are only placeholders. The fixture destroys the session afterwards, so destroying
  // one that is already closed has to work too.
  ASSERT_EQ(session->close(), 0u);
  EXPECT_EQ(session->close(), kInvalidHandle);
  EXPECT_EQ(session->begin_transaction(), kInvalidHandle);
  EXPECT_EQ(session->commit_transaction(), kInvalidHandle);
  EXPECT_EQ(session->abort_transaction(), kInvalidHandle);
  EXPECT_EQ(session->add_provider(provider), kInvalidHandle);
  EXPECT_EQ(session->delete_provider(provider.key), kInvalidHandle);
  EXPECT_EQ(session->add_sublayer(sublayer), kInvalidHandle);
  EXPECT_EQ(session->delete_sublayer(sublayer.key), kInvalidHandle);
  EXPECT_EQ(session->add_provider_context({.name = u"c"}).error(), kInvalidHandle);
  EXPECT_EQ(session->delete_provider_context(sublayer.key), kInvalidHandle);
  EXPECT_EQ(session->add_filter(permit(kLayerAleAuthConnectV4)).error(), kInvalidHandle);
  EXPECT_EQ(session->delete_filter(1), kInvalidHandle);
  EXPECT_EQ(session->providers().error(), kInvalidHandle);
  EXPECT_EQ(session->sublayers().error(), kInvalidHandle);
  EXPECT_EQ(session->provider_contexts().error(), kInvalidHandle);
  EXPECT_EQ(session->filters(std::nullopt).error(), kInvalidHandle);
}

TEST_F(Win32FilteringWindows, AddsAnswerTheEnginesErrors) {
  EXPECT_EQ(session->add_provider(provider), kAlreadyExists);
  EXPECT_EQ(session->add_sublayer(sublayer), kAlreadyExists);
  // An empty name reaches the engine as none at all, and the refusal is the engine's own.
  EXPECT_EQ(session->add_provider({.key = fresh_key()}), kNullDisplayName);
  EXPECT_EQ(session->add_sublayer({.key = fresh_key(), .provider_key = provider.key}),
            kNullDisplayName);

  Filter unknown_layer = permit(kUnknownLayer);
  EXPECT_EQ(session->add_filter(unknown_layer).error(), kLayerNotFound);
  Filter unknown_sublayer = permit(kLayerAleAuthConnectV4);
  unknown_sublayer.sublayer = fresh_key();
  EXPECT_EQ(session->add_filter(unknown_sublayer).error(), kSublayerNotFound);
  Filter callout = permit(kLayerAleAuthConnectV4);
  callout.action = ActionType::CalloutTerminating;
  // The layer and sublayer are valid here, so the callout key is the only thing the engine cannot
  // find.
  callout.callout_key = kUnregisteredCallout;
  EXPECT_EQ(session->add_filter(callout).error(), kCalloutNotFound);
  Filter nameless = permit(kLayerAleAuthConnectV4);
  nameless.name.clear();
  EXPECT_EQ(session->add_filter(nameless).error(), kNullDisplayName);
  Filter missing_context = permit(kLayerAleAuthConnectV4);
  // The flag makes the engine treat the key as a provider context, so the flag and the unknown key
  // are set together.
  missing_context.flags = kFilterFlagHasProviderContext;
  missing_context.provider_context_key = fresh_key();
  EXPECT_EQ(session->add_filter(missing_context).error(), kProviderContextNotFound);
  // An app id is no condition of this transport layer, so the engine refuses the field and does
  // not get as far as the value.
  Filter no_app_here = permit(kLayerOutboundTransportV4,
                              {{kConditionAleAppId, MatchType::Equal, ByteBlob{{'a', 0, 0, 0}}}});
  EXPECT_EQ(session->add_filter(no_app_here).error(), kConditionNotFound);
  // The protocol field takes a uint8. The number 6 would be fine, but its uint32 type is not.
  Filter wrong_type =
      permit(kLayerAleAuthConnectV4, {{kConditionIpProtocol, MatchType::Equal, std::uint32_t{6}}});
  EXPECT_EQ(session->add_filter(wrong_type).error(), kTypeMismatch);

  EXPECT_EQ(session->filters(kUnknownLayer).error(), kLayerNotFound);
}

TEST(Win32FilteringAppId, IsTheDevicePathInUtf16WithItsNul) {
  Win32FilteringPlatform platform;
  auto id = platform.app_id_from_file_name(system_file(u"cmd.exe"));
  ASSERT_TRUE(id) << std::hex << code_of(id);
  // Two bytes for the final zero and two for at least one character are the least an id can have.
  // This also keeps the index arithmetic below from going under zero.
  ASSERT_GE(id->size(), 4u);
  ASSERT_EQ(id->size() % 2, 0u);
  EXPECT_EQ((*id)[id->size() - 1], 0);
  EXPECT_EQ((*id)[id->size() - 2], 0);
  std::u16string text;
  // The bound leaves out the last two bytes, which are the zero. Each pair is joined with its low
  // byte first, so 5C 00 becomes a backslash.
  for (std::size_t i = 0; i + 2 < id->size(); i += 2)
    text += static_cast<char16_t>((*id)[i] | ((*id)[i + 1] << 8));
  std::u16string lower = text;
  // The case of the system folder can differ between machines, so only a lowered copy is compared.
  // Changing A to Z is enough for the ASCII parts that are checked.
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  EXPECT_TRUE(lower.starts_with(u"\\device\\")) << std::string(text.begin(), text.end());
  EXPECT_TRUE(lower.ends_with(u"\\system32\\cmd.exe")) << std::string(text.begin(), text.end());
}

TEST(Win32FilteringAppId, AMissingFileOrFolderAnswersItsHresult) {
  Win32FilteringPlatform platform;
  // With the folder there and only the file missing, the answer is "file not found". When a folder
  // on the way is missing, as in the next check, it is "path not found".
  EXPECT_EQ(platform.app_id_from_file_name(system_file(u"pivane-never-there.exe")).error(),
            kFileNotFound);
  EXPECT_EQ(platform.app_id_from_file_name(system_file(u"pivane-never-there\\x.exe")).error(),
            kPathNotFound);
}

}  // namespace
}  // namespace pivane::platform::w32
