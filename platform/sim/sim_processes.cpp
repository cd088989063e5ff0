/*
 * Answers process queries from two sources: the process list of the simulated machine and the
 * host's /proc. Listing, session lookup and opening consult the machine first, and its entry wins
 * over a real process with the same pid. Opening a pid yields one of two handle kinds, one
 * answering from a copy of the machine's facts and the other from /proc and an image path resolved
 * at opening. Failures travel as Win32 codes, and faults configured on the machine are turned into
 * such codes before an ordinary answer is given.
 */
#include "platform/sim/sim_processes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/json.hpp"
#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/winpath.hpp"
#include "platform/ip_helper.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of zero. Only a failed open gives nullopt; an empty file gives an empty string.
std::optional<std::string> read_small_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// What /proc/PID/stat tells of a real process.
struct HostStat {
  // Linux cuts this to 15 characters, so it can be shorter than the program's file name.
  std::string name;  // the command name
  std::uint32_t parent_pid = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t kernel_ticks = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};

// Gives nullopt both for a process that has gone and for a line that does not parse, so callers
// cannot tell the two apart.
std::optional<HostStat> host_stat(std::uint32_t pid) {
  auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the fields
  // are counted from the last ')'.
  const auto open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  HostStat stat;
  // For "12 (a) b) S", the first '(' is at 3 and the last ')' at 8, so the name is the 4
  // characters "a) b".
  stat.name = text->substr(open + 1, close - open - 1);
  // Splitting starts after the name, so field n of the line lands in f[n - 3]: ppid (4) in f[1],
  // utime (14) in f[11], starttime (22) in f[19]. That last index is why at least 20 fields are
  // required.
  std::istringstream fields(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(std::move(field));
  // After the name: state (3), ppid (4), ..., utime (14), stime (15), ..., starttime (22).
  if (f.size() < 20) return std::nullopt;
  // The width comes from the field being filled, so a parent pid that does not fit 32 bits is a
  // failure and not a truncated number.
  auto number = [](const std::string& t, auto& out) {
    return std::from_chars(t.data(), t.data() + t.size(), out).ec == std::errc();
  };
  if (!number(f[1], stat.parent_pid) || !number(f[11], stat.user_ticks) ||
      !number(f[12], stat.kernel_ticks) || !number(f[19], stat.start_ticks))
    return std::nullopt;
  return stat;
}

std::uint64_t ticks_as_100ns(std::uint64_t ticks) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Multiplying first keeps fractions of a second: at 100 ticks a second, 250 ticks become
  // 25,000,000 units, or 2.5 s. An unknown tick rate gives 0 and avoids dividing by it.
  return hz > 0 ? ticks * 10'000'000ULL / static_cast<std::uint64_t>(hz) : 0;
}

// The host's boot time as a file time, from /proc/stat's btime.
std::optional<FileTime> host_boot_time() {
  auto text = read_small_file("/proc/stat");
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line; together with the word and the
  // space it makes the 7 characters skipped below.
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t seconds = 0;
  const char* begin = text->data() + at + 7;
  if (std::from_chars(begin, text->data() + text->size(), seconds).ec != std::errc())
    return std::nullopt;
  // btime counts whole seconds since 1970; each is 10,000,000 units, and the constant shifts the
  // sum to the file time epoch.
  return kUnixEpochAs100ns + seconds * 10'000'000ULL;
}

// Start ticks count from boot, so the creation time needs both files. A process that ended after
// its handle was opened is reported as access denied here.
std::expected<ProcessTimes, std::uint32_t> host_times(std::uint32_t pid) {
  auto stat = host_stat(pid);
  auto boot = host_boot_time();
  if (!stat || !boot) return std::unexpected(kErrorAccessDenied);
  return ProcessTimes{.creation = *boot + ticks_as_100ns(stat->start_ticks),
                      .kernel = ticks_as_100ns(stat->kernel_ticks),
                      .user = ticks_as_100ns(stat->user_ticks)};
}

// Holds its own copy of the process entry, so the answers do not depend on the Machine it came
// from staying alive. Each query that can be made to fail checks its fault name before anything
// else about the process.
class SimProcessHandle final : public ProcessHandle {
 public:
  SimProcessHandle(SimRoot root, Process process)
      : root_(std::move(root)), process_(std::move(process)) {}

  std::expected<std::u16string, std::uint32_t> query_full_image_name(
      std::uint32_t flags, std::uint32_t capacity) override {
    // Only the Win32 form is kept in the machine's facts.
    if (flags != 0) return std::unexpected(kErrorInvalidParameter);
    if (process_.fails_query("image")) return std::unexpected(kErrorAccessDenied);
    auto path = text::to_utf16(process_.image_path);
    // The capacity includes the terminating null: a path of 10 UTF-16 units needs 11.
    if (path.size() + 1 > capacity) return std::unexpected(kErrorInsufficientBuffer);
    return path;
  }

  std::expected<ProcessTimes, std::uint32_t> times() override {
    if (process_.fails_query("times")) return std::unexpected(kErrorAccessDenied);
    // Only the creation time is taken from the machine; kernel and user times keep their defaults.
    return ProcessTimes{.creation = process_.created};
  }

  std::expected<std::vector<std::vector<std::uint8_t>>, std::uint32_t> token_group_sids(
      std::uint32_t access) override {
    // The right to query is checked before the SIDs are built, so a caller without it gets access
    // denied even where building them would fail.
    if ((access & kTokenQuery) == 0) return std::unexpected(kErrorAccessDenied);
    auto sids = token_sids_of(root_, process_);
    // An error that carries no system code becomes access denied.
    if (!sids) return std::unexpected(sids.error().os_code().value_or(kErrorAccessDenied));
    return std::move(*sids);
  }

  PackageFamilyAnswer get_package_family_name(std::uint32_t capacity) override {
    if (process_.fails_query("package_family")) return {kErrorAccessDenied, 0, {}};
    if (!process_.package_family) return {kAppModelErrorNoPackage, 0, {}};
    auto name = text::to_utf16(*process_.package_family);
    // The length counts the terminating null and is returned even when the buffer is too small, so
    // the caller learns what to allocate. A name of 3 units reports 4 and fails with a capacity of
    // 3.
    const auto length = static_cast<std::uint32_t>(name.size() + 1);
    if (length > capacity) return {kErrorInsufficientBuffer, length, {}};
    return {0, length, std::move(name)};
  }

 private:
  SimRoot root_;
  Process process_;
};

// A real process of the host that machine.json does not list: one of our own programs run
// against the root. Its image is the Windows path of its executable, which exists only for
// a file inside the root; its token and package are not modelled.
class RealProcessHandle final : public ProcessHandle {
 public:
  // The image is a path or the error to return for it, settled when the process is opened and not
  // looked up again.
  RealProcessHandle(std::uint32_t pid, std::expected<std::string, std::uint32_t> image)
      : pid_(pid), image_(std::move(image)) {}

  std::expected<std::u16string, std::uint32_t> query_full_image_name(
      std::uint32_t flags, std::uint32_t capacity) override {
    if (flags != 0) return std::unexpected(kErrorInvalidParameter);
    if (!image_) return std::unexpected(image_.error());
    auto path = text::to_utf16(*image_);
    if (path.size() + 1 > capacity) return std::unexpected(kErrorInsufficientBuffer);
    return path;
  }
  // Read from /proc at each call, so the CPU times advance between calls.
  std::expected<ProcessTimes, std::uint32_t> times() override { return host_times(pid_); }
  std::expected<std::vector<std::vector<std::uint8_t>>, std::uint32_t> token_group_sids(
      std::uint32_t) override {
    return std::unexpected(kErrorAccessDenied);
  }
  PackageFamilyAnswer get_package_family_name(std::uint32_t) override {
    return {kAppModelErrorNoPackage, 0, {}};
  }

 private:
  std::uint32_t pid_;
  std::expected<std::string, std::uint32_t> image_;
};

// Keeps no descriptor on the process; a readable exe link is what counts as being able to open it.
std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> open_real_process(const SimRoot& root,
                                                                               std::uint32_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) {
    // Gone, or never there; a process of another user cannot be opened.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
      return std::unexpected(kErrorAccessDenied);
    return std::unexpected(kErrorProcessNotFound);
  }
  auto image = root.windows_path_of(exe);
  // A program outside the root still opens, so its times can be asked for; only its image query
  // fails.
  if (!image) return std::make_unique<RealProcessHandle>(pid, std::unexpected(kErrorAccessDenied));
  return std::make_unique<RealProcessHandle>(pid, std::move(*image));
}

std::string file_name_of(std::string_view path) { return std::string(winpath::file_name(path)); }

// The pointer leads into the machine's own list, so the caller must keep that Machine alive while
// using it. The first entry wins if a pid is listed twice.
const Process* machine_process(const Machine& machine, std::uint32_t pid) {
  auto process = std::find_if(machine.processes.begin(), machine.processes.end(),
                              [&](const Process& p) { return p.pid == pid; });
  return process == machine.processes.end() ? nullptr : &*process;
}

// The real processes of ours, in pid order: each whose program lies inside the root, and
// every process below one of those (the web view's, say, whose programs lie outside).
std::vector<ProcessEntry> host_processes_of(const SimRoot& root) {
  // Ordered by pid, which gives the result its order. Every readable process is kept, not just
  // ours, because the walk to a parent may pass through any of them.
  std::map<std::uint32_t, HostStat> stats;
  std::map<std::uint32_t, std::string> inside;  // pid -> its program's file name
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    // The whole name must be digits: "self" does not parse, and "12a" stops before its end.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
        name.data() + name.size())
      continue;
    auto stat = host_stat(pid);
    if (!stat) continue;  // gone meanwhile
    std::error_code link_ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // A process whose exe link cannot be read is not a program of the root itself, but can still
    // count as a descendant of one.
    if (!link_ec)
      if (auto image = root.windows_path_of(exe)) inside.emplace(pid, file_name_of(*image));
    stats.emplace(pid, std::move(*stat));
  }
  std::vector<ProcessEntry> ours;
  for (const auto& [pid, stat] : stats) {
    // A pid met again ends the walk, as does one that is gone.
    std::set<std::uint32_t> met;
    // Climbs from the process through its parents until one is inside the root. If 10 is inside
    // and 20 has parent 10, the walk for 20 goes 20, 10 and lists 20. The parents were read at
    // different moments, so they could form a loop, which the set stops.
    for (std::uint32_t at = pid; met.insert(at).second;) {
      if (auto in = inside.find(at); in != inside.end()) {
        // A program of the root goes by its Windows file name; a descendant from outside has no
        // such path and goes by its command name.
        ours.push_back({.pid = pid,
                        .parent_pid = stat.parent_pid,
                        .exe_file = text::to_utf16(at == pid ? in->second : stat.name)});
        break;
      }
      auto up = stats.find(at);
      if (up == stats.end()) break;
      at = up->second.parent_pid;
    }
  }
  return ours;
}

// Whether a real process runs as a service of the sim service manager: its environment
// names the service.
std::expected<bool, std::uint32_t> runs_as_service(std::uint32_t pid) {
  std::error_code ec;
  // Checked first so that a missing process and an unreadable environment give different codes.
  if (!std::filesystem::exists(fmt::format("/proc/{}", pid), ec))
    return std::unexpected(kErrorInvalidParameter);
  auto environment = read_small_file(fmt::format("/proc/{}/environ", pid));
  if (!environment) return std::unexpected(kErrorAccessDenied);
  std::string_view rest = *environment;
  constexpr std::string_view kService = "PIVANE_SIM_SERVICE=";
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // Entries end in a null character, and each is tested from its start, so the text inside
    // another variable's value does not match. With no null left, the rest is taken as the last
    // entry.
    if (rest.substr(0, end).starts_with(kService)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::uint32_t> SimProcesses::snapshot() {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kErrorAccessDenied);
  if (machine->process_faults.snapshot_error)
    return std::unexpected(*machine->process_faults.snapshot_error);
  std::vector<ProcessEntry> rows;
  std::set<std::uint32_t> listed;
  for (const auto& p : machine->processes) {
    rows.push_back({.pid = p.pid,
                    .parent_pid = p.parent_pid,
                    .exe_file = text::to_utf16(file_name_of(p.image_path))});
    // Remembers the pids already given, so that the host's rows can be filtered against them.
    listed.insert(p.pid);
  }
  // A machine's process shadows a real one of the same pid, as open_process does.
  for (auto& row : host_processes_of(root_))
    if (!listed.contains(row.pid)) rows.push_back(std::move(row));
  return rows;
}

std::expected<std::uint32_t, std::uint32_t> SimProcesses::session_of(std::uint32_t pid) {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kErrorAccessDenied);
  if (const Process* process = machine_process(*machine, pid)) {
    if (process->fails_query("session_id")) return std::unexpected(kErrorAccessDenied);
    return process->session_id;
  }
  auto service = runs_as_service(pid);
  if (!service) return std::unexpected(service.error());
  // Services run in session 0, as on Windows, and every other real process is put in session 1.
  return *service ? 0u : 1u;
}

std::uint32_t SimProcesses::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The requested access is ignored: the machine's facts or the host's permissions alone decide
// whether opening succeeds.
std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> SimProcesses::open_process(
    std::uint32_t pid, std::uint32_t) {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kErrorAccessDenied);
  // The machine's own processes come first: the teardown finds its facts there.
  const Process* process = machine_process(*machine, pid);
  if (!process) return open_real_process(root_, pid);
  if (!process->openable || process->fails_query("open"))
    return std::unexpected(kErrorAccessDenied);
  // The entry is copied into the handle because the local Machine goes away on return.
  return std::make_unique<SimProcessHandle>(root_, *process);
}

// Records the request in a file, one JSON line per call, and returns 0 or a Win32 code.
std::uint32_t SimProcesses::set_own_mitigation_policy(std::uint32_t policy, std::uint32_t flags) {
  // Only the policy the system sets is modelled.
  if (policy != kProcessSignaturePolicy) return kErrorInvalidParameter;
  auto machine = machine_.current();
  // An unreadable machine does not fail the call, unlike the queries above; it only means no
  // configured fault applies.
  if (machine && machine->process_faults.mitigation_error)
    return *machine->process_faults.mitigation_error;
  std::string line = json::Json{{"pid", ::getpid()}, {"policy", policy}, {"flags", flags}}.dump();
  line.push_back('\n');
  // One append of the whole line, so lines of several processes never mix.
  UniqueFd fd(::open(mitigations_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return win32_from_errno(errno);
  if (int err = write_all(fd.get(), line); err != 0) return win32_from_errno(err);
  return 0;
}

// Hands free heap memory back to the system; whether any was released makes no difference to the
// caller.
void SimProcesses::trim_own_heap() { (void)::malloc_trim(0); }

// Group SIDs come first in the machine's order, then those of hosted services. One group that does
// not convert fails the whole call, with the pid in the error.
Result<std::vector<std::vector<std::uint8_t>>> token_sids_of(const SimRoot& root,
                                                             const Process& process) {
  std::vector<std::vector<std::uint8_t>> sids;
  for (const auto& group : process.token_groups) {
    auto sid = security::sid_to_bytes(group);
    if (!sid) return fail(std::move(sid.error()).context(fmt::format("process {}", process.pid)));
    sids.push_back(std::move(*sid));
  }
  // The service database is loaded only for a process that hosts services, so a fault in it does
  // not affect the others.
  if (!process.hosted_services.empty()) {
    auto services = load_service_database(root);
    if (!services) return fail(std::move(services.error()));
    // A hosted name adds nothing if the database lacks it or its SID type is 0. Names match
    // without regard to case, and the SID is made from the database's spelling.
    for (const auto& name : process.hosted_services)
      for (const auto& s : *services)
        if (winpath::iequals(s.name, name) && s.service_sid_type != 0)
          sids.push_back(service_sid_bytes(s.name));
  }
  return sids;
}

}  // namespace pivane::platform::sim
