#include "platform/sim/sim_services.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/cached_file.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sha1.hpp"
#include "platform/sim/sim_access.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

std::filesystem::path database_file(const SimRoot& root) { return root.path() / "scm.json"; }

// Set in a supervisor: a fork of a process whose other threads may have held the caches'
// locks at that moment, which stay held in the fork for good. It reads the files afresh.
bool reads_uncached = false;

constexpr std::uint32_t kErrorInvalidHandle = 6;
// The launch a service process belongs to, handed down by its supervisor.
constexpr const char* kInstanceVariable = "PIVANE_SIM_SERVICE_INSTANCE";

// The manager's own access list: users may connect, interactive ones enumerate too, and
// administrators do everything (creating services among it).
constexpr std::string_view kManagerSddl =
    "D:(A;;CC;;;AU)(A;;CCLCRPRC;;;IU)(A;;CCLCRPRC;;;SU)(A;;CCLCRPWPRC;;;SY)(A;;KA;;;BA)";
// A service's access list until one is set: SYSTEM and Administrators control it, and
// interactive users may query it.
constexpr std::string_view kDefaultServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)";

// The rights the system never asks for, named for the generic mappings.
constexpr std::uint32_t kScManagerLock = 0x0008;
constexpr std::uint32_t kScManagerQueryLockStatus = 0x0010;
constexpr std::uint32_t kScManagerModifyBootConfig = 0x0020;
constexpr std::uint32_t kScManagerAllAccess = 0x000F003F;
constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
constexpr std::uint32_t kServicePauseContinue = 0x0040;
constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
constexpr std::uint32_t kServiceAllAccess = 0x000F01FF;

constexpr GenericMapping kManagerMapping{
    .read = kReadControl | kScManagerEnumerateService | kScManagerQueryLockStatus,
    .write = kReadControl | kScManagerCreateService | kScManagerModifyBootConfig,
    .execute = kReadControl | kScManagerConnect | kScManagerLock,
    .all = kScManagerAllAccess,
};
constexpr GenericMapping kServiceMapping{
    .read = kReadControl | kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate |
            kServiceEnumerateDependents,
    .write = kReadControl | kServiceChangeConfig,
    .execute = kReadControl | kServiceStart | kServiceStop | kServicePauseContinue |
               kServiceUserDefinedControl,
    .all = kServiceAllAccess,
};

Error no_such_service() {
  return Error::os(kErrorServiceDoesNotExist,
                   "The specified service does not exist as an installed service.");
}

Error access_denied() { return Error::os(win32::kAccessDenied, "Access is denied."); }

// Whether the token holds `desired` on an object with this access list; a list that does not
// parse grants nothing.
bool grants(std::string_view sddl, const AccessToken& token, std::uint32_t desired,
            const GenericMapping& mapping) {
  auto descriptor = security::parse_sddl(sddl);
  return descriptor && access_granted(*descriptor, token, desired, mapping);
}

// A fresh id for each launch of a service, so that nothing of an earlier launch (its
// supervisor, its late status reports) can act on the record of a later one.
std::uint64_t new_instance() {
  std::random_device random;
  std::uint64_t id = 0;
  while (id == 0) id = (std::uint64_t{random()} << 32) | random();
  return id;
}

std::filesystem::path control_socket(const SimRoot& root, std::string_view name) {
  return root.pipes_folder() / fmt::format("scm-{}.sock", winpath::to_lower(name));
}

// The handler's 4-byte answer to a control, waited for until `deadline`.
Result<std::uint32_t> receive_control_answer(int fd,
                                             std::chrono::steady_clock::time_point deadline) {
  std::uint32_t answer = 0;
  std::size_t got = 0;
  while (got < sizeof answer) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(Error::os(
          kErrorServiceRequestTimeout,
          "The service did not respond to the start or control request in a timely fashion."));
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, reinterpret_cast<char*>(&answer) + got, sizeof answer - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    got += static_cast<std::size_t>(n);
  }
  return answer;
}

// Reads, changes and writes one service's record of the shared database.
Result<> update_service(const SimRoot& root, std::string_view name,
                        const std::function<Result<>(Service&)>& change) {
  auto services = load_service_database(root);
  if (!services) return fail(std::move(services.error()));
  return LockedJsonFile(database_file(root)).update([&](json::Json& doc) -> Result<> {
    json::Json& list = doc["services"];
    if (!list.is_array()) {
      // The first write seeds the database from machine.json.
      list = json::Json::array();
      for (const auto& s : *services) list.push_back(service_to_json(s));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto s = parse_service(list[i], fmt::format("services[{}]", i));
      if (!s) return fail(std::move(s.error()));
      if (!winpath::iequals(s->name, name)) continue;
      if (auto r = change(*s); !r) return r;
      list[i] = service_to_json(*s);
      return {};
    }
    return fail(no_such_service());
  });
}

// Appends `service` to the shared database unless a service of that name exists.
Result<> add_service_record(const SimRoot& root, const Service& service) {
  auto seed = load_service_database(root);
  if (!seed) return fail(std::move(seed.error()));
  return LockedJsonFile(database_file(root)).update([&](json::Json& doc) -> Result<> {
    json::Json& list = doc["services"];
    if (!list.is_array()) {
      list = json::Json::array();
      for (const auto& s : *seed) list.push_back(service_to_json(s));
    }
    for (const auto& entry : list)
      if (entry.is_object() && winpath::iequals(entry.value("name", ""), service.name))
        return fail(Error::os(kErrorServiceExists, "The specified service already exists."));
    list.push_back(service_to_json(service));
    return {};
  });
}

Result<> remove_service_record(const SimRoot& root, std::string_view name) {
  return LockedJsonFile(database_file(root)).update([&](json::Json& doc) -> Result<> {
    auto& list = doc["services"];
    for (std::size_t i = list.size(); i-- > 0;)
      if (list[i].is_object() && winpath::iequals(list[i].value("name", ""), name)) list.erase(i);
    return {};
  });
}

Result<Service> find_service(const SimRoot& root, std::string_view name) {
  auto services = load_service_database(root);
  if (!services) return fail(std::move(services.error()));
  for (auto& s : *services)
    if (winpath::iequals(s.name, name)) return std::move(s);
  return fail(no_such_service());
}

ServiceStatusReport report_of(const Service& s) {
  return {s.type, s.state,      s.controls_accepted, s.win32_exit_code,
          0,      s.checkpoint, s.wait_hint_ms,      s.pid};
}

// The program a service's command line starts, mapped into the root.
Result<std::string> service_program(const SimRoot& root, const Service& s, const Machine& machine) {
  auto file = root.map(program_of_command_line(s.binary_path_name, machine));
  if (!file) return fail(std::move(file.error()));
  return file->string();
}

// The supervisor of one launch: starts the service's program, waits for it, and when it ends
// without having reported "stopped" counts a crash and restarts it as its failure actions say.
// It acts only while the record is of its own launch: once the service reported "stopped" a
// new start may launch again while this program is still on its way out, and that record
// belongs to the new launch's supervisor.
[[noreturn]] void supervise(const SimRoot& root, const std::string& name, std::uint64_t instance) {
  std::error_code ec;
  Result<Machine> machine = std::filesystem::exists(root.machine_file(), ec)
                                ? load_machine(root.machine_file())
                                : Result<Machine>(Machine{});
  for (;;) {
    auto s = find_service(root, name);
    if (!s || !machine) ::_exit(1);
    auto program = service_program(root, *s, *machine);
    if (!program) ::_exit(1);
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : program_environment(root, *machine)) env_texts.push_back(k + "=" + v);
    env_texts.push_back("PIVANE_SIM_SERVICE=" + s->name);
    env_texts.push_back(fmt::format("{}={}", kInstanceVariable, instance));
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = *program;
    char* argv[] = {argv0.data(), nullptr};
    pid_t child = ::fork();
    if (child == 0) {
      ::execve(argv0.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (child < 0) ::_exit(1);
    (void)update_service(root, name, [&](Service& rec) -> Result<> {
      if (rec.instance == instance) rec.pid = static_cast<std::uint32_t>(child);
      return {};
    });
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::optional<FailureAction> action;
    bool remove = false;
    (void)update_service(root, name, [&](Service& rec) -> Result<> {
      if (rec.instance != instance) return {};
      const bool reported_stop = rec.state == kServiceStopped;
      rec.state = kServiceStopped;
      rec.pid = 0;
      rec.controls_accepted = 0;
      if (!reported_stop) {
        rec.win32_exit_code = kErrorProcessAborted;
        ++rec.failure_count;
        if (!rec.failure_actions.empty() && !rec.delete_pending)
          action = rec.failure_actions[std::min<std::size_t>(rec.failure_count,
                                                             rec.failure_actions.size()) -
                                       1];
      }
      remove = rec.delete_pending;
      return {};
    });
    if (remove) (void)remove_service_record(root, name);
    if (!action || action->kind != 1) ::_exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(action->delay_ms));
    bool restart = false;
    (void)update_service(root, name, [&](Service& rec) -> Result<> {
      restart = rec.instance == instance && rec.state == kServiceStopped && !rec.delete_pending;
      if (!restart) return {};
      rec.state = kServiceStartPending;
      rec.instance = instance = new_instance();
      return {};
    });
    if (!restart) ::_exit(0);
  }
}

// A handle to one service, holding the rights it was opened with: each call checks its own.
class SimService final : public ScService {
 public:
  SimService(SimRoot root, std::string name, std::uint32_t access)
      : root_(std::move(root)), name_(std::move(name)), access_(access) {}
  Result<ServiceConfigInfo> query_config() override {
    if (auto r = require(kServiceQueryConfig); !r) return fail(std::move(r.error()));
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    if (!s->config_readable) return fail(Error::os(win32::kAccessDenied));
    ServiceConfigInfo c;
    c.service_type = s->type;
    c.start_type = s->start_type;
    c.error_control = s->error_control;
    c.binary_path_name = text::to_utf16(s->binary_path_name);
    for (const auto& d : s->dependencies) c.dependencies.push_back(text::to_utf16(d));
    c.account = text::to_utf16(s->account);
    c.display_name = s->display_name;
    return c;
  }
  Result<std::uint32_t> query_sid_type() override {
    if (auto r = require(kServiceQueryConfig); !r) return fail(std::move(r.error()));
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    if (!s->config_readable) return fail(Error::os(win32::kAccessDenied));
    return s->service_sid_type;
  }
  Result<ServiceStatusReport> query_status() override {
    if (auto r = require(kServiceQueryStatus); !r) return fail(std::move(r.error()));
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    return report_of(*s);
  }
  Result<> change_config(std::optional<std::uint32_t> start_type,
                         std::optional<std::vector<std::string>> dependencies,
                         std::optional<std::string> binary_path_name) override {
    if (auto r = require(kServiceChangeConfig); !r) return r;
    return update_service(root_, name_, [&](Service& s) -> Result<> {
      if (start_type) s.start_type = *start_type;
      if (dependencies) s.dependencies = *dependencies;
      if (binary_path_name) s.binary_path_name = *binary_path_name;
      return {};
    });
  }
  Result<> set_description(std::string_view description) override {
    if (auto r = require(kServiceChangeConfig); !r) return r;
    return update_service(root_, name_, [&](Service& s) -> Result<> {
      s.description = std::string(description);
      return {};
    });
  }
  Result<FailureActions> query_failure_actions() override {
    if (auto r = require(kServiceQueryConfig); !r) return fail(std::move(r.error()));
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    FailureActions out{s->failure_reset_secs, {}};
    for (const auto& a : s->failure_actions) out.actions.push_back({a.kind, a.delay_ms});
    return out;
  }
  Result<> set_failure_actions(const FailureActions& actions) override {
    // Whoever may have the manager restart the service must be able to start it.
    const bool restarts = std::any_of(actions.actions.begin(), actions.actions.end(),
                                      [](const platform::FailureAction& a) { return a.kind == 1; });
    if (auto r = require(kServiceChangeConfig | (restarts ? kServiceStart : 0)); !r) return r;
    return update_service(root_, name_, [&](Service& s) -> Result<> {
      s.failure_reset_secs = actions.reset_period_secs;
      s.failure_actions.clear();
      for (const auto& a : actions.actions) s.failure_actions.push_back({a.kind, a.delay_ms});
      return {};
    });
  }
  Result<std::string> query_security() override {
    if (auto r = require(kReadControl); !r) return fail(std::move(r.error()));
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    return s->security_descriptor.value_or(std::string(kDefaultServiceSddl));
  }
  Result<> set_security(std::string_view dacl_sddl) override {
    if (auto r = require(kWriteDac); !r) return r;
    if (auto parsed = security::parse_sddl(dacl_sddl); !parsed)
      return fail(std::move(parsed.error()));
    return update_service(root_, name_, [&](Service& s) -> Result<> {
      s.security_descriptor = std::string(dacl_sddl);
      return {};
    });
  }
  Result<> start() override {
    if (auto r = require(kServiceStart); !r) return r;
    bool driver = false;
    std::uint64_t instance = 0;
    auto claimed = update_service(root_, name_, [&](Service& s) -> Result<> {
      if (s.delete_pending) return fail(Error::os(kErrorServiceMarkedForDelete));
      if (s.state != kServiceStopped) return fail(Error::os(kErrorServiceAlreadyRunning));
      if (s.type == kServiceKernelDriver) {
        // A kernel driver runs no process of ours: it loads when its image is there. The sim
        // callout driver is a library that reads the record's state.
        driver = true;
        return load_driver(s);
      }
      s.state = kServiceStartPending;
      s.win32_exit_code = 0;
      s.checkpoint = 0;
      s.instance = instance = new_instance();
      return {};
    });
    if (!claimed || driver) return claimed;
    // The supervisor outlives the caller: a double fork leaves it to init.
    pid_t first = ::fork();
    if (first < 0) return fail(Error::os(win32_from_errno(errno)));
    if (first == 0) {
      // Detached like a manager's own process: no terminal, and none of the caller's files
      // (a caller reading our output must see it end).
      ::setsid();
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::close_range(3, ~0U, 0);
      if (::fork() == 0) {
        reads_uncached = true;
        supervise(root_, name_, instance);
      }
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  Result<ServiceStatusReport> control(std::uint32_t code) override {
    // The shutdown control, which only the manager itself sends on Windows, counts as a stop.
    if (auto r = require(code == kControlInterrogate ? kServiceInterrogate : kServiceStop); !r)
      return fail(std::move(r.error()));
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    if (s->state == kServiceStopped) return fail(Error::os(kErrorServiceNotActive));
    if (s->type == kServiceKernelDriver) return control_driver(code);
    const bool accepted = (code == kControlStop && (s->controls_accepted & kAcceptStop)) ||
                          (code == kControlShutdown && (s->controls_accepted & kAcceptShutdown)) ||
                          code == kControlInterrogate;
    if (!accepted) return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = control_socket(root_, name_).string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    if (::send(fd.get(), &code, sizeof code, MSG_NOSIGNAL) != sizeof code)
      return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    // The manager gives up on a handler that does not answer, as Windows does.
    auto machine = load_machine(root_.machine_file());
    const auto timeout = std::chrono::milliseconds(machine ? machine->service_control_timeout_ms
                                                           : Machine{}.service_control_timeout_ms);
    auto answer = receive_control_answer(fd.get(), std::chrono::steady_clock::now() + timeout);
    if (!answer) return fail(std::move(answer.error()));
    if (*answer != 0) return fail(Error::os(*answer));
    return report_after_control();
  }
  Result<> delete_service() override {
    if (auto r = require(kDelete); !r) return r;
    bool stopped = false;
    auto marked = update_service(root_, name_, [&](Service& s) -> Result<> {
      if (s.delete_pending) return fail(Error::os(kErrorServiceMarkedForDelete));
      s.delete_pending = true;
      stopped = s.state == kServiceStopped;
      return {};
    });
    if (!marked || !stopped) return marked;
    // A stopped service goes at once; a running one when it stops.
    return remove_service_record(root_, name_);
  }

 private:
  Result<> require(std::uint32_t rights) const {
    if ((access_ & rights) != rights) return fail(access_denied());
    return {};
  }
  // The status a control hands back comes with it, whatever rights the handle holds.
  Result<ServiceStatusReport> report_after_control() {
    auto s = find_service(root_, name_);
    if (!s) return fail(std::move(s.error()));
    return report_of(*s);
  }
  Result<> load_driver(Service& s) {
    auto machine = load_machine(root_.machine_file());
    auto file =
        root_.map(program_of_command_line(s.binary_path_name, machine ? *machine : Machine{}));
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(*file, ec))
      return fail(Error::os(win32::kFileNotFound, "The system cannot find the file specified."));
    s.state = kServiceRunning;
    s.controls_accepted = kAcceptStop;
    s.win32_exit_code = 0;
    s.checkpoint = 0;
    return {};
  }
  Result<ServiceStatusReport> control_driver(std::uint32_t code) {
    auto current = find_service(root_, name_);
    if (!current) return fail(std::move(current.error()));
    // A driver on its way up or down takes no control, as the manager refuses it.
    if (current->state != kServiceRunning) return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    if (code == kControlStop) {
      auto stopped = update_service(root_, name_, [&](Service& s) -> Result<> {
        s.state = kServiceStopped;
        s.controls_accepted = 0;
        return {};
      });
      if (!stopped) return fail(std::move(stopped.error()));
      // A driver marked for deletion goes once it has stopped.
      if (auto s = find_service(root_, name_); s && s->delete_pending)
        (void)remove_service_record(root_, name_);
    } else if (code != kControlInterrogate) {
      return fail(Error::os(kErrorServiceCannotAcceptCtrl));
    }
    return report_after_control();
  }

  SimRoot root_;
  std::string name_;
  std::uint32_t access_;
};

// A handle to the manager: connected with the rights asked for, which its access list granted
// the caller's token; each service opened through it is checked against that service's list.
class SimManager final : public ScManager {
 public:
  SimManager(SimRoot root, std::vector<Service> services, AccessToken caller, std::uint32_t access)
      : root_(std::move(root)),
        services_(std::move(services)),
        caller_(std::move(caller)),
        access_(access) {}
  Result<std::vector<ServiceStatusEntry>> enumerate(std::uint32_t type_filter) override {
    if ((access_ & kScManagerEnumerateService) == 0) return fail(access_denied());
    std::vector<const Service*> listed;
    for (const auto& s : services_)
      if (s.type & type_filter) listed.push_back(&s);
    // The manager lists services by key name, ignoring case.
    std::stable_sort(listed.begin(), listed.end(), [](const Service* a, const Service* b) {
      return winpath::to_upper(a->name) < winpath::to_upper(b->name);
    });
    std::vector<ServiceStatusEntry> out;
    for (const Service* s : listed)
      out.push_back({text::to_utf16(s->name), s->display_name, s->type, s->state, s->pid});
    return out;
  }
  Result<std::unique_ptr<ScService>> open_service(std::string_view name,
                                                  std::uint32_t access) override {
    // The access list as it is now: a grant made since this manager was opened counts.
    auto s = find_service(root_, name);
    if (!s) return fail(std::move(s.error()));
    const std::uint32_t wanted = map_generic(access, kServiceMapping);
    if (!grants(s->security_descriptor.value_or(std::string(kDefaultServiceSddl)), caller_, wanted,
                kServiceMapping))
      return fail(access_denied());
    return std::unique_ptr<ScService>(std::make_unique<SimService>(root_, s->name, wanted));
  }
  Result<std::unique_ptr<ScService>> create_service(const NewService& n,
                                                    std::uint32_t access) override {
    if ((access_ & kScManagerCreateService) == 0) return fail(access_denied());
    Service s;
    s.name = n.name;
    s.display_name = text::to_utf16(n.display_name);
    s.type = n.service_type;
    s.start_type = n.start_type;
    s.error_control = n.error_control;
    s.binary_path_name = n.binary_path_name;
    s.dependencies = n.dependencies;
    s.state = kServiceStopped;
    // The check and the append happen under the database's lock, so a record another process
    // or thread changes meanwhile (a start type, a status report) is not written back stale.
    if (auto r = add_service_record(root_, s); !r) return fail(std::move(r.error()));
    services_.push_back(s);
    // The creator gets the handle it asked for.
    return std::unique_ptr<ScService>(
        std::make_unique<SimService>(root_, n.name, map_generic(access, kServiceMapping)));
  }

 private:
  SimRoot root_;
  std::vector<Service> services_;
  AccessToken caller_;
  std::uint32_t access_;
};

Result<std::vector<Service>> parse_service_database(std::string_view text,
                                                    const std::string& name) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()).context(name));
  std::vector<Service> out;
  const json::Json* list = json::find(*doc, "services");
  if (list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto s = parse_service((*list)[i], fmt::format("{}: services[{}]", name, i));
      if (!s) return fail(std::move(s.error()));
      out.push_back(std::move(*s));
    }
  }
  return out;
}

// The database as last read, parsed again only when the file changed: the filtering engine
// asks for the driver's state at every callout filter it adds. Writers replace the file by a
// rename, so a read needs no lock to see a whole document.
Result<std::shared_ptr<const std::vector<Service>>> cached_service_database(
    const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<CachedFile<std::vector<Service>>>> files;
  std::shared_ptr<CachedFile<std::vector<Service>>> cached;
  {
    std::lock_guard lock(mutex);
    if (files.size() >= 16 && !files.contains(file)) files.clear();  // roots of earlier tests
    auto& slot = files[file];
    if (!slot)
      slot = std::make_shared<CachedFile<std::vector<Service>>>(
          file, [name = file.string()](std::string_view text) {
            return parse_service_database(text, name);
          });
    cached = slot;
  }
  return cached->get();
}

}  // namespace

Result<std::shared_ptr<const std::vector<Service>>> shared_service_database(const SimRoot& root) {
  const auto file = database_file(root);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // A machine without a description, or without services yet, has none.
    if (!std::filesystem::exists(root.machine_file(), ec))
      return std::make_shared<const std::vector<Service>>();
    if (reads_uncached) {
      auto machine = load_machine(root.machine_file());
      if (!machine) return fail(std::move(machine.error()));
      return std::make_shared<const std::vector<Service>>(std::move(machine->services));
    }
    auto machine = LiveMachine(root.machine_file()).read();
    if (!machine) return fail(std::move(machine.error()));
    return std::shared_ptr<const std::vector<Service>>(*machine, &(*machine)->services);
  }
  if (reads_uncached) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("{}: the file cannot be read", file.string()));
    std::ostringstream text;
    text << in.rdbuf();
    auto services = parse_service_database(text.str(), file.string());
    if (!services) return fail(std::move(services.error()));
    return std::make_shared<const std::vector<Service>>(std::move(*services));
  }
  return cached_service_database(file);
}

Result<std::vector<Service>> load_service_database(const SimRoot& root) {
  auto services = shared_service_database(root);
  if (!services) return fail(std::move(services.error()));
  return **services;
}

Result<> write_service_database(const SimRoot& root, const std::vector<Service>& services) {
  return LockedJsonFile(database_file(root)).update([&](json::Json& doc) -> Result<> {
    json::Json list = json::Json::array();
    for (const auto& s : services) list.push_back(service_to_json(s));
    doc["services"] = std::move(list);
    return {};
  });
}

namespace {

// Reports of the launch this process is (none known: any launch); a record that a later
// launch took over no longer takes them.
class SimStatusHandle final : public StatusHandle {
 public:
  SimStatusHandle(SimRoot root, std::string name, std::optional<std::uint64_t> instance)
      : root_(std::move(root)), name_(std::move(name)), instance_(instance) {}
  Result<> set_status(const ServiceStatusReport& r) override {
    return update_service(root_, name_, [&](Service& s) -> Result<> {
      if (instance_ && s.instance != *instance_)
        return fail(Error::os(kErrorInvalidHandle, "The handle is invalid."));
      s.state = r.current_state;
      s.controls_accepted = r.controls_accepted;
      s.win32_exit_code = r.win32_exit_code;
      s.checkpoint = r.checkpoint;
      s.wait_hint_ms = r.wait_hint_ms;
      if (r.current_state != kServiceStopped) s.pid = static_cast<std::uint32_t>(::getpid());
      return {};
    });
  }

 private:
  SimRoot root_;
  std::string name_;
  std::optional<std::uint64_t> instance_;
};

std::optional<std::uint64_t> own_instance() {
  const char* text = std::getenv(kInstanceVariable);
  if (!text) return std::nullopt;
  std::uint64_t id = 0;
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), id);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return id;
}

}  // namespace

SimServiceDispatcher::~SimServiceDispatcher() {
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
  }
  if (listener_.joinable()) listener_.join();
}

Result<> SimServiceDispatcher::run(std::string_view name, std::function<void()> service_main) {
  const char* started_for = std::getenv("PIVANE_SIM_SERVICE");
  if (!started_for || !winpath::iequals(started_for, name))
    return fail(Error::os(kErrorFailedServiceControllerConnect,
                          "The service process could not connect to the service controller."));
  std::thread main_thread(std::move(service_main));
  main_thread.join();
  return {};
}

Result<std::unique_ptr<StatusHandle>> SimServiceDispatcher::register_handler(
    std::string_view name, std::function<std::uint32_t(std::uint32_t)> handler) {
  std::error_code ec;
  std::filesystem::create_directories(root_.pipes_folder(), ec);
  const std::string path = control_socket(root_, name).string();
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return fail(Error::os(win32_from_errno(err)).context(path));
  }
  listen_fd_ = fd;
  // Controls are handled one at a time, as the dispatcher's thread handles them.
  listener_ = std::thread([fd, handler = std::move(handler)] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      UniqueFd owned(client);
      std::uint32_t code = 0;
      if (::recv(client, &code, sizeof code, MSG_WAITALL) != sizeof code) continue;
      std::uint32_t result = handler(code);
      (void)::send(client, &result, sizeof result, MSG_NOSIGNAL);
    }
  });
  return std::unique_ptr<StatusHandle>(
      std::make_unique<SimStatusHandle>(root_, std::string(name), own_instance()));
}

Result<std::unique_ptr<ScManager>> SimServiceControl::open_manager(std::uint32_t access) {
  // Connecting is implied by opening at all.
  const std::uint32_t wanted = map_generic(access, kManagerMapping) | kScManagerConnect;
  if (!grants(kManagerSddl, caller_, wanted, kManagerMapping)) return fail(access_denied());
  auto services = load_service_database(root_);
  if (!services) return fail(std::move(services.error()));
  return std::unique_ptr<ScManager>(
      std::make_unique<SimManager>(root_, std::move(*services), caller_, wanted));
}

std::vector<std::uint8_t> service_sid_bytes(std::string_view service_name) {
  // The upper-case name as UTF-16LE bytes.
  const auto upper = text::utf16le_bytes(text::to_utf16(winpath::to_upper(service_name)));
  const std::string bytes(upper.begin(), upper.end());
  auto digest = sha1(bytes);
  // Revision 1, six sub-authorities, the NT authority (5), then 80 and the digest's words.
  std::vector<std::uint8_t> sid = {1, 6, 0, 0, 0, 0, 0, 5, 80, 0, 0, 0};
  sid.insert(sid.end(), digest.begin(), digest.end());
  return sid;
}

Result<std::vector<std::uint8_t>> SimAccounts::lookup_account_name(std::string_view account) {
  constexpr std::string_view kPrefix = "NT SERVICE\\";
  auto unknown = [&] {
    return fail(
        Error::os(kErrorNoneMapped, "No mapping between account names and security IDs was done."));
  };
  if (!winpath::starts_with_ci(account, kPrefix)) return unknown();
  std::string_view name = account.substr(kPrefix.size());
  if (winpath::iequals(name, "ALL SERVICES"))
    return std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 80, 0, 0, 0};
  auto services = load_service_database(root_);
  if (!services) return fail(std::move(services.error()));
  for (const auto& s : *services)
    if (winpath::iequals(s.name, name)) return service_sid_bytes(s.name);
  return unknown();
}

std::vector<std::uint8_t> app_container_sid_bytes(std::string_view name) {
  // The first 28 bytes of the SHA-256 of the lower-case name in UTF-16LE become seven
  // sub-authorities under the app package authority (15) and its base RID 2.
  const auto lower = text::utf16le_bytes(text::to_utf16(winpath::to_lower(name)));
  const std::string bytes(lower.begin(), lower.end());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  std::vector<std::uint8_t> sid = {1, 8, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0};
  sid.insert(sid.end(), digest.begin(), digest.begin() + 28);
  return sid;
}

Result<std::vector<std::uint8_t>> SimAccounts::derive_app_container_sid(std::string_view name) {
  // Windows takes names of 2 to 64 characters.
  std::size_t length = text::to_utf16(name).size();
  if (length < 2 || length > 64) return fail(Error::os(0x80070057, "The parameter is incorrect."));
  return app_container_sid_bytes(name);
}

}  // namespace pivane::platform::sim
