// The file port's shared cases against the sim adapter, in a folder of a fresh sim root.
#include "platform/tests/contract/files_contract.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/sim/sim_files.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::contract {

// Gives the shared file cases a sim-backed port and the folder they work in. The cases name files
// in Windows form, while the helpers here prepare the same files directly on the host through
// host(), bypassing the port under test.
class SimFilesHarness {
 public:
  static constexpr bool kKeepsCreationTimes = false;
  static constexpr std::array<std::uint32_t, 1> kReplaceOntoHeldCodes = {win32::kSharingViolation};

  SimFilesHarness() { std::filesystem::create_directories(host("")); }

  Files& files() { return files_; }
  std::string folder() const { return R"(C:\Work)"; }
  // The standard call takes the existing file first and the new link second, the reverse of this
  // signature. The error code turns a failure into false instead of an exception.
  bool hard_link(std::string_view name, std::string_view existing) {
    std::error_code ec;
    std::filesystem::create_hard_link(host(existing), host(name), ec);
    return !ec;
  }
  void make_sparse(std::string_view name, std::uint64_t size) {
    const auto file = host(name);
    // The temporary stream creates the file, or empties an old one, and closes it at once;
    // resize_file needs a file that exists.
    std::ofstream{file};
    std::filesystem::resize_file(file, size);
  }
  // A FIFO without a writer, a bound socket and, where this account may make one, a
  // character device.
  std::vector<NonRegularFile> non_regular_files() {
    // Built once and kept: a second mkfifo or bind on the same path would fail because the name is
    // taken.
    if (!special_) {
      special_.emplace();
      std::filesystem::create_directories(host("Special"));
      if (::mkfifo(host(R"(Special\fifo.json)").c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo";
      special_->push_back({"a FIFO without a writer", R"(C:\Work\Special\fifo.json)"});
      socket_ = sim::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
      const std::string file = host(R"(Special\socket.json)").string();
      EXPECT_LT(file.size(), sizeof address.sun_path);
      // The size plus one takes in the terminating null. EXPECT_LT does not stop the run, so the
      // cap keeps an overlong path from writing past sun_path.
      std::memcpy(address.sun_path, file.c_str(),
                  std::min(file.size() + 1, sizeof address.sun_path));
      if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "binding the socket";
      special_->push_back({"a socket", R"(C:\Work\Special\socket.json)"});
      // A character device needs the right to make one; without it that one is left out.
      if (::mknod(host(R"(Special\zero.json)").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0)
        special_->push_back({"a character device", R"(C:\Work\Special\zero.json)"});
    }
    return *special_;
  }

 private:
  std::filesystem::path host(std::string_view name) const {
    std::string relative(name);
    // A backslash is an ordinary name character on the host, so Special\fifo.json must become
    // Special/fifo.json to land inside the subfolder.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return sim_.c("Work") / relative;
  }

  sim::testing::TempRoot sim_;
  // Must stay declared after sim_, whose root it is initialised from.
  sim::SimFiles files_{sim_.root()};
  sim::UniqueFd socket_;
  std::optional<std::vector<NonRegularFile>> special_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(SimFiles, FilesContract, SimFilesHarness);

}  // namespace pivane::platform::contract
