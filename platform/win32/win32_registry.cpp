/*
 * Reads, writes, lists and deletes registry keys and values that callers name with UTF-8 key
 * texts. A key text first goes through `split_key`, and `open_key` or `create_key_of` turns the
 * result into a `UniqueKey` that closes itself when the operation ends. Deletion of a key skips
 * that step and works straight on the split path. Stored bytes become a `RegValue` in `decode`,
 * and `encode` does the reverse while refusing data that does not match its type. The operations
 * share no state, so each call splits the text and opens the key anew.
 */
#include "platform/win32/win32_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// Key names are at most 255 units and value names at most 16383, each with its terminator.
constexpr DWORD kMaxKeyName = 256;
constexpr DWORD kMaxValueName = 16384;

// Two spellings of one predefined key. These handles belong to the system, so they are passed on
// as they are and are not owned here.
struct RootKey {
  std::string_view full;
  std::string_view short_name;
  HKEY key;
};
const std::array<RootKey, 5> kRoots{{
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
    {"HKEY_USERS", "HKU", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
}};

// A path returned by `split_key` has a non-null root, and its `below` has single backslashes
// between names and none at either end.
struct KeyPath {
  HKEY root = nullptr;
  std::wstring below;  // empty for the root key itself
};

// Only backslashes separate keys: a forward slash is an ordinary character of a key name.
Result<KeyPath> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= key.size();) {
    std::size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    // Empty parts are dropped, so doubled, leading and trailing backslashes do no harm:
    // `HKLM\Software\\X\` gives the parts `HKLM`, `Software` and `X`, and `below` becomes
    // `Software\X`.
    if (end > start) parts.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  // A text of nothing but backslashes ends up here too, which also makes `parts[0]` valid below.
  if (parts.empty())
    return fail(Error::os(win32::kInvalidParameter).context("an empty registry key"));
  KeyPath out;
  for (const auto& root : kRoots)
    if (winpath::iequals(parts[0], root.full) || winpath::iequals(parts[0], root.short_name))
      out.root = root.key;
  if (!out.root)
    return fail(Error::os(win32::kInvalidParameter)
                    .context(fmt::format("the registry key {} has no root key", key)));
  std::string below;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) below += '\\';
    below += parts[i];
  }
  out.below = wide(below);
  return out;
}

// Owns one open key and closes it once. Moving empties the source, so a key handed out through a
// `Result` is not closed twice.
class UniqueKey {
 public:
  UniqueKey() = default;
  UniqueKey(UniqueKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  UniqueKey& operator=(UniqueKey&&) = delete;
  ~UniqueKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  // For calls that write a handle through a pointer. It does not close a key already held, so use
  // it only on an empty `UniqueKey`.
  HKEY* put() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens an existing key only; a missing one is an error. The registry calls return their code
// directly, so `GetLastError` is not consulted.
Result<UniqueKey> open_key(std::string_view key, REGSAM access) {
  auto path = split_key(key);
  if (!path) return fail(std::move(path.error()));
  UniqueKey out;
  const LSTATUS status = RegOpenKeyExW(path->root, path->below.c_str(), 0, access, out.put());
  if (status != ERROR_SUCCESS) return fail(os_error(static_cast<DWORD>(status), key));
  return out;
}

// Opens the key if it exists and otherwise creates it along with any missing parents. The
// non-volatile option makes a new key outlast a restart.
Result<UniqueKey> create_key_of(std::string_view key, REGSAM access) {
  auto path = split_key(key);
  if (!path) return fail(std::move(path.error()));
  UniqueKey out;
  const LSTATUS status =
      RegCreateKeyExW(path->root, path->below.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                      nullptr, out.put(), nullptr);
  if (status != ERROR_SUCCESS) return fail(os_error(static_cast<DWORD>(status), key));
  return out;
}

std::string value_path(std::string_view key, std::string_view name) {
  return fmt::format("{}\\{}", key, name);
}

Error bad_value(std::string_view key, std::string_view name, std::string_view why) {
  return Error::os(win32::kInvalidParameter)
      .context(fmt::format("{}: {}", value_path(key, name), why));
}

// The units of stored text, without the terminators the writer may or may not have added.
std::wstring_view units_of(const std::vector<BYTE>& bytes) {
  // Halving the size drops an odd last byte, since a unit takes two bytes. The view points into
  // `bytes`, so it must not outlive them.
  std::wstring_view text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return text;
}

// The stored type is kept in the result even where the data falls back to raw bytes, so a caller
// can still see what the registry said.
RegValue decode(DWORD type, std::vector<BYTE> bytes) {
  RegValue out{static_cast<RegType>(type), {}};
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      out.data = narrow(units_of(bytes));
      break;
    case REG_MULTI_SZ: {
      // The list ends at the first empty text, as the system's readers take it.
      std::vector<std::string> texts;
      const std::wstring_view all = units_of(bytes);
      // The stored units `a 0 b 0 0` arrive here trimmed to `a 0 b`. The first pass takes `a` and
      // moves to 2, the second finds no null and takes `b` up to 3, and start 4 ends the loop.
      for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find(L'\0', start);
        if (end == std::wstring_view::npos) end = all.size();
        if (end == start) break;
        texts.push_back(narrow(all.substr(start, end - start)));
        start = end + 1;
      }
      out.data = std::move(texts);
      break;
    }
    case REG_DWORD:
    case REG_QWORD:
      // A number stored short is taken with its missing high bytes as zero.
      if (bytes.size() <= 8) {
        std::uint64_t n = 0;
        // The bytes fill `n` from its low end: the two bytes 34 12 give 0x1234. A DWORD stored
        // with more than four bytes keeps only its low 32 bits through the mask below.
        std::memcpy(&n, bytes.data(), bytes.size());
        if (type == REG_DWORD) n &= 0xFFFFFFFFu;
        out.data = n;
        break;
      }
      // More than eight bytes do not fit the number, so they are kept whole as raw bytes.
      [[fallthrough]];
    default:
      out.data = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      break;
  }
  return out;
}

// Adds the text and one null unit, written as two zero bytes: "ab" becomes 61 00 62 00 00 00.
void append_units(std::vector<BYTE>& out, std::wstring_view text) {
  const auto* p = reinterpret_cast<const BYTE*>(text.data());
  out.insert(out.end(), p, p + text.size() * sizeof(wchar_t));
  out.push_back(0);
  out.push_back(0);
}

// Turns a value into the bytes to store, or fails when the data held does not fit the declared
// type. The key and name serve only the error texts.
Result<std::vector<BYTE>> encode(std::string_view key, std::string_view name,
                                 const RegValue& value) {
  std::vector<BYTE> out;
  auto text_of = [&](const std::string& text) -> Result<std::wstring> {
    if (!text::is_valid_utf8(text))
      return fail(bad_value(key, name, "the text is not valid UTF-8"));
    // A null inside a text would act as a terminator: a reader would cut a single text short
    // there, and in a list it would split one entry into two.
    if (text.find('\0') != std::string::npos)
      return fail(bad_value(key, name, "the text holds a NUL"));
    return wide(text);
  };
  switch (value.type) {
    case RegType::Sz:
    case RegType::ExpandSz: {
      const auto* text = value.text();
      if (!text) return fail(bad_value(key, name, "a text value without a text"));
      auto units = text_of(*text);
      if (!units) return fail(std::move(units.error()));
      append_units(out, *units);
      return out;
    }
    case RegType::MultiSz: {
      const auto* texts = std::get_if<std::vector<std::string>>(&value.data);
      if (!texts) return fail(bad_value(key, name, "a list value without texts"));
      for (const auto& text : *texts) {
        if (text.empty()) return fail(bad_value(key, name, "an empty text would end the list"));
        auto units = text_of(text);
        if (!units) return fail(std::move(units.error()));
        append_units(out, *units);
      }
      // One more null unit closes the list: {"ab", "c"} becomes `ab 0 c 0 0`, 12 bytes. An empty
      // list is this unit alone, which `decode` reads back as no texts.
      out.push_back(0);
      out.push_back(0);
      return out;
    }
    case RegType::Dword:
    case RegType::Qword: {
      auto n = value.number();
      if (!n) return fail(bad_value(key, name, "a number value without a number"));
      const std::size_t size = value.type == RegType::Dword ? 4 : 8;
      // Without this check the copy below would silently keep the low half: 0x100000000 would be
      // stored as 0.
      if (size == 4 && *n > 0xFFFFFFFFu)
        return fail(bad_value(key, name, "the number needs more than 32 bits"));
      out.resize(size);
      std::memcpy(out.data(), &*n, size);  // little-endian, as the system keeps numbers
      return out;
    }
    // Other types are written byte for byte under the type number the caller gave, with no check
    // of their layout.
    default: {
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value.data);
      if (!bytes) return fail(bad_value(key, name, "a value of raw bytes without bytes"));
      out.assign(bytes->begin(), bytes->end());
      return out;
    }
  }
}

}  // namespace

Result<RegValue> Win32Registry::get_value(std::string_view key, std::string_view name) const {
  auto opened = open_key(key, KEY_QUERY_VALUE);
  if (!opened) return fail(std::move(opened.error()));
  const std::wstring value_name = wide(name);
  // Most of the work is done in one call if the value fits in 256 bytes. An empty `name` addresses
  // the key's default value.
  std::vector<BYTE> bytes(256);
  // The value may grow between asking for its size and reading it: ask again until it fits.
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(bytes.size());
    const LSTATUS status =
        RegQueryValueExW(opened->get(), value_name.c_str(), nullptr, &type, bytes.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // `size` now holds the bytes needed. Growing at least twofold guarantees progress: a
      // 300-byte value takes the buffer from 256 to 512, and the resize after the successful read
      // cuts it to 300.
      bytes.resize(std::max<std::size_t>(size, bytes.size() * 2));
      continue;
    }
    if (status != ERROR_SUCCESS)
      return fail(os_error(static_cast<DWORD>(status), value_path(key, name)));
    bytes.resize(size);
    return decode(type, std::move(bytes));
  }
}

Result<> Win32Registry::set_value(std::string_view key, std::string_view name,
                                  const RegValue& value) {
  // Encoding comes before the key is opened, because `create_key_of` may create it: a refused
  // value must not leave an empty key behind.
  auto bytes = encode(key, name, value);
  if (!bytes) return fail(std::move(bytes.error()));
  auto opened = create_key_of(key, KEY_SET_VALUE);
  if (!opened) return fail(std::move(opened.error()));
  const LSTATUS status =
      RegSetValueExW(opened->get(), wide(name).c_str(), 0, static_cast<DWORD>(value.type),
                     bytes->data(), static_cast<DWORD>(bytes->size()));
  if (status != ERROR_SUCCESS)
    return fail(os_error(static_cast<DWORD>(status), value_path(key, name)));
  return {};
}

Result<> Win32Registry::delete_value(std::string_view key, std::string_view name) {
  // Opened rather than created, so deleting from a missing key reports an error and adds nothing
  // to the registry.
  auto opened = open_key(key, KEY_SET_VALUE);
  if (!opened) return fail(std::move(opened.error()));
  const LSTATUS status = RegDeleteValueW(opened->get(), wide(name).c_str());
  if (status != ERROR_SUCCESS)
    return fail(os_error(static_cast<DWORD>(status), value_path(key, name)));
  return {};
}

Result<> Win32Registry::create_key(std::string_view key) {
  // Succeeds on a key that already exists. The handle is closed on return, as only the key's
  // existence matters.
  auto opened = create_key_of(key, KEY_QUERY_VALUE);
  if (!opened) return fail(std::move(opened.error()));
  return {};
}

Result<> Win32Registry::delete_key(std::string_view key) {
  auto path = split_key(key);
  if (!path) return fail(std::move(path.error()));
  // A text such as `HKLM` leaves nothing below the root, and the recursive delete must not be
  // aimed at a whole root.
  if (path->below.empty()) return fail(Error::os(win32::kAccessDenied).context(std::string(key)));
  const LSTATUS status = RegDeleteTreeW(path->root, path->below.c_str());
  if (status != ERROR_SUCCESS) return fail(os_error(static_cast<DWORD>(status), key));
  return {};
}

Result<std::vector<std::string>> Win32Registry::subkeys(std::string_view key) const {
  auto opened = open_key(key, KEY_ENUMERATE_SUB_KEYS);
  if (!opened) return fail(std::move(opened.error()));
  std::vector<std::string> out;
  std::wstring name(kMaxKeyName, L'\0');
  for (DWORD index = 0;; ++index) {
    // In and out: the call takes the room with the terminator and gives back the length without
    // it. It must be reset on each pass, or a short name would leave too little room for a longer
    // one after it.
    DWORD size = kMaxKeyName;
    const LSTATUS status =
        RegEnumKeyExW(opened->get(), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return out;
    if (status != ERROR_SUCCESS) return fail(os_error(static_cast<DWORD>(status), key));
    out.push_back(narrow(std::wstring_view(name.data(), size)));
  }
}

Result<std::vector<std::string>> Win32Registry::value_names(std::string_view key) const {
  auto opened = open_key(key, KEY_QUERY_VALUE);
  if (!opened) return fail(std::move(opened.error()));
  std::vector<std::string> out;
  // One buffer serves all the names. At 16384 units it takes 32 KB, which is why it lives on the
  // heap and is allocated outside the loop.
  std::wstring name(kMaxValueName, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD size = kMaxValueName;
    const LSTATUS status =
        RegEnumValueW(opened->get(), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return out;
    if (status != ERROR_SUCCESS) return fail(os_error(static_cast<DWORD>(status), key));
    // The default value, if set, appears here as an empty name. The length comes from `size`,
    // since the buffer may still hold the tail of a longer name.
    out.push_back(narrow(std::wstring_view(name.data(), size)));
  }
}

}  // namespace pivane::platform::w32
