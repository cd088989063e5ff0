// The one error type of the system: a chain of texts, the root cause first and each context
// added on the way up after it. Operating-system failures keep their Windows error code so
// callers can tell "not found" from real faults.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivane {

// Windows error codes the system looks at by number.
namespace win32 {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kDirNotEmpty = 145;
inline constexpr std::uint32_t kAlreadyExists = 183;
// A read refused a pipe, a device or a socket, and a file beyond the reader's size bound.
inline constexpr std::uint32_t kBadFileType = 222;
inline constexpr std::uint32_t kFileTooLarge = 223;
inline constexpr std::uint32_t kModNotFound = 126;
inline constexpr std::uint32_t kProcNotFound = 127;
inline constexpr std::uint32_t kDirectory = 267;
inline constexpr std::uint32_t kCantResolveFilename = 1921;
}  // namespace win32

// The system's message text for a Windows error code ("The system cannot find the file
// specified."), or a generic text for codes we do not know.
std::string win32_message(std::uint32_t code);

class Error {
 public:
  explicit Error(std::string message) { texts_.push_back(std::move(message)); }

  // An operating-system failure: "<message> (os error <code>)".
  static Error os(std::uint32_t code);
  static Error os(std::uint32_t code, std::string message);

  // Adds an outer context text.
  Error& context(std::string text) & {
    texts_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    texts_.push_back(std::move(text));
    return std::move(*this);
  }

  // The outermost text only.
  const std::string& message() const { return texts_.back(); }
  // The root cause's text.
  const std::string& root_cause() const { return texts_.front(); }
  // Every text, outermost first, each cause after ": ".
  std::string chain() const;
  // Cause first, outermost last.
  const std::vector<std::string>& texts() const { return texts_; }

  std::optional<std::uint32_t> os_code() const { return os_code_; }
  // The failure as its cause gave it, without the contexts added on the way: an OS error by
  // its code alone, else the root text.
  Error without_context() const { return os_code_ ? os(*os_code_) : Error(root_cause()); }
  bool is_not_found() const {
    return os_code_ == win32::kFileNotFound || os_code_ == win32::kPathNotFound;
  }

 private:
  std::vector<std::string> texts_;
  std::optional<std::uint32_t> os_code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context text to the error of a result, if any, and passes it on.
template <class T>
[[nodiscard]] Result<T> context(Result<T>&& result, std::string_view text) {
  if (!result) result.error().context(std::string(text));
  return std::move(result);
}

}  // namespace pivane
