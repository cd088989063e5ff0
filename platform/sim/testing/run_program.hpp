// Runs a program as a test would from a shell: its standard output and error together, and
// its exit code.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace pivane::platform::sim::testing {

struct Outcome {
  int exit_code = -1;
  std::string output;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline Outcome run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  std::string cmd = shell_quote(program.string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>&1 </dev/null";
  Outcome r;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace pivane::platform::sim::testing
