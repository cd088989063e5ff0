#include "common/error.hpp"

#include <fmt/format.h>

namespace pivane {

std::string win32_message(std::uint32_t code) {
  switch (code) {
    case win32::kSuccess: return "The operation completed successfully.";
    case win32::kFileNotFound: return "The system cannot find the file specified.";
    case win32::kPathNotFound: return "The system cannot find the path specified.";
    case win32::kAccessDenied: return "Access is denied.";
    case win32::kInvalidData: return "The data is invalid.";
    case win32::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case win32::kFileExists: return "The file exists.";
    case win32::kInvalidParameter: return "The parameter is incorrect.";
    case win32::kDiskFull: return "There is not enough space on the disk.";
    case win32::kInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case win32::kDirNotEmpty: return "The directory is not empty.";
    case win32::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case win32::kModNotFound: return "The specified module could not be found.";
    case win32::kProcNotFound: return "The specified procedure could not be found.";
    case win32::kDirectory: return "The directory name is invalid.";
    case win32::kCantResolveFilename: return "The name of the file cannot be resolved by the system.";
    default: return fmt::format("Unknown error {:#x}.", code);
  }
}

Error Error::os(std::uint32_t code) { return os(code, win32_message(code)); }

Error Error::os(std::uint32_t code, std::string message) {
  Error e(fmt::format("{} (os error {})", message, code));
  e.os_code_ = code;
  return e;
}

std::string Error::chain() const {
  std::string out;
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace pivane
