// What a program's main takes from the platform its build runs on: the port bundle, its
// arguments as UTF-8 texts, and the HTTPS client for the maker's servers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/https.hpp"
#include "platform/platform.hpp"

namespace pivane::platform {

[[nodiscard]] Result<Platform> open_program_platform();
// The arguments after the program's name.
std::vector<std::string> program_arguments(int argc, char** argv);
// `extra_ca_file`: a PEM file of further CAs trusted beside the system's roots (a test CA).
std::unique_ptr<HttpsClient> open_https_client(const std::optional<std::string>& extra_ca_file);

}  // namespace pivane::platform
