// The installer download as the update worker runs it: 100 MiB from a local TLS server into
// the sim's temporary folder, hashed and held, against the curl command fetching the same
// file over the same server in the same run; and the digest of the saved file against
// sha256sum. The download also counts how often it woke the UI thread.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "app/updates/download.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/testing/tls_test_server.hpp"

namespace {

using namespace pivane;
namespace fs = std::filesystem;

// Times two jobs, fetching an installer and hashing it, each done once in process and once by a
// command-line tool on the same bytes. One Fixture, built on first use and shared by the four
// benchmarks, serves a random blob and knows its digest. BM_DownloadInstaller saves the blob at
// kInstallerPath, and both digest benchmarks read it from there, so they fail if a filter leaves
// the download out. main then divides the times, finding the runs by their full names.
constexpr std::size_t kInstallerBytes = 100 * 1024 * 1024;
// Not passed to the download: it has to match where download_installer saves version 2.0.0 under
// TMP, or the digest benchmarks find no file.
constexpr std::string_view kInstallerPath = R"(C:\Temp\pivane-setup-2.0.0.exe)";

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 digest bytes and the terminating zero that sodium_bin2hex
  // writes, 65 in all.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A machine with a temporary folder and a server holding one installer.
struct Fixture {
  Fixture() {
    // Has to come before the hashing below. A result of 1 means the library was already
    // initialised, so just negative values are failures.
    if (sodium_init() < 0) std::abort();
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    // The host side of C:\Temp, which both TMP and kInstallerPath name.
    fs::create_directories(folder / "drive_c/Temp");
    ::setenv("TMP", R"(C:\Temp)", 1);
    root.emplace(platform::sim::SimRoot::open(folder).value());
    files.emplace(*root);
    shell.emplace(*root);
    std::string blob(kInstallerBytes, '\0');
    // The fixed seed makes the same bytes, and so the same digest, in each run.
    std::mt19937_64 random(42);
    for (auto& c : blob) c = static_cast<char>(random());
    // Hashed before the next line moves the blob into the route and leaves it unusable here.
    sha256 = sha256_of(blob);
    server.route("/setup.exe", platform::testing::TestRoute{.body = std::move(blob)});
    // The client has to be given the test server's own CA, or its certificate would not verify.
    https.emplace(platform::curl::CurlHttpsOptions{.extra_ca_file = server.ca_file().string()});
  }
  ~Fixture() { fs::remove_all(folder); }

  fs::path installer_file() const { return root->map(kInstallerPath).value(); }

  fs::path folder;
  // Members are destroyed in reverse order, so the root outlives the files and shell built from
  // it, and the client goes before the server.
  std::optional<platform::sim::SimRoot> root;
  std::optional<platform::sim::SimFiles> files;
  std::optional<platform::sim::SimShell> shell;
  platform::sim::SystemSteadyClock clock;
  platform::testing::TlsTestServer server;
  std::optional<platform::curl::CurlHttpsClient> https;
  std::string sha256;
};

// Each benchmark calls this before its loop, which keeps the making of 100 MiB of data out of the
// measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DownloadInstaller(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t notifications = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A fresh state each time: a verified download of the version would end the next at once.
    updates::DownloadState downloads{f.clock};
    const updates::DownloadContext context{.https = *f.https,
                                           .files = *f.files,
                                           .steady_clock = f.clock,
                                           .shell = *f.shell,
                                           .state = downloads};
    const updates::InstallerSource source{
        .version = "2.0.0", .url = f.server.url("/setup.exe"), .sha256 = f.sha256};
    // A separate clock around the call alone, as the divisor for the notification rate: 30
    // notifications in 1.5 seconds give 20 per second.
    const auto start = std::chrono::steady_clock::now();
    auto done = updates::download_installer(context, source, [&] { ++notifications; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) state.SkipWithError(done.error().chain().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
  state.counters["notifications"] = benchmark::Counter(static_cast<double>(notifications) /
                                                       static_cast<double>(state.iterations()));
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(notifications) / seconds);
}

// The time includes starting a shell and curl. --fail turns an HTTP error into a non-zero exit
// status, and the output has its own file, so the saved installer is not overwritten.
void BM_CurlCommand(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.folder / "curl-download.bin";
  const std::string command = "curl -sS --fail --cacert '" + f.server.ca_file().string() +
                              "' -o '" + out.string() + "' '" + f.server.url("/setup.exe") + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

void BM_InstallerDigest(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto file = f.files->open_read_only(kInstallerPath);
    if (!file) {
      state.SkipWithError("no downloaded installer");
      // Leaves before the empty result is dereferenced below.
      break;
    }
    // The measured time covers opening the file as well as hashing it, as it does for sha256sum.
    auto digest = updates::installer_sha256(**file);
    if (!digest || *digest != f.sha256) state.SkipWithError("wrong digest");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

// Checks the exit status alone, as the printed digest is discarded; BM_InstallerDigest is the one
// that compares it.
void BM_Sha256sumCommand(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string command = "sha256sum '" + f.installer_file().string() + "' >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

// The download comes first: the digest benchmarks read the file it saved.
BENCHMARK(BM_DownloadInstaller)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
// Real time is needed here because the work happens in a child process, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_CurlCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_InstallerDigest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_Sha256sumCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times, so a ratio above 1 is slower: speed against curl is the inverse.
  const auto run = [](const std::string& name) {
    // The library adds this suffix for the settings registered above, so the two change together:
    // with Repetitions(3) it would read repeats:3 and these names would match no run.
    return name + "/iterations:1/repeats:5/real_time";
  };
  // The first time is divided by the second, so 0.8 here means 1.25 times curl's speed.
  reporter.ratio("download time, ours / curl command", run("BM_DownloadInstaller"),
                 run("BM_CurlCommand"));
  reporter.ratio("digest time, ours / sha256sum", run("BM_InstallerDigest"),
                 run("BM_Sha256sumCommand"));
  benchmark::Shutdown();
  return 0;
}
