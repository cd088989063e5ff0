/*
 * Keeps folder owners and access lists in a JSON store and works on the folders through open
 * descriptors. A path is resolved once, in open_folder; the handle it returns then finds its
 * record by the descriptor's device and inode, so renaming the folder does not redirect later
 * calls. Creating a secured folder runs in a fixed order: make it, open it, record the owner, then
 * record the access list if there is one.
 */
#include "platform/sim/sim_file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::uint32_t kErrorNotAReparsePoint = 4393;  // "the file is a reparse point" stands in

// Device 5 and inode 77 give "5:77"; every read and update must build the key the same way to
// reach the same record.
std::string key_of(const struct stat& st) { return fmt::format("{}:{}", st.st_dev, st.st_ino); }

std::string default_owner(const struct stat& st) {
  return st.st_uid == 0 ? std::string(security::kAdministrators) : std::string(kSimUserSid);
}

class SimSecuredFolder final : public SecuredFolder {
 public:
  SimSecuredFolder(int fd, LockedJsonFile store) : fd_(fd), store_(std::move(store)) {}

  Result<std::string> owner() override {
    auto st = stat_fd();
    if (!st) return fail(std::move(st.error()));
    auto doc = store_.read();
    if (!doc) return fail(std::move(doc.error()));
    if (const json::Json* objects = json::find(*doc, "objects"))
      if (const json::Json* rec = json::find(*objects, key_of(*st)))
        if (const json::Json* o = json::find(*rec, "owner"); o && o->is_string())
          return o->get<std::string>();
    // Also the answer when a record exists but has no owner string, as when only the access list
    // was set.
    return default_owner(*st);
  }
  Result<security::SecurityDescriptor> descriptor() override {
    auto owner_sid = owner();
    if (!owner_sid) return fail(std::move(owner_sid.error()));
    auto st = stat_fd();
    if (!st) return fail(std::move(st.error()));
    auto doc = store_.read();
    if (!doc) return fail(std::move(doc.error()));
    security::SecurityDescriptor sd;
    sd.owner = *owner_sid;
    if (const json::Json* objects = json::find(*doc, "objects"))
      if (const json::Json* rec = json::find(*objects, key_of(*st)))
        if (const json::Json* d = json::find(*rec, "dacl"); d && d->is_string()) {
          // Only the access list is taken from the stored string; the owner was already settled by
          // owner(). A string that does not parse fails the call instead of passing for a missing
          // list.
          auto parsed = security::parse_sddl(d->get<std::string>());
          if (!parsed) return fail(std::move(parsed.error()));
          sd.dacl = parsed->dacl;
          sd.null_dacl = parsed->null_dacl;
        }
    return sd;
  }
  Result<> set_owner(std::string_view sid) override { return update("owner", std::string(sid)); }
  Result<> set_dacl(const security::Acl& acl) override {
    security::SecurityDescriptor sd;
    sd.dacl = acl;
    // The store is written first, so a failed update leaves the folder's mode alone, while a
    // failed fchmod leaves the new list recorded.
    if (auto r = update("dacl", security::to_sddl(sd)); !r) return r;
    // Every signed-in user may create and change files in the folder.
    if (::fchmod(fd_.get(), 0777) != 0) return fail(Error::os(win32_from_errno(errno)));
    return {};
  }

 private:
  Result<struct stat> stat_fd() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(Error::os(win32_from_errno(errno)));
    return st;
  }
  // Replaces a single field, so setting the owner keeps the access list and the reverse. Indexing
  // creates the "objects" member and the record when they are not there yet.
  Result<> update(const char* field, std::string value) {
    auto st = stat_fd();
    if (!st) return fail(std::move(st.error()));
    return store_.update([&](json::Json& doc) -> Result<> {
      doc["objects"][key_of(*st)][field] = value;
      return {};
    });
  }

  // While this is open the inode cannot be given to another folder, even if this one is deleted,
  // so the key stays its own.
  UniqueFd fd_;
  LockedJsonFile store_;
};

}  // namespace

SimFileSecurity::SimFileSecurity(SimRoot root)
    : root_(std::move(root)), store_(root_.path() / "security.json") {}

Result<PathKind> SimFileSecurity::path_kind(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  // lstat describes the link itself, so a link with a missing target is still a Link and not
  // Missing. Whatever is neither link nor folder counts as File.
  if (::lstat(file->c_str(), &st) != 0) {
    if (errno == ENOENT) return PathKind::Missing;
    return fail(os_error_from_errno(errno, path));
  }
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::File;
}

Result<> SimFileSecurity::remove_link(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  // For a link or a file rmdir fails and unlink does the work; an empty folder goes with rmdir. A
  // folder with contents defeats both, and the error reported is unlink's.
  if (::rmdir(file->c_str()) == 0 || ::unlink(file->c_str()) == 0) return {};
  return fail(os_error_from_errno(errno, path));
}

Result<> SimFileSecurity::create_secured_folder(std::string_view path,
                                                const security::SecurityDescriptor& descriptor) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  // mkdir fails on any name already taken, a link included, so an existing folder is never
  // adopted. ENOENT here concerns the parent folder, hence "path not found".
  if (::mkdir(file->c_str(), 0755) != 0) {
    if (errno == ENOENT) return fail(Error::os(win32::kPathNotFound).context(std::string(path)));
    return fail(os_error_from_errno(errno, path));
  }
  auto folder = open_folder(path);
  if (!folder) return fail(std::move(folder.error()));
  // The creator is the elevated service: its objects belong to Administrators unless the
  // descriptor names an owner.
  if (auto r =
          (*folder)->set_owner(descriptor.owner.value_or(std::string(security::kAdministrators)));
      !r)
    return r;
  if (descriptor.dacl) return (*folder)->set_dacl(*descriptor.dacl);
  return {};
}

Result<std::unique_ptr<SecuredFolder>> SimFileSecurity::open_folder(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  // O_NOFOLLOW covers only the last name: a link there is refused, not opened as its target. Read
  // access is enough for the fstat and fchmod done through the handle.
  int fd = ::open(file->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      return fail(Error::os(kErrorNotAReparsePoint, "The file or directory is a link.")
                      .context(std::string(path)));
    return fail(os_error_from_errno(errno, path));
  }
  return std::unique_ptr<SecuredFolder>(std::make_unique<SimSecuredFolder>(fd, store_));
}

// Accepts every name and records nothing; no method here checks for a privilege.
Result<> SimFileSecurity::enable_privilege(std::string_view) { return {}; }

// Goes through open_folder, so a path naming a plain file is an error.
Result<security::SecurityDescriptor> SimFileSecurity::descriptor_of(std::string_view path) {
  auto folder = open_folder(path);
  if (!folder) return fail(std::move(folder.error()));
  return (*folder)->descriptor();
}

// Changes the stored record alone; the folder's POSIX owner stays as it was.
Result<> SimFileSecurity::assign_owner(std::string_view path, std::string_view sid) {
  auto folder = open_folder(path);
  if (!folder) return fail(std::move(folder.error()));
  return (*folder)->set_owner(sid);
}

}  // namespace pivane::platform::sim
