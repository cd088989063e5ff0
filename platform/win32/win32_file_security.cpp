/*
 * Reads and changes the owner and access list of folders, creates folders with a given descriptor,
 * removes links and enables process privileges. open_folder opens a path once, checks through that
 * handle that it is a real folder, and returns an object that does its later work on the same
 * handle, so a path that is swapped afterwards has no effect. Descriptors go to Windows as SDDL
 * text and come back as self-relative bytes. Paths are kept beside the handle for error messages
 * only.
 */
#include "platform/win32/win32_file_security.hpp"

#include <windows.h>

// Both build on windows.h.
#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <functional>
#include <span>
#include <vector>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_files.hpp"

namespace pivane::platform::w32 {
namespace {

// Neither follows a reparse point at the end of the path, and a folder opens too.
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// Carried by the error open_folder returns for a link; the code below is its counterpart in
// remove_link, for something that is not one.
constexpr DWORD kIsALink = 4393;
constexpr DWORD kNotALink = 4390;

// Memory the security calls hand over, freed with LocalFree.
template <class T>
class LocalPtr {
 public:
  LocalPtr() = default;
  // Not copyable, since two owners would free the same block twice.
  LocalPtr(const LocalPtr&) = delete;
  LocalPtr& operator=(const LocalPtr&) = delete;
  ~LocalPtr() {
    if (p_) LocalFree(p_);
  }
  T get() const { return p_; }
  // Does not free a block already held, so it is meant for one call on an empty object.
  T* put() { return &p_; }

 private:
  T p_ = nullptr;
};

// The descriptor in the form Windows builds from its string text.
Result<> with_descriptor(const security::SecurityDescriptor& descriptor, std::string_view what,
                         const std::function<Result<>(PSECURITY_DESCRIPTOR)>& use) {
  // Freed when this function returns, so the callback must not keep the descriptor or any pointer
  // into it.
  LocalPtr<PSECURITY_DESCRIPTOR> sd;
  const std::wstring text = wide(security::to_sddl(descriptor));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, sd.put(),
                                                            nullptr))
    return fail(
        last_error(fmt::format("{}: the descriptor {}", what, security::to_sddl(descriptor))));
  return use(sd.get());
}

// The handle it holds carries only the rights to read security and attributes. Reads use it
// directly, and each change opens a second handle with the one extra right it needs, closed again
// when the change is done.
class Win32SecuredFolder final : public SecuredFolder {
 public:
  Win32SecuredFolder(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Result<std::string> owner() override {
    PSID sid = nullptr;
    // The SID found by the call points into this block, so it is not freed by itself and the block
    // must live until the SID has been turned into text.
    LocalPtr<PSECURITY_DESCRIPTOR> sd;
    const DWORD code = GetSecurityInfo(h_.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid,
                                       nullptr, nullptr, nullptr, sd.put());
    if (code != ERROR_SUCCESS) return fail(os_error(code, what("reading the owner of")));
    // The call can succeed on an object without an owner, in which case the pointer stays null.
    if (!sid) return fail(what("no owner is set on"));
    LocalPtr<LPWSTR> text;
    if (!ConvertSidToStringSidW(sid, text.put()))
      return fail(last_error(what("reading the owner of")));
    return narrow(text.get());
  }

  Result<security::SecurityDescriptor> descriptor() override {
    LocalPtr<PSECURITY_DESCRIPTOR> sd;
    const DWORD code = GetSecurityInfo(h_.get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, sd.put());
    if (code != ERROR_SUCCESS) return fail(os_error(code, what("reading the access list of")));
    // The handed-over descriptor is self-relative; one in the absolute form is made so.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(sd.get(), &control, &revision))
      return fail(last_error(what("reading the access list of")));
    std::vector<std::uint8_t> bytes;
    // A self-relative descriptor is one contiguous block, so it can be copied by its length. The
    // absolute form holds pointers to separate parts, and a plain copy would miss those.
    if (control & SE_SELF_RELATIVE) {
      const auto* p = static_cast<const std::uint8_t*>(sd.get());
      bytes.assign(p, p + GetSecurityDescriptorLength(sd.get()));
    } else {
      DWORD size = 0;
      // Called without a buffer to learn the size. It is expected to fail, so its result is
      // ignored and only size is used.
      MakeSelfRelativeSD(sd.get(), nullptr, &size);
      bytes.resize(size);
      if (!MakeSelfRelativeSD(sd.get(), bytes.data(), &size))
        return fail(last_error(what("reading the access list of")));
    }
    auto out = security::from_self_relative(bytes);
    if (!out) return fail(std::move(out.error()).context(what("reading the access list of")));
    return out;
  }

  Result<> set_owner(std::string_view sid_text) override {
    LocalPtr<PSID> sid;
    // The text is converted before the folder is reopened, so a malformed SID fails without
    // touching the folder.
    if (!ConvertStringSidToSidW(wide(sid_text).c_str(), sid.put()))
      return fail(last_error(fmt::format("{}: the owner {}", path_, sid_text)));
    auto h = reopen(WRITE_OWNER);
    if (!h) return fail(std::move(h.error()));
    // Returns its error code directly instead of setting the thread's last error, hence os_error.
    // Giving a folder to an arbitrary owner normally needs SeRestorePrivilege to be enabled first.
    const DWORD code = SetSecurityInfo(h->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       sid.get(), nullptr, nullptr, nullptr);
    if (code != ERROR_SUCCESS) return fail(os_error(code, what("setting the owner of")));
    return {};
  }

  // Replaces the access list and leaves the owner alone, since only DACL information is named in
  // the call. The list passes through a full descriptor so that its protected flag arrives as a
  // control bit.
  Result<> set_dacl(const security::Acl& acl) override {
    auto h = reopen(WRITE_DAC);
    if (!h) return fail(std::move(h.error()));
    return with_descriptor(
        security::SecurityDescriptor{.dacl = acl}, path_, [&](PSECURITY_DESCRIPTOR sd) -> Result<> {
          BOOL present = FALSE, defaulted = FALSE;
          // Set to point into sd, so it is used only inside this callback.
          PACL dacl = nullptr;
          SECURITY_DESCRIPTOR_CONTROL control = 0;
          DWORD revision = 0;
          if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
              !GetSecurityDescriptorControl(sd, &control, &revision))
            return fail(last_error(what("setting the access list of")));
          // Unprotected, the folder also takes what its parent passes on.
          const SECURITY_INFORMATION which =
              DACL_SECURITY_INFORMATION |
              ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
          const DWORD code =
              SetSecurityInfo(h->get(), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
          if (code != ERROR_SUCCESS)
            return fail(os_error(code, what("setting the access list of")));
          return {};
        });
  }

 private:
  // Puts the action before the path: "setting the owner of" gives "setting the owner of C:\data".
  std::string what(std::string_view doing) const { return fmt::format("{} {}", doing, path_); }

  // The same object again with the right a change needs: never a new lookup of the path.
  Result<UniqueHandle> reopen(DWORD access) {
    // The first handle was opened with kShareAll, so it does not block the access asked for here.
    // ReOpenFile reports failure with INVALID_HANDLE_VALUE, which UniqueHandle treats as empty.
    UniqueHandle h(ReOpenFile(h_.get(), access | READ_CONTROL, kShareAll, kOpenItself));
    if (!h) return fail(last_error(path_));
    return h;
  }

  UniqueHandle h_;
  std::string path_;
};

}  // namespace

// GetFileAttributesW describes a link itself and not its target, so a link whose target is gone is
// still reported as Link.
Result<PathKind> Win32FileSecurity::path_kind(std::string_view path) {
  const DWORD attributes = GetFileAttributesW(file_path_of(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // A missing path, or a missing folder on the way to it, is an ordinary answer. Other failures,
    // such as denied access, are errors, because they do not tell whether the path exists.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return fail(os_error(code, path));
  }
  // Tested before the folder bit because a junction or directory link carries both.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
}

// Removes the link and leaves its target alone, because the handle is opened on the reparse point
// itself.
Result<> Win32FileSecurity::remove_link(std::string_view path) {
  UniqueHandle h(CreateFileW(file_path_of(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                             nullptr, OPEN_EXISTING, kOpenItself, nullptr));
  if (!h) return fail(last_error(path));
  // Checked and deleted through one handle, so a real folder swapped in is never removed.
  auto attributes = attributes_of(h.get(), path);
  if (!attributes) return fail(std::move(attributes.error()));
  if (!(attributes->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(Error::os(kNotALink).context(std::string(path)));
  // This only marks the link; it disappears once its handles are closed, the one here on return.
  FILE_DISPOSITION_INFO dispose{.DeleteFile = TRUE};
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose))
    return fail(last_error(path));
  return {};
}

Result<> Win32FileSecurity::create_secured_folder(std::string_view path,
                                                  const security::SecurityDescriptor& descriptor) {
  return with_descriptor(descriptor, path, [&](PSECURITY_DESCRIPTOR sd) -> Result<> {
    // The descriptor is applied as the folder is created, so there is no moment at which it exists
    // with default access. If the path already exists the call fails and that object's security is
    // not changed.
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = sd,
                                   .bInheritHandle = FALSE};
    if (!CreateDirectoryW(file_path_of(path).c_str(), &attributes)) return fail(last_error(path));
    return {};
  });
}

Result<std::unique_ptr<SecuredFolder>> Win32FileSecurity::open_folder(std::string_view path) {
  // FILE_READ_ATTRIBUTES is for the checks just below, and READ_CONTROL for the later reads of
  // owner and access list.
  UniqueHandle h(CreateFileW(file_path_of(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                             kShareAll, nullptr, OPEN_EXISTING, kOpenItself, nullptr));
  if (!h) return fail(last_error(path));
  // The link check comes first, since a directory link would also pass the folder check. A plain
  // file opens with these flags as well, so it has to be turned away explicitly.
  auto attributes = attributes_of(h.get(), path);
  if (!attributes) return fail(std::move(attributes.error()));
  if (attributes->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(Error::os(kIsALink, "The file or directory is a link.").context(std::string(path)));
  if (!(attributes->FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(Error::os(win32::kDirectory).context(std::string(path)));
  // The checked handle moves into the result. On the earlier returns it is closed by its own
  // destructor.
  return std::unique_ptr<SecuredFolder>(
      std::make_unique<Win32SecuredFolder>(std::move(h), std::string(path)));
}

// Turns on a privilege that the process token already holds; it cannot grant a new one. It applies
// to the whole process, and nothing here turns it off again.
Result<> Win32FileSecurity::enable_privilege(std::string_view name) {
  const std::string what = fmt::format("enabling {}", name);
  TOKEN_PRIVILEGES privileges{.PrivilegeCount = 1, .Privileges = {}};
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Privileges are named by text but adjusted by a LUID local to the machine, so the name is
  // looked up first.
  if (!LookupPrivilegeValueW(nullptr, wide(name).c_str(), &privileges.Privileges[0].Luid))
    return fail(last_error(what));
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw))
    return fail(last_error(what));
  UniqueHandle token(raw);
  // Success may still mean that the token does not hold the privilege at all.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr))
    return fail(last_error(what));
  // Read straight after the call, because any other system call in between could overwrite the
  // last error.
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) return fail(os_error(ERROR_NOT_ALL_ASSIGNED, what));
  return {};
}

}  // namespace pivane::platform::w32
