/*
 * Drives the service port against the real service manager, with the test program itself playing
 * the service. A lifecycle test registers this executable with a command line that carries a
 * marker word and the service's name; when the manager starts that second process, the gtest
 * filter picks the host test, which finds the marker and runs the dispatcher. The testing process
 * then follows the host through the status the manager relays. Other tests cover enumeration,
 * error codes, the rights a handle needs and the look-up of account names.
 */
#include "platform/win32/win32_service_control.hpp"

#include <gtest/gtest.h>
#include <sddl.h>
#include <winsvc.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// The test program is its own service: started by the manager with this word and the
// service's name on its command line, it runs the dispatcher instead of testing.
constexpr std::wstring_view kHostWord = L"--pivane-service-host=";
// With this word too, the service's main returns while it still reports "running".
constexpr std::wstring_view kLeaveWord = L"--pivane-service-leaves";
// Shared by both processes: the host reports it as its service-specific code and the lifecycle
// test compares against it.
constexpr std::uint32_t kHostExitCode = 42;

// Nullopt means an ordinary test run. The name ends at the next blank or, when find gives npos, at
// the end of the line: "--pivane-service-host=PivaneTest12a --pivane-service-leaves" yields
// "PivaneTest12a". A service name used with this must therefore contain no blank.
std::optional<std::string> host_service_name() {
  std::wstring_view line = GetCommandLineW();
  const auto at = line.find(kHostWord);
  if (at == std::wstring_view::npos) return std::nullopt;
  auto rest = line.substr(at + kHostWord.size());
  return narrow(rest.substr(0, rest.find(L' ')));
}

// The service's life as the manager sees it: running and taking stop, then a stop pending,
// then stopped with an exit code the test can recognise.
void serve(const std::string& name) {
  const bool leaves =
      std::wstring_view(GetCommandLineW()).find(kLeaveWord) != std::wstring_view::npos;
  Win32ServiceDispatcher dispatcher;
  // The handler sets this event and the service's main waits on it. It stays signalled once set,
  // so a stop that arrives before the wait begins still ends it.
  UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto ran = dispatcher.run(name, [&] {
    // Registration comes first because it yields the object through which every later status is
    // reported.
    auto status = dispatcher.register_handler(name, [&](std::uint32_t code) -> std::uint32_t {
      if (code == kControlStop) {
        SetEvent(stop.get());
        return 0;
      }
      // Interrogate has to be answered with success even though nothing is done; other codes are
      // turned down as not implemented.
      return code == kControlInterrogate ? 0 : kErrorCallNotImplemented;
    });
    if (!status) return;
    (void)(*status)->set_status(
        {.current_state = kServiceRunning, .controls_accepted = kAcceptStop});
    // Leaves without ever reporting "stopped", so the manager has to notice by itself that the
    // process ended. The aborted-service test relies on this.
    if (leaves) return;
    // Bounded to 30 seconds, so a host that never gets its stop still reports "stopped" and ends
    // instead of lingering after a failed test.
    WaitForSingleObject(stop.get(), 30'000);
    (void)(*status)->set_status(
        {.current_state = kServiceStopPending, .checkpoint = 1, .wait_hint_ms = 2000});
    (void)(*status)->set_status({.current_state = kServiceStopped,
                                 .win32_exit_code = ERROR_SERVICE_SPECIFIC_ERROR,
                                 .service_specific_exit_code = kHostExitCode});
  });
  EXPECT_TRUE(ran) << ran.error().chain();
}

std::wstring own_program() {
  std::wstring path(MAX_PATH, L'\0');
  // The call returns the length without the terminator, and resizing to it drops the unused zeros
  // of the buffer.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Stops and deletes the test's service whatever the test did, straight through advapi32.
class ServiceCleanup {
 public:
  explicit ServiceCleanup(std::string name) : name_(std::move(name)) {}
  ~ServiceCleanup() {
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(OpenServiceW(manager.get(), wide(name_).c_str(), SERVICE_STOP | DELETE));
    // Nothing is left to open when the test already deleted its service, or never managed to
    // create it.
    if (!service) return;
    SERVICE_STATUS status{};
    // Stop goes before delete because a running service is only marked for deletion and stays
    // until it ends. The result is ignored: the call fails on a service that is not running, and
    // the delete is due either way.
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    DeleteService(service.get());
  }

 private:
  std::string name_;
};

// Polls every 50 ms for up to 15 seconds. It returns a failed query at once, and otherwise the
// last status read, whether the predicate held or time ran out, so callers must check the state
// again.
template <class Pred>
Result<ServiceStatusReport> wait_for(ScService& service, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto status = service.query_status();
    if (!status || done(*status) || std::chrono::steady_clock::now() > deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::u16string utf16(const std::string& text) {
  const std::wstring w = wide(text);
  return std::u16string(w.begin(), w.end());
}

std::string host_command_line(const std::string& name, bool leaves) {
  // The path is quoted because it may contain blanks. The filter limits the service process to the
  // host test; without it, that process would run the lifecycle tests too and try to create
  // services of its own.
  std::wstring line = L"\"" + own_program() + L"\" --gtest_filter=Win32ServiceHost.* " +
                      std::wstring(kHostWord) + wide(name);
  // The separating blank is what ends the service name for host_service_name().
  if (leaves) line += L" " + std::wstring(kLeaveWord);
  return narrow(line);
}

// The process id keeps parallel runs apart. Two of the tests append a letter, so a name still
// waiting for its deletion in one test cannot block the next.
std::string unique_name() { return "PivaneTest" + std::to_string(GetCurrentProcessId()); }

// The service side of the lifecycle test below; on its own it has nothing to do.
TEST(Win32ServiceHost, ServesTheManagerThatStartedIt) {
  auto name = host_service_name();
  if (!name) GTEST_SKIP() << "runs only as the service the lifecycle tests start";
  serve(*name);
}

TEST(Win32ServiceControl, EnumeratesServicesOfTheTypesAsked) {
  Win32ServiceControl control;
  auto manager = control.open_manager(kScManagerConnect | kScManagerEnumerateService);
  ASSERT_TRUE(manager) << manager.error().chain();
  auto services = (*manager)->enumerate(kServiceWin32);
  ASSERT_TRUE(services) << services.error().chain();
  ASSERT_FALSE(services->empty());
  std::set<std::u16string> names;
  for (const auto& s : *services) {
    EXPECT_NE(s.service_type & kServiceWin32, 0u);
    // "Stopped" has the lowest state value, so this catches a state that was left at zero.
    EXPECT_GE(s.current_state, kServiceStopped);
    // The insert yields false for a name seen before, so an entry returned twice fails here.
    EXPECT_TRUE(names.insert(s.name).second);
    if (s.current_state == kServiceStopped) {
      EXPECT_EQ(s.process_id, 0u);
    }
  }
}

TEST(Win32ServiceControl, UnknownServicesAndMissingRightsFailWithTheirCodes) {
  Win32ServiceControl control;
  auto connect_only = control.open_manager(kScManagerConnect);
  ASSERT_TRUE(connect_only);
  auto missing = (*connect_only)->open_service("PivaneNoSuchService", kServiceQueryStatus);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), kErrorServiceDoesNotExist);
  // The same handle got as far as searching for a service name above, so connecting is enough to
  // open one; listing needs the enumerate right as well.
  auto listed = (*connect_only)->enumerate(kServiceWin32);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().os_code(), win32::kAccessDenied);
}

TEST(Win32ServiceControl, ACreatedServiceIsConfiguredStartedStoppedAndDeleted) {
  const std::string name = unique_name();
  // Declared before the manager and service handles and therefore destroyed after them: a deleted
  // service goes away only once its last handle is closed.
  ServiceCleanup cleanup(name);
  const std::string path = host_command_line(name, false);
  Win32ServiceControl control;
  auto manager = control.open_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(manager) << manager.error().chain();
  // One handle carries the whole test, so it has to ask now for the rights of all the calls that
  // follow.
  constexpr std::uint32_t kAll = kServiceQueryConfig | kServiceChangeConfig | kServiceQueryStatus |
                                 kServiceStart | kServiceStop | kServiceInterrogate | kDelete |
                                 kReadControl | kWriteDac;
  const NewService wanted{.name = name,
                          .display_name = "Pivane test service",
                          .service_type = kServiceWin32OwnProcess,
                          .start_type = kServiceDemandStart,
                          .error_control = kServiceErrorNormal,
                          .binary_path_name = path,
                          .dependencies = {"RpcSs"}};
  auto service = (*manager)->create_service(wanted, kAll);
  ASSERT_TRUE(service) << service.error().chain();
  auto again = (*manager)->create_service(wanted, kAll);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), kErrorServiceExists);

  // The registration reads back as created.
  auto config = (*service)->query_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(config->start_type, kServiceDemandStart);
  EXPECT_EQ(config->error_control, kServiceErrorNormal);
  EXPECT_EQ(config->binary_path_name, utf16(path));
  EXPECT_EQ(config->display_name, u"Pivane test service");
  // No account was given at creation, so the manager has filled in its default.
  EXPECT_FALSE(config->account.empty());

  // Changes take only what is given.
  ASSERT_TRUE((*service)->change_config(4, std::nullopt, std::nullopt));
  config = (*service)->query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->start_type, 4u);
  EXPECT_EQ(config->binary_path_name, utf16(path));
  ASSERT_TRUE((*service)->change_config(std::nullopt, std::nullopt, "C:\\elsewhere.exe"));
  config = (*service)->query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->start_type, 4u);
  EXPECT_EQ(config->binary_path_name, u"C:\\elsewhere.exe");
  // Undoes the two changes above, since a disabled service or one with a path to another program
  // could not be started below. The empty list, unlike nullopt, clears the RpcSs dependency.
  ASSERT_TRUE((*service)->change_config(kServiceDemandStart, std::vector<std::string>{}, path));
  auto described = (*service)->set_description("Steers nothing; made by a test");
  EXPECT_TRUE(described) << described.error().chain();

  // Failure actions are taken as given (Wine keeps them but cannot read them back).
  auto actions =
      (*service)->set_failure_actions({.reset_period_secs = 86400, .actions = {{1, 5000}, {0, 0}}});
  EXPECT_TRUE(actions) << actions.error().chain();

  // Started, it runs this program as its service.
  auto stopped = (*service)->query_status();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->current_state, kServiceStopped);
  auto started = (*service)->start();
  ASSERT_TRUE(started) << started.error().chain();
  // Start may return while the service is still pending. Waiting for any other state, not just
  // "running", lets a service that dies early fail the next assertion at once instead of after 15
  // seconds.
  auto running = wait_for(**service, [](const ServiceStatusReport& s) {
    return s.current_state != kServiceStartPending;
  });
  ASSERT_TRUE(running);
  ASSERT_EQ(running->current_state, kServiceRunning);
  EXPECT_EQ(running->controls_accepted, kAcceptStop);
  EXPECT_NE(running->process_id, 0u);
  // A process id other than our own shows that the manager launched a second copy of this program.
  EXPECT_NE(running->process_id, GetCurrentProcessId());
  auto twice = (*service)->start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().os_code(), kErrorServiceAlreadyRunning);
  auto interrogated = (*service)->control(kControlInterrogate);
  ASSERT_TRUE(interrogated) << interrogated.error().chain();
  EXPECT_EQ(interrogated->current_state, kServiceRunning);

  // Stopped through its handler, it reports the exit code it chose.
  auto stopping = (*service)->control(kControlStop);
  ASSERT_TRUE(stopping) << stopping.error().chain();
  auto ended = wait_for(
      **service, [](const ServiceStatusReport& s) { return s.current_state == kServiceStopped; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->current_state, kServiceStopped);
  // This code tells readers of the status that the real exit code is in the service-specific
  // field.
  EXPECT_EQ(ended->win32_exit_code, static_cast<std::uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(ended->service_specific_exit_code, kHostExitCode);
  auto not_active = (*service)->control(kControlStop);
  ASSERT_FALSE(not_active);
  EXPECT_EQ(not_active.error().os_code(), kErrorServiceNotActive);

  // Deleted, it is gone once no handle holds it. The ended host still holds its status
  // handle until its process is gone, which can come a while after it reported "stopped".
  auto deleted = (*service)->delete_service();
  ASSERT_TRUE(deleted) << deleted.error().chain();
  service->reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto gone = (*manager)->open_service(name, kServiceQueryStatus);
  while (gone && std::chrono::steady_clock::now() < deadline) {
    // A successful open is itself a handle that keeps the service registered, so it is closed
    // before the pause; holding it would make the loop wait for itself.
    gone->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = (*manager)->open_service(name, kServiceQueryStatus);
  }
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().os_code() == kErrorServiceDoesNotExist ||
              gone.error().os_code() == kErrorServiceMarkedForDelete);
}

TEST(Win32ServiceControl, AServiceWhoseMainEndsWithoutStoppingIsReportedAborted) {
  const std::string name = unique_name() + "a";
  ServiceCleanup cleanup(name);
  Win32ServiceControl control;
  auto manager = control.open_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(manager);
  auto service = (*manager)->create_service(
      {.name = name, .display_name = name, .binary_path_name = host_command_line(name, true)},
      kServiceQueryStatus | kServiceStart | kDelete);
  ASSERT_TRUE(service) << service.error().chain();
  auto started = (*service)->start();
  ASSERT_TRUE(started) << started.error().chain();
  // Waits straight for "stopped": the host leaves right after reporting "running", which may fall
  // between two polls.
  auto ended = wait_for(
      **service, [](const ServiceStatusReport& s) { return s.current_state == kServiceStopped; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->current_state, kServiceStopped);
  EXPECT_EQ(ended->win32_exit_code, kErrorProcessAborted);
  EXPECT_TRUE((*service)->delete_service());
}

TEST(Win32ServiceControl, EachCallNeedsItsRightOnTheHandle) {
  const std::string name = unique_name() + "r";
  ServiceCleanup cleanup(name);
  Win32ServiceControl control;
  auto manager = control.open_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(manager);
  // This service is never started, so the bare program path without the marker word will do.
  auto created = (*manager)->create_service(
      {.name = name, .display_name = name, .binary_path_name = narrow(own_program())}, kDelete);
  ASSERT_TRUE(created) << created.error().chain();
  auto status_only = (*manager)->open_service(name, kServiceQueryStatus);
  ASSERT_TRUE(status_only);
  EXPECT_TRUE((*status_only)->query_status());
  struct Case {
    const char* call;
    Result<> result;
  };
  // The calls return results of different types; this drops the value and keeps the error so that
  // they fit one table.
  auto as_void = [](auto r) -> Result<> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  // The calls are made while the table is built, in the order written, on a handle that holds only
  // the query-status right. Since the delete is refused here, the service still exists for the
  // owner's handle to delete at the end.
  const Case cases[] = {
      {"query_config", as_void((*status_only)->query_config())},
      {"change_config", (*status_only)->change_config(4, std::nullopt, std::nullopt)},
      {"start", (*status_only)->start()},
      {"control", as_void((*status_only)->control(kControlStop))},
      {"delete_service", (*status_only)->delete_service()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.call;
    EXPECT_EQ(c.result.error().os_code(), win32::kAccessDenied) << c.call;
  }
  EXPECT_TRUE((*created)->delete_service());
}

TEST(Win32Accounts, NamesResolveToTheirSids) {
  Win32Accounts accounts;
  struct Case {
    const char* account;
    const wchar_t* sid;
  };
  // These SIDs are the same on every machine, so they can be compared with constants. SYSTEM must
  // give the same bytes with and without its authority in front.
  const Case cases[] = {
      {"SYSTEM", L"S-1-5-18"},
      {"NT AUTHORITY\\SYSTEM", L"S-1-5-18"},
      {"Everyone", L"S-1-1-0"},
      {"Administrators", L"S-1-5-32-544"},
  };
  for (const auto& c : cases) {
    auto sid = accounts.lookup_account_name(c.account);
    ASSERT_TRUE(sid) << c.account << ": " << sid.error().chain();
    PSID expected = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(c.sid, &expected));
    // SIDs vary in length, 8 bytes plus 4 for each sub-authority: S-1-5-18 takes 12 bytes and
    // S-1-5-32-544 takes 16.
    EXPECT_EQ(*sid, std::vector<std::uint8_t>(
                        static_cast<std::uint8_t*>(expected),
                        static_cast<std::uint8_t*>(expected) + GetLengthSid(expected)))
        << c.account;
    // ConvertStringSidToSidW allocates the block, and the caller has to return it with LocalFree.
    LocalFree(expected);
  }
  auto unknown = accounts.lookup_account_name("NoSuchDomain\\NoSuchPivaneAccount");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().os_code(), kErrorNoneMapped);
}

}  // namespace
}  // namespace pivane::platform::w32
