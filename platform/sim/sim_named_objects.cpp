#include "platform/sim/sim_named_objects.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::uint32_t kErrorInvalidName = 123;

class SimMutex final : public MutexHandle {
 public:
  SimMutex(UniqueFd fd, bool existed) : fd_(std::move(fd)), existed_(existed) {}
  bool already_existed() const override { return existed_; }

 private:
  UniqueFd fd_;  // its shared lock keeps the name alive
  bool existed_;
};

int lock(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace

Result<std::unique_ptr<MutexHandle>> SimNamedObjects::create_mutex(std::string_view name,
                                                                   bool initially_owned) {
  // Kernel object names may hold any character but "\"; the file name is made safe.
  if (name.empty() || name.find('\\') != std::string_view::npos)
    return fail(Error::os(kErrorInvalidName));
  std::string file_name = "mutex-";
  for (unsigned char c : name)
    file_name += std::isalnum(c) || c == '-' || c == '_' ? std::string(1, static_cast<char>(c))
                                                         : fmt::format("%{:02x}", c);
  const auto folder = ui_folder(root_);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The guard orders creators, so the test of the exclusive lock and the shared one that
  // follows are one step.
  UniqueFd guard(
      ::open((folder / (file_name + ".guard")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  UniqueFd fd(::open((folder / (file_name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (guard.get() < 0 || fd.get() < 0) return fail(Error::os(win32_from_errno(errno)));
  if (int err = lock(guard.get(), LOCK_EX)) return fail(Error::os(win32_from_errno(err)));
  bool existed = false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(Error::os(win32_from_errno(errno)));
    existed = true;
  }
  if (int err = lock(fd.get(), LOCK_SH)) return fail(Error::os(win32_from_errno(err)));
  // Ownership only matters to waits, which nothing here offers; the new object is owned
  // exactly when it was asked for and made anew.
  (void)initially_owned;
  return std::make_unique<SimMutex>(std::move(fd), existed);
}

}  // namespace pivane::platform::sim
