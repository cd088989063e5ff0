// The Windows build of the service program, run for real: installed beside an app, registered
// with the service control manager, started, read through its status pipe as the app reads
// it, stopped, removed. The service answers only the app of its own folder, so this test
// program is copied there as pivane.exe and reads the pipe from a child run of itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/pipe_lines.hpp"
#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_pipes.hpp"

namespace pivane::service {
namespace {

using platform::w32::narrow;
using platform::w32::UniqueHandle;
using platform::w32::wide;

constexpr std::string_view kStatusPipe = "\\\\.\\pipe\\pivane-service";
// Set in the child run: the file the status line goes to.
constexpr const char* kLineFileVariable = "PIVANE_TEST_STATUS_LINE_FILE";

std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The program's exit code; none when it could not start or did not end within a minute.
std::optional<DWORD> run(const std::wstring& program, const std::wstring& word) {
  std::wstring line = L"\"" + program + L"\" " + word;
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return std::nullopt;
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// The first line the status pipe sends once the service serves it, within ten seconds.
std::optional<std::string> first_status_line(platform::Pipes& pipes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = pipes.open(kStatusPipe);
    if (!client) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::string line;
    char chunk[4096];
    for (;;) {
      auto got = (*client)->read(chunk);
      if (!got || *got == 0) return std::nullopt;
      line.append(chunk, *got);
      if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
  }
  return std::nullopt;
}

bool pipe_gone(platform::Pipes& pipes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pipes.open(kStatusPipe)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The child run, as pivane.exe in the install folder: writes the first status line to the file.
TEST(ServiceProgramClient, WritesTheFirstStatusLine) {
  const char* out = std::getenv(kLineFileVariable);
  if (!out) GTEST_SKIP() << "only run by ServiceProgram as the app";
  platform::w32::Win32Pipes pipes;
  const auto line = first_status_line(pipes);
  ASSERT_TRUE(line) << "the status pipe sent no line";
  std::ofstream(out, std::ios::binary) << *line;
}

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kLineFileVariable)) GTEST_SKIP() << "the child run reads the pipe only";
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    folder_ =
        std::wstring(temp) + L"PivaneProgramTest-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    service_ = folder_ + L"pivane-service.exe";
    app_ = folder_ + L"pivane.exe";
    const std::wstring self = platform::w32::program_file().value();
    ASSERT_TRUE(CopyFileW((folder_of(self) + wide(PIVANE_SERVICE_PROGRAM)).c_str(),
                          service_.c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(self.c_str(), app_.c_str(), TRUE));
  }
  void TearDown() override {
    if (folder_.empty()) return;
    (void)run(service_, L"stop");
    (void)run(service_, L"uninstall");
    for (const wchar_t* name : {L"pivane-service.exe", L"pivane.exe", L"status.txt",
                                L"pivane-service.log", L"pivane-service-command.log"})
      DeleteFileW((folder_ + name).c_str());
    RemoveDirectoryW(folder_.c_str());
  }
  std::wstring folder_, service_, app_;
};

TEST_F(ServiceProgram, InstallsStartsServesItsAppStopsAndUninstalls) {
  EXPECT_EQ(run(service_, L"install"), 0u);
  ASSERT_EQ(run(service_, L"start"), 0u);

  const std::wstring line_file = folder_ + L"status.txt";
  SetEnvironmentVariableW(wide(kLineFileVariable).c_str(), line_file.c_str());
  const auto child = run(app_, L"--gtest_filter=ServiceProgramClient.*");
  SetEnvironmentVariableW(wide(kLineFileVariable).c_str(), nullptr);
  ASSERT_EQ(child, 0u);
  std::ifstream in(line_file.c_str(), std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto snapshot = core::deserialize_status_snapshot(line);
  ASSERT_TRUE(snapshot) << snapshot.error().chain() << "\n" << line;
  // No callout driver beside the program: the service runs, and says the driver is not up.
  EXPECT_FALSE(snapshot->driver.running);

  // Anyone else is refused: this program under its own name is not the app.
  platform::w32::Win32Pipes pipes;
  EXPECT_FALSE(first_status_line(pipes));

  EXPECT_EQ(run(service_, L"stop"), 0u);
  EXPECT_TRUE(pipe_gone(pipes));
  EXPECT_EQ(run(service_, L"uninstall"), 0u);
  EXPECT_EQ(run(service_, L"start"), 1u);
}

}  // namespace
}  // namespace pivane::service
