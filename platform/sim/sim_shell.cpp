/*
 * Answers shell requests from the machine's settings, records them as JSON lines, and forks and
 * executes a program once the user consents. Both kinds of request read the machine first and
 * write their line before returning a configured error, so a refused request is on record too. A
 * started program goes back to the caller as an object that polls waitpid and keeps the exit
 * status once it has collected it. The functions at the end read the same log back into typed
 * lists.
 */
#include "platform/sim/sim_shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/command_line.hpp"
#include "common/json.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::uint32_t kErrorBadExeFormat = 193;

// A started program, by its pid; it is reaped once, by whoever sees it end first.
class SimShellProcess final : public ShellProcess {
 public:
  explicit SimShellProcess(pid_t pid) : pid_(pid) {}
  ~SimShellProcess() override {
    // The program may run on after its handle is gone; it is still reaped when it ends.
    if (!ended())
      std::thread([pid = pid_] {
        // The lambda holds its own copy of the pid because the object is gone while this runs. An
        // unreaped child keeps its pid reserved, so the blocking wait cannot land on another
        // process.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
  }
  // Looks for the end before it looks at the clock, so a zero timeout still tells whether the
  // program is over. Sleeps are cut to the time left: 12 ms are waited as about 5, 5 and 2.
  Result<bool> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (ended()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          deadline - now, std::chrono::milliseconds(5)));
    }
  }
  // Without WUNTRACED, waitpid reports only children that ended, so a status that is no normal
  // exit means a signal: SIGKILL (9) gives 137.
  Result<std::uint32_t> exit_code() override {
    if (!ended()) return kStillActive;
    if (WIFEXITED(status_)) return static_cast<std::uint32_t>(WEXITSTATUS(status_));
    // Ended by a signal: the code a shell reports for it.
    return static_cast<std::uint32_t>(128 + WTERMSIG(status_));
  }

 private:
  // Collects the status without blocking. Once a child is reaped its pid may go to a new process,
  // so reaped_ keeps later calls away from waitpid and status_ answers for them.
  bool ended() {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return false;
    reaped_ = true;
    status_ = status;
    return true;
  }

  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// A Windows program that was let run and is over: what the shell hands back for an image
// this machine cannot execute.
class EndedProcess final : public ShellProcess {
 public:
  Result<bool> wait(std::chrono::milliseconds) override { return true; }
  Result<std::uint32_t> exit_code() override { return 0; }
};

// O_NONBLOCK keeps the open from hanging on a FIFO. A file that cannot be opened or has fewer than
// two bytes counts as no Windows image, so run_as passes it to start(), where execve gives the
// error.
bool is_windows_image(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  char magic[2] = {};
  return fd.get() >= 0 && ::read(fd.get(), magic, sizeof magic) == 2 && magic[0] == 'M' &&
         magic[1] == 'Z';
}

// Starts the program and reports an exec that failed as the shell's error for it.
Result<std::unique_ptr<ShellProcess>> start(const std::string& program,
                                            const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::string>& environment) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : environment) env_texts.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // The pointers lead into the strings, so both text vectors must be complete before this and stay
  // unchanged until execve. Building everything ahead of fork also spares the child any
  // allocation, which could deadlock on a lock another thread held at the fork.
  for (auto& a : argv_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  // This pipe tells a failed exec from a good one: execve closes the child's end on success and
  // the parent reads end of file, while on failure the child writes its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::os(win32_from_errno(errno)));
  UniqueFd read_end(report[0]), write_end(report[1]);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return fail(Error::os(win32_from_errno(errno)));
  UniqueFd null_fd(null);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::os(win32_from_errno(errno)));
  // The child keeps just four descriptors: 0 to 2 on /dev/null and the report pipe on 3. dup2
  // clears close-on-exec on its copy, so the flag must be set again on 3, or the parent would go
  // on reading for as long as the program runs.
  if (pid == 0) {
    // No window: nothing to read, and its output goes nowhere.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(write_end.get(), 3);
    ::close_range(4, ~0U, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    // Saved at once, since the write may change errno. _exit then leaves without running the
    // parent's exit handlers or flushing its copied stdio buffers.
    const int err = errno;
    (void)!::write(3, &err, sizeof err);
    ::_exit(127);
  }
  // The parent must drop its own write end first; while it is open, the read below never sees end
  // of file.
  write_end = UniqueFd();
  int err = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == sizeof err) {
    int status = 0;
    // No process object will own this child, so it is reaped here; it is about to _exit, so the
    // wait is short.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::os(err == ENOEXEC ? kErrorBadExeFormat : win32_from_errno(err)));
  }
  return std::unique_ptr<ShellProcess>(std::make_unique<SimShellProcess>(pid));
}

}  // namespace

Result<> set_elevation(const SimRoot& root, const Elevation& elevation) {
  return LockedJsonFile(root.machine_file()).update([&](json::Json& doc) -> Result<> {
    // Drops the separate elevation_granted key in the same update, so the document is left with
    // just the answer written below.
    doc.erase("elevation_granted");
    doc["elevation"] = elevation_to_json(elevation);
    return {};
  });
}

Result<> SimShell::open(std::string_view target) {
  // Opening an address needs nothing of the machine but its faults: a root without a
  // machine.json opens as one with none.
  auto machine = machine_.current();
  const std::uint32_t error = machine ? machine->shell_faults.open_error.value_or(0) : 0;
  json::Json record{{"verb", "open"}, {"target", target}, {"opened", error == 0}};
  // A line that cannot be written fails the request, even when no fault is configured.
  if (auto r = append_json_line(log_file(), record); !r) return fail(std::move(r.error()));
  if (error != 0) return fail(Error::os(error));
  return {};
}

Result<std::unique_ptr<ShellProcess>> SimShell::run_as(std::string_view file,
                                                       std::string_view parameters,
                                                       std::uint32_t show) {
  auto machine = machine_.current();
  if (!machine) return fail(Error(fmt::format("{} cannot be read", root_.machine_file().string())));
  const Elevation elevation = machine->elevation;
  json::Json record{{"verb", "runas"},
                    {"file", file},
                    {"parameters", parameters},
                    {"show", show},
                    {"answer", elevation_answer_name(elevation.answer)}};
  // Logged before the path is mapped or the program started, so a line with "consent" does not
  // prove that anything ran.
  if (auto r = append_json_line(log_file(), record); !r) return fail(std::move(r.error()));
  if (elevation.answer == ElevationAnswer::Cancel)
    return fail(Error::os(kErrorCancelled, "The operation was canceled by the user."));
  if (elevation.answer == ElevationAnswer::Refuse) return fail(Error::os(elevation.error));
  auto program = root_.map(file);
  if (!program) return fail(std::move(program.error()));
  if (is_windows_image(*program))
    return std::unique_ptr<ShellProcess>(std::make_unique<EndedProcess>());
  return start(program->string(), command_line::split_parameters(parameters),
               program_environment(root_, *machine));
}

std::vector<RunAsLaunch> runas_launches(const SimRoot& root) {
  std::vector<RunAsLaunch> launches;
  for (const auto& line : read_json_lines(root.path() / "shell.log")) {
    if (!line.is_object() || !line.contains("verb") || line["verb"] != "runas") continue;
    // A line of the wrong shape is skipped, as one that does not parse is.
    try {
      // A missing key takes the default given, but one of the wrong type throws, for instance
      // "show" holding a string. The entry is built before it is added, so a throw leaves the list
      // as it was.
      launches.push_back({.file = line.value("file", ""),
                          .parameters = line.value("parameters", ""),
                          .show = line.value("show", 0u),
                          .answer = line.value("answer", "")});
    } catch (const json::Json::exception&) {
    }
  }
  return launches;
}

std::vector<OpenRequest> open_requests(const SimRoot& root) {
  std::vector<OpenRequest> requests;
  for (const auto& line : read_json_lines(root.path() / "shell.log")) {
    if (!line.is_object() || !line.contains("verb") || line["verb"] != "open") continue;
    try {
      // A line without "opened" counts as opened, unlike a default-constructed OpenRequest.
      requests.push_back(
          {.target = line.value("target", ""), .opened = line.value("opened", true)});
    } catch (const json::Json::exception&) {
    }
  }
  return requests;
}

}  // namespace pivane::platform::sim
