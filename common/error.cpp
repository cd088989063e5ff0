/*
 * Turns Windows error codes into texts and renders an Error's chain of contexts as one line. The
 * code-only os overload takes its wording from the fixed table here and not from the operating
 * system, so it does not vary with platform or display language. Both overloads keep the number in
 * os_code_, which is what is_not_found and without_context go by afterwards.
 */
#include "common/error.hpp"

#include <fmt/format.h>

namespace pivane {

std::string win32_message(std::uint32_t code) {
  switch (code) {
    case win32::kSuccess:
      return "The operation completed successfully.";
    case win32::kFileNotFound:
      return "The system cannot find the file specified.";
    case win32::kPathNotFound:
      return "The system cannot find the path specified.";
    case win32::kAccessDenied:
      return "Access is denied.";
    case win32::kInvalidData:
      return "The data is invalid.";
    case win32::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case win32::kFileExists:
      return "The file exists.";
    case win32::kInvalidParameter:
      return "The parameter is incorrect.";
    case win32::kDiskFull:
      return "There is not enough space on the disk.";
    case win32::kInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case win32::kDirNotEmpty:
      return "The directory is not empty.";
    case win32::kAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case win32::kModNotFound:
      return "The specified module could not be found.";
    case win32::kProcNotFound:
      return "The specified procedure could not be found.";
    case win32::kDirectory:
      return "The directory name is invalid.";
    case win32::kCantResolveFilename:
      return "The name of the file cannot be resolved by the system.";
    case 109:
      return "The pipe has been ended.";
    case 206:
      return "The filename or extension is too long.";
    case win32::kBadFileType:
      return "The file is not a regular file on the disk.";
    case win32::kFileTooLarge:
      return "The file is larger than its reader accepts.";
    case 231:
      return "All pipe instances are busy.";
    case 232:
      return "The pipe is being closed.";
    case 233:
      return "No process is on the other end of the pipe.";
    case 4:
      return "The system cannot open the file.";
    case 995:
      return "The I/O operation has been aborted because of either a thread exit or an application "
             "request.";
    case 1332:
      return "No mapping between account names and security IDs was done.";
    case 1336:
      return "The access control list (ACL) structure is invalid.";
    case 1337:
      return "The security ID structure is invalid.";
    case 1338:
      return "The security descriptor structure is invalid.";
    // A code outside the table still gets a text, with the number in hexadecimal, while os adds it
    // in decimal: 1234 ends up as "Unknown error 0x4d2. (os error 1234)".
    default:
      return fmt::format("Unknown error {:#x}.", code);
  }
}

Error Error::os(std::uint32_t code) { return os(code, win32_message(code)); }

Error Error::os(std::uint32_t code, std::string message) {
  // The number becomes part of the root text, so it stays with the cause however many contexts are
  // added later.
  Error e(fmt::format("{} (os error {})", message, code));
  e.os_code_ = code;
  return e;
}

// texts_ holds the cause first, so walking it backwards puts the outermost context in front:
// {"Access is denied. (os error 5)", "open rules"} becomes "open rules: Access is denied. (os
// error 5)".
std::string Error::chain() const {
  std::string out;
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace pivane
