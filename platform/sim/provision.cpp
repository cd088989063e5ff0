/*
 * Lays out a simulated Windows machine on disk from a fixture, and works out the variables its
 * programs start with. create_root loads the fixture first, then fills the root in dependent
 * steps: drive folders, Windows folders, their security, placeholder files, services and registry.
 * The placeholder helpers take Windows paths and work through one SimFiles over the new root. Most
 * steps return at their first error and undo nothing, so a root that failed halfway stays on disk.
 */
#include "platform/sim/provision.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/winpath.hpp"
#include "platform/sim/sim_file_security.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_services.hpp"

namespace pivane::platform::sim {
namespace fs = std::filesystem;

namespace {

// Gets called again for folders that already exist, since the environment may name one that is
// also in the fixed list.
Result<> make_folder(SimFiles& files, std::string_view path) {
  return context(files.create_directories(path), fmt::format("creating {}", path));
}

// Makes the parent folder first, then writes the file only if nothing is at the path, so the first
// content given for a path stays.
Result<> make_placeholder(SimFiles& files, std::string_view path, std::string_view content) {
  if (auto parent = winpath::parent(path)) {
    if (auto r = make_folder(files, *parent); !r) return r;
  }
  if (auto info = files.stat(path); info) return {};  // a fixture may name a file twice
  return context(files.write(path, content), fmt::format("creating {}", path));
}

// Works one character at a time, so the ampersand of an inserted entity is not escaped again. The
// apostrophe passes unchanged, which is enough for text placed between double quotes, as
// manifest_for does.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Declares runFullTrust exactly when the app does, as a restricted capability.
std::string manifest_for(const PackagedApp& app) {
  // The name is the one part that comes from the fixture, so it alone needs escaping.
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\"\n"
      "         "
      "xmlns:rescap=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10/"
      "restrictedcapabilities\">\n"
      "  <Identity Name=\"{}\" />\n"
      "  <Capabilities>\n",
      xml_escaped(app.name));
  if (app.full_trust) out += "    <rescap:Capability Name=\"runFullTrust\" />\n";
  out += "  </Capabilities>\n</Package>\n";
  return out;
}

}  // namespace

// The steps share one loaded machine, and the order matters: the root must be open before its
// paths can be asked for, and folders must exist before they are secured or filled.
Result<SimRoot> create_root(const fs::path& folder, const fs::path& fixture) {
  std::error_code ec;
  // is_empty gives false on an error, so a folder that cannot be read is refused like a full one.
  if (fs::exists(folder, ec) && !fs::is_empty(folder, ec))
    return fail(fmt::format("{} already exists and is not empty", folder.string()));
  // Loaded before anything is created, so a bad fixture leaves no new folder behind.
  auto machine = load_machine(fixture);
  if (!machine) return fail(std::move(machine.error()));
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("creating {}: {}", folder.string(), ec.message()));
  auto root = SimRoot::open(folder);
  if (!root) return root;
  // Without an overwrite option, copy_file reports an existing target as an error instead of
  // replacing it.
  fs::copy_file(fixture, root->machine_file(), ec);
  if (ec) return fail(fmt::format("copying {}: {}", fixture.string(), ec.message()));
  fs::create_directories(root->pipes_folder(), ec);
  // Drive C is made whether or not the fixture lists it as a volume, since the fixed folders below
  // lie on it.
  fs::create_directories(root->drive_folder('c'), ec);
  for (const auto& [letter, device] : machine->volumes)
    fs::create_directories(root->drive_folder(letter), ec);

  SimFiles files(*root);
  // Folders the environment names, and the usual ones of a Windows PC.
  std::vector<std::string> folders = {"C:\\Windows\\System32", "C:\\Program Files",
                                      "C:\\ProgramData", "C:\\Users", std::string(kInstallFolder)};
  for (const char* name : {"SystemRoot", "ProgramData", "ProgramFiles", "ProgramFiles(x86)",
                           "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP"}) {
    auto it = machine->environment.find(name);
    // A variable that is missing or holds no absolute path adds no folder, and that is not an
    // error.
    if (it != machine->environment.end() && winpath::is_absolute(it->second))
      folders.push_back(it->second);
  }
  for (const auto& f : folders)
    if (auto r = make_folder(files, f); !r) return fail(std::move(r.error()));
  // Both folders are in the list just created, so they exist by now. The install folder lies
  // inside the other but gets the descriptor itself, because that descriptor is marked protected.
  for (std::string_view f : {std::string_view("C:\\Program Files"), kInstallFolder})
    if (auto r = secure_program_folder(*root, f); !r) return fail(std::move(r.error()));
  for (const auto& path : program_files_of(*machine)) {
    if (auto r = make_placeholder(files, path, fmt::format("simulated program {}\n", path)); !r)
      return fail(std::move(r.error()));
  }
  // Two apps with the same installed path end up with the first one's manifest, as
  // make_placeholder leaves an existing file alone.
  for (const auto& app : machine->packaged_apps) {
    if (auto r = make_placeholder(files, winpath::join(app.installed_path, "AppxManifest.xml"),
                                  manifest_for(app));
        !r)
      return fail(std::move(r.error()));
  }

  if (auto r = write_service_database(*root, machine->services); !r)
    return fail(std::move(r.error()));

  SimRegistry registry(root->registry_file());
  for (const auto& [key, values] : machine->registry) {
    // Created on its own, so a key listed without values is still asked for.
    if (auto r = registry.create_key(key); !r) return fail(std::move(r.error()));
    for (const auto& [name, value] : values)
      if (auto r = registry.set_value(key, name, value); !r) return fail(std::move(r.error()));
  }
  // Comes after the registry section, so where both set the same value the adapter's is written
  // last.
  for (const auto& adapter : machine->adapters) {
    if (!adapter.pnp_instance_id) continue;
    if (auto r = registry.set_value(adapter_connection_key(adapter.adapter_name), "PnPInstanceId",
                                    RegValue::sz(*adapter.pnp_instance_id));
        !r)
      return fail(std::move(r.error()));
  }
  return root;
}

// The SDDL text has no owner part, so the owner is set separately from the access list.
Result<> secure_program_folder(const SimRoot& root, std::string_view path) {
  auto descriptor = security::parse_sddl(kProgramFolderSddl);
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto folder = SimFileSecurity(root).open_folder(path);
  if (!folder) return fail(std::move(folder.error()));
  if (auto r = (*folder)->set_owner(security::kAdministrators); !r)
    return context(std::move(r), fmt::format("securing {}", path));
  // The dereference relies on kProgramFolderSddl having a D: part; keep one when changing it.
  return context((*folder)->set_dacl(*descriptor->dacl), fmt::format("securing {}", path));
}

// Builds the map in three layers, each overwriting the one before: host, machine, root variable.
// If the machine defines PATH, its value replaces the host's. Keys compare by exact case, so Path
// and PATH would be two entries.
std::map<std::string, std::string> program_environment(const SimRoot& root,
                                                       const Machine& machine) {
  std::map<std::string, std::string> env;
  // What the host needs to run a program at all (and our log, sanitizer and browser settings)
  // passes through; everything Windows-shaped comes from the machine.
  for (const char* name :
       {"PATH", "HOME", "TZ", "LANG", "LC_ALL", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
        "PIVANE_LOG", "PIVANE_LOG_STYLE", "PIVANE_CONSOLE", "ASAN_OPTIONS", "UBSAN_OPTIONS",
        "LSAN_OPTIONS", "TSAN_OPTIONS", "PIVANE_SIM_BROWSER", "PIVANE_SIM_WEBVIEW_DEBUG_PORT"}) {
    // A variable the host has not set is left out, while one set to an empty text is passed on
    // empty.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  for (const auto& [name, value] : machine.environment) env[name] = value;
  // Set last, so a machine description that names this variable cannot point its programs at
  // another root.
  env[std::string(kRootVariable)] = root.path().string();
  return env;
}

}  // namespace pivane::platform::sim
