/*
 * Keeps JSON files consistent between processes. A locked read and an update share one pattern:
 * take a lock on a side file, load the document through the same bounded reader, and let the scope
 * release the lock. An update goes on to edit the loaded copy, write it to a temporary file and
 * rename that into place, all while the lock is held. The JSON-lines functions stand apart: they
 * take no lock, appending at the end of the file and reading leniently.
 */
#include "platform/sim/locked_json.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/json_file.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace fs = std::filesystem;
namespace {

class FileLock {
 public:
  // The constructor reports trouble through error() rather than by throwing, so a caller must
  // check it before touching the data. LOCK_SH or LOCK_EX arrives as `operation`, and the call
  // waits until the lock is granted.
  FileLock(const fs::path& lock_file, int operation) {
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    // A signal can interrupt the wait with EINTR, which is no refusal, so the wait starts again.
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The lock sits on a side file because update() replaces the data file by rename. A lock on the
// data file would stay with the replaced inode, and a process opening the new file would not be
// held back by it.
fs::path lock_path(const fs::path& file) { return fs::path(file.string() + ".lock"); }

// Plain reads: the filtering engine reads the service database once per callout filter.
// A FIFO or device planted at the file opens without waiting and is refused.
Result<json::Json> read_unlocked(const fs::path& file, std::uint64_t max_bytes) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || !fs::exists(file)) return json::Json::object();
    return fail(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", file.string()));
  auto too_large = [&] {
    return fail(fmt::format("{}: larger than {} bytes", file.string(), max_bytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read ends the text, as a stream's does
    text.append(buffer, static_cast<std::size_t>(n));
    // The size from fstat is only a snapshot, so the limit is checked again as the text grows.
    if (text.size() > max_bytes) return too_large();
  }
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()).context(file.string()));
  return doc;
}

}  // namespace

Result<json::Json> LockedJsonFile::read() const {
  FileLock lock(lock_path(file_), LOCK_SH);
  if (lock.error())
    return fail(fmt::format("locking {}: {}", file_.string(), std::strerror(lock.error())));
  return read_unlocked(file_, max_bytes_);
}

Result<> LockedJsonFile::update(const std::function<Result<>(json::Json&)>& change) {
  FileLock lock(lock_path(file_), LOCK_EX);
  if (lock.error())
    return fail(fmt::format("locking {}: {}", file_.string(), std::strerror(lock.error())));
  auto doc = read_unlocked(file_, max_bytes_);
  if (!doc) return fail(std::move(doc.error()));
  // The edit works on the copy in memory, so when it fails nothing has been written yet.
  if (auto changed = change(*doc); !changed) return changed;

  auto text = json::to_pretty(*doc);
  if (!text) return fail(std::move(text.error()).context(file_.string()));
  // One fixed temporary name is enough, as the exclusive lock admits one updater at a time. It
  // lies beside the target, so the rename stays within a directory.
  fs::path temp = file_.string() + ".tmp";
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(fmt::format("{}: {}", temp.string(), std::strerror(errno)));
    if (int err = write_all(fd.get(), *text)) {
      ::unlink(temp.c_str());
      return fail(fmt::format("{}: {}", temp.string(), std::strerror(err)));
    }
    ::fsync(fd.get());
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    // The error is saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("{}: {}", file_.string(), std::strerror(err)));
  }
  return {};
}

Result<> append_json_line(const fs::path& file, const json::Json& doc) {
  // An indent of -1 puts the document on one line, and line feeds inside strings come out escaped.
  std::string line = doc.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  line.push_back('\n');
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(os_error_from_errno(errno, file.filename().string()));
  if (int err = write_all(fd.get(), line); err != 0)
    return fail(os_error_from_errno(err, file.filename().string()));
  return {};
}

std::vector<json::Json> read_json_lines(const fs::path& file) {
  std::vector<json::Json> out;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Json::parse(line, nullptr, false);
    if (!doc.is_discarded()) out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace pivane::platform::sim
