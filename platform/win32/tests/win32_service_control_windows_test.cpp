/*
 * Checks the parts of the service and account ports that depend on the real service manager and
 * its rules. Tests that need a service register one that is never started, work through the
 * handles create() returns, and read the configuration back after each change. The others call the
 * dispatcher or the account look-up directly and compare error codes, or SIDs with bytes worked
 * out in the test.
 */
#include "platform/win32/win32_service_control.hpp"

#include <gtest/gtest.h>
#include <sddl.h>
#include <sodium.h>
#include <winsvc.h>

#include <array>
#include <string>

#include "platform/win32/win32_base.hpp"

// What Wine's service manager does not keep or check: dependencies, access lists, failure
// actions read back, SID types, service and app container SIDs. Creating services needs an
// elevated run.
namespace pivane::platform::w32 {
namespace {

// A text that does not parse records a failure and gives an empty vector, so the null pointer is
// never read. The bytes are copied out because the system's block is freed here.
std::vector<std::uint8_t> sid_of(const wchar_t* text) {
  PSID sid = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)) << narrow(text);
  if (!sid) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  std::vector<std::uint8_t> out(bytes, bytes + GetLengthSid(sid));
  LocalFree(sid);
  return out;
}

class ServiceCleanup {
 public:
  explicit ServiceCleanup(std::string name) : name_(std::move(name)) {}
  // Sends no stop and asks for the delete right alone, because the services made here are never
  // started.
  ~ServiceCleanup() {
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(OpenServiceW(manager.get(), wide(name_).c_str(), DELETE));
    if (service) DeleteService(service.get());
  }

 private:
  std::string name_;
};

// Members are destroyed in reverse order, so the service handle closes before the manager it came
// from.
struct CreatedService {
  std::unique_ptr<ScManager> manager;
  std::unique_ptr<ScService> service;
};

// On failure both pointers are null and the failure is already recorded; callers must check
// service before using it.
CreatedService create(const std::string& name, std::vector<std::string> dependencies) {
  Win32ServiceControl control;
  auto manager = control.open_manager(kScManagerConnect | kScManagerCreateService);
  EXPECT_TRUE(manager) << manager.error().chain();
  if (!manager) return {};
  auto service = (*manager)->create_service(
      {.name = name,
       .display_name = name,
       .binary_path_name = "\"C:\\Windows\\System32\\svchost.exe\" -k none",
       .dependencies = std::move(dependencies)},
      kServiceQueryConfig | kServiceChangeConfig | kServiceStart | kReadControl | kWriteDac |
          kDelete);
  EXPECT_TRUE(service) << service.error().chain();
  if (!service) return {};
  return {std::move(*manager), std::move(*service)};
}

TEST(Win32ServiceDispatcher, AProcessTheManagerDidNotStartGets1063) {
  Win32ServiceDispatcher dispatcher;
  // The flag shows that the service's main is not called when the connection to the manager fails.
  bool ran_main = false;
  auto ran = dispatcher.run("PivaneNeverStarted", [&] { ran_main = true; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().os_code(), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran_main);
}

TEST(Win32ServiceControl, DependenciesAreSetReadAndCleared) {
  const std::string name = "PivaneDepsTest" + std::to_string(GetCurrentProcessId());
  ServiceCleanup cleanup(name);
  auto made = create(name, {"BFE", "RpcSs"});
  ASSERT_TRUE(made.service);
  auto config = made.service->query_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->dependencies, (std::vector<std::u16string>{u"BFE", u"RpcSs"}));
  EXPECT_EQ(config->account, u"LocalSystem");
  // The list given replaces the stored one, so RpcSs goes away instead of being merged.
  ASSERT_TRUE(
      made.service->change_config(std::nullopt, std::vector<std::string>{"BFE"}, std::nullopt));
  config = made.service->query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dependencies, std::vector<std::u16string>{u"BFE"});
  // An empty list clears the dependencies, while nullopt leaves them alone; the port has to keep
  // the two apart.
  ASSERT_TRUE(made.service->change_config(std::nullopt, std::vector<std::string>{}, std::nullopt));
  config = made.service->query_config();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->dependencies.empty());
}

TEST(Win32ServiceControl, FailureActionsAndSidTypeReadBack) {
  const std::string name = "PivaneRecoveryTest" + std::to_string(GetCurrentProcessId());
  ServiceCleanup cleanup(name);
  auto made = create(name, {});
  ASSERT_TRUE(made.service);
  auto none = made.service->query_failure_actions();
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_TRUE(none->actions.empty());
  const FailureActions wanted{.reset_period_secs = 86400,
                              .actions = {{1, 5000}, {1, 10000}, {0, 0}}};
  ASSERT_TRUE(made.service->set_failure_actions(wanted));
  // Compares the whole struct, so the reset period and the order of the three actions must both
  // survive.
  EXPECT_EQ(made.service->query_failure_actions(), wanted);
  ASSERT_TRUE(made.service->set_failure_actions({.reset_period_secs = 0, .actions = {}}));
  auto cleared = made.service->query_failure_actions();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->actions.empty());
  auto sid_type = made.service->query_sid_type();
  ASSERT_TRUE(sid_type) << sid_type.error().chain();
  EXPECT_EQ(*sid_type, 0u);
}

TEST(Win32ServiceControl, TheAccessListRoundTripsAndNeedsItsRights) {
  const std::string name = "PivaneSecurityTest" + std::to_string(GetCurrentProcessId());
  ServiceCleanup cleanup(name);
  auto made = create(name, {});
  ASSERT_TRUE(made.service);
  auto sddl = made.service->query_security();
  ASSERT_TRUE(sddl) << sddl.error().chain();
  // Searching backwards from position 0 can match only at the start. The text thus begins with the
  // access list, with no owner or group before it, and a further entry can simply be appended.
  ASSERT_EQ(sddl->rfind("D:", 0), 0u) << *sddl;
  EXPECT_EQ(sddl->find("(A;;RPWPLC;;;AU)"), std::string::npos);
  ASSERT_TRUE(made.service->set_security(*sddl + "(A;;RPWPLC;;;AU)"));
  auto after = made.service->query_security();
  ASSERT_TRUE(after);
  // Looks for the trustee only, as the system may write the rights back in another order than
  // RPWPLC.
  EXPECT_NE(after->find(";;;AU)"), std::string::npos) << *after;
  auto bad = made.service->set_security("D:(this is no list)");
  EXPECT_FALSE(bad);

  // Reading the list needs kReadControl and writing it needs kWriteDac; this handle has neither.
  auto status_only = made.manager->open_service(name, kServiceQueryStatus);
  ASSERT_TRUE(status_only);
  auto refused = (*status_only)->query_security();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win32::kAccessDenied);
  auto refused_set = (*status_only)->set_security(*sddl);
  ASSERT_FALSE(refused_set);
  EXPECT_EQ(refused_set.error().os_code(), win32::kAccessDenied);
}

TEST(Win32Accounts, ServiceAccountsResolveAsWindowsDerivesThem) {
  Win32Accounts accounts;
  auto all = accounts.lookup_account_name("NT SERVICE\\ALL SERVICES");
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(*all, sid_of(L"S-1-5-80-0"));
  // S-1-5-80 and the SHA-1 of the upper-case name in UTF-16LE.
  auto dnscache = accounts.lookup_account_name("NT SERVICE\\Dnscache");
  ASSERT_TRUE(dnscache) << dnscache.error().chain();
  // A header of 8 bytes and six sub-authorities: 80, then the 20 hash bytes as five numbers, 32
  // bytes in all. Byte 1 holds the count and byte 8 the low byte of the first sub-authority.
  ASSERT_EQ(dnscache->size(), 8u + 4u * 6u);
  EXPECT_EQ((*dnscache)[1], 6u);
  EXPECT_EQ((*dnscache)[8], 80u);
  auto unknown = accounts.lookup_account_name("NT SERVICE\\PivaneNoSuchService");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().os_code(), kErrorNoneMapped);
}

TEST(Win32Accounts, AppContainerSidsAreDerivedFromTheName) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  Win32Accounts accounts;
  const std::string family = "Microsoft.WindowsCalculator_8wekyb3d8bbwe";
  auto sid = accounts.derive_app_container_sid(family);
  ASSERT_TRUE(sid) << sid.error().chain();
  // S-1-15-2 and the first 28 bytes of the SHA-256 of the lower-case name in UTF-16LE.
  std::wstring lower = wide(family);
  CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(lower.data()),
                     lower.size() * sizeof(wchar_t));
  // Revision 1, eight sub-authorities, authority 15 in big-endian order, then 2 in little-endian
  // order. These 12 bytes and 28 of the digest make the 40 bytes of such a SID.
  std::vector<std::uint8_t> expected = {1, 8, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0};
  expected.insert(expected.end(), digest.begin(), digest.begin() + 28);
  EXPECT_EQ(*sid, expected);

  auto refused = accounts.derive_app_container_sid("");
  ASSERT_FALSE(refused);
  // Failing HRESULTs have the top bit set; an error without a code becomes 0 and fails the check.
  EXPECT_GE(refused.error().os_code().value_or(0), 0x80000000u);
}

}  // namespace
}  // namespace pivane::platform::w32
