/*
 * Renders the state of a simulated machine as plain text, one table per section. show() loads the
 * machine description once, then looks up each requested name in a map of functions that build the
 * sections. Some sections read the loaded Machine, others go back to the SimRoot and read their
 * own data from it, and a few append lines about set faults below their table. A section that
 * can't read its data still returns text, so show() itself fails just for an unloadable machine
 * description or an unknown section name.
 */
#include "tools/pivane_sim/show.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_event_log.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_shell.hpp"

namespace pivane::tools {

std::string elevation_text(const platform::sim::Elevation& elevation) {
  std::string out(platform::sim::elevation_answer_name(elevation.answer));
  if (elevation.answer == platform::sim::ElevationAnswer::Refuse)
    out += fmt::format(" (error {})", elevation.error);
  return out;
}

namespace {

using namespace platform::sim;

// The status number is the index into the array, so the order of the names is fixed: 1 gives "up",
// 7 gives "lower layer down". Zero shows as "?", and 8 or more as the bare number. The bound must
// stay equal to the array's length.
std::string oper_status_name(std::uint32_t s) {
  static const char* names[] = {"?",       "up",      "down",        "testing",
                                "unknown", "dormant", "not present", "lower layer down"};
  return s < 8 ? names[s] : fmt::format("{}", s);
}

// The named types are too sparse for an indexed array. A named type keeps its number beside it, as
// in "802.11 (71)", while an unlisted 23 comes out as "23".
std::string if_type_name(std::uint32_t t) {
  switch (t) {
    case 6:
      return "ethernet (6)";
    case 71:
      return "802.11 (71)";
    case 24:
      return "loopback (24)";
    case 53:
      return "virtual (53)";
    case 131:
      return "tunnel (131)";
    default:
      return fmt::format("{}", t);
  }
}

// Works like oper_status_name, with the numbers of a Windows service status as the index: 4 gives
// "running", and 9, past the end of the array, gives "9".
std::string service_state_name(std::uint32_t s) {
  static const char* names[] = {"?",       "stopped",          "start pending", "stop pending",
                                "running", "continue pending", "pause pending", "paused"};
  return s < 8 ? names[s] : fmt::format("{}", s);
}

std::string section_adapters(const Machine& m) {
  Table t({"LUID", "IF", "NAME", "TYPE", "STATUS", "GUID", "ADDRESSES", "PNP"});
  for (const auto& a : m.adapters) {
    std::vector<std::string> addrs;
    // The addresses share one cell, separated by spaces. An adapter without any leaves that cell
    // empty rather than showing "-".
    for (const auto& u : a.unicast) addrs.push_back(u.address);
    t.add({fmt::format("{}", a.luid), fmt::format("{}", a.if_index), utf16_to_utf8(a.friendly_name),
           if_type_name(a.if_type), oper_status_name(a.oper_status), a.adapter_name,
           fmt::format("{}", fmt::join(addrs, " ")), a.pnp_instance_id.value_or("-")});
  }
  return t.render();
}

std::string section_routes(const Machine& m) {
  // Routes refer to their adapter by LUID alone, so the friendly names are indexed first. If two
  // adapters share a LUID, the later one's name is kept.
  std::map<std::uint64_t, std::string> names;
  for (const auto& a : m.adapters) names[a.luid] = utf16_to_utf8(a.friendly_name);
  Table t({"DESTINATION", "INTERFACE", "NEXT HOP", "METRIC"});
  for (const auto& r : m.routes) {
    // A route whose LUID belongs to no listed adapter still gets its row, with the number in place
    // of the name.
    auto it = names.find(r.luid);
    t.add({r.destination, it != names.end() ? it->second : fmt::format("{}", r.luid), r.next_hop,
           fmt::format("{}", r.metric)});
  }
  return t.render();
}

// The processes as the processes port shows them: the machine's, then the real ones of ours
// running against the root; a query that fails shows its code.
std::string section_processes(const SimRoot& root, const Machine& m) {
  SimProcesses processes(root);
  Table t({"PID", "PARENT", "SESSION", "CREATED", "IMAGE", "SERVICES", "PACKAGE"});
  // A failed snapshot leaves no rows to show, so its message takes the place of the whole table.
  // To show() that is ordinary section text, and the sections after it are still rendered.
  auto rows = processes.snapshot();
  if (!rows) return fmt::format("the process snapshot fails with error {}\n", rows.error());
  // Puts an error code into a single cell, so that one failing query doesn't cost the row its
  // other columns.
  const auto failed = [](std::uint32_t code) { return fmt::format("(error {})", code); };
  for (const auto& row : *rows) {
    auto session = processes.session_of(row.pid);
    // These are the answers for a process that can't be opened: the image stays the bare file name
    // from the snapshot and the package stays "-". An open handle replaces them where its queries
    // succeed.
    std::string created = "-", image = text::from_utf16_lossy(row.exe_file), package = "-";
    // The handle is declared in the condition so that the else branch can still read its error,
    // which then stands in the CREATED column.
    if (auto handle = processes.open_process(row.pid, platform::kProcessQueryLimitedInformation)) {
      auto times = (*handle)->times();
      created = times ? format_rfc3339_ms(to_utc_civil(times->creation)) : failed(times.error());
      auto path = (*handle)->query_full_image_name(0, 0x8000);
      if (path) image = text::from_utf16_lossy(*path);
      auto family = (*handle)->get_package_family_name(256);
      // There are three outcomes: code 0 brings a family name, the "no package" code is the normal
      // answer for an unpackaged process and leaves "-", and any other code is shown as a failure.
      if (family.code == 0)
        package = text::from_utf16_lossy(family.name);
      else if (family.code != platform::kAppModelErrorNoPackage)
        package = failed(family.code);
    } else {
      created = failed(handle.error());
    }
    // Hosted services are taken from the machine description, not from the processes port, so a
    // process that the description doesn't list keeps "-".
    std::string services = "-";
    for (const auto& p : m.processes)
      if (p.pid == row.pid && !p.hosted_services.empty())
        services = fmt::format("{}", fmt::join(p.hosted_services, ","));
    t.add({fmt::format("{}", row.pid), fmt::format("{}", row.parent_pid),
           session ? fmt::format("{}", *session) : failed(session.error()), created, image,
           services, package});
  }
  return t.render();
}

// The top-level windows in enumeration order, with the child windows each one holds.
std::string section_windows(const Machine& m) {
  Table t({"HWND", "PID", "CLASS", "TITLE", "VISIBLE", "OWNER", "EX STYLE", "CLOAKED", "CHILDREN"});
  for (const auto& p : m.processes)
    for (const auto& w : p.windows) {
      std::vector<std::string> children;
      // Each child is shown with its own pid, since it is stored separately from that of the
      // process holding the top-level window.
      for (const auto& c : w.children)
        children.push_back(fmt::format("{} (pid {})", c.hwnd, c.pid));
      // The title is put in quotes so that an empty one or one with outer spaces can be seen. A
      // missing cloaked value stands for a query that fails, which is different from a value of 0.
      t.add({fmt::format("{}", w.hwnd), fmt::format("{}", p.pid),
             w.class_name.empty() ? "-" : w.class_name,
             fmt::format("\"{}\"", utf16_to_utf8(w.title)), w.visible ? "yes" : "no",
             w.owner ? fmt::format("{}", *w.owner) : "-", fmt::format("{:#x}", w.ex_style),
             w.cloaked ? fmt::format("{}", *w.cloaked) : "query fails",
             children.empty() ? "-" : fmt::format("{}", fmt::join(children, " "))});
    }
  std::string out = t.render();
  // The table above lists the windows regardless of this fault. The added line tells after how
  // many of them an enumeration breaks off, and with which error.
  if (m.window_faults.enumeration_error)
    out += fmt::format("the enumeration stops with error {} after {} windows\n",
                       *m.window_faults.enumeration_error, m.window_faults.enumeration_stops_after);
  return out;
}

std::string section_services(const Machine& m) {
  Table t({"NAME", "DISPLAY NAME", "TYPE", "STATE", "PID", "SID TYPE", "COMMAND LINE"});
  for (const auto& s : m.services) {
    // Pid 0 means that no process runs the service and shows as "-". The type is a set of flags in
    // Windows, hence the hexadecimal form: 32 shows as 0x20.
    t.add({s.name, utf16_to_utf8(s.display_name), fmt::format("{:#x}", s.type),
           service_state_name(s.state), s.pid ? fmt::format("{}", s.pid) : "-",
           fmt::format("{}", s.service_sid_type), s.binary_path_name});
  }
  return t.render();
}

std::string section_packages(const Machine& m) {
  Table t({"FAMILY", "DISPLAY NAME", "PUBLISHER", "KIND", "FULL TRUST", "APPS", "ICON", "FOLDER"});
  for (const auto& p : m.packaged_apps) {
    // The framework flag is tested first, so a package with both flags set counts as a framework.
    // One with neither is an app.
    const char* kind = p.is_framework ? "framework" : p.is_resource_package ? "resource" : "app";
    t.add({p.family_name, p.display_name ? utf16_to_utf8(*p.display_name) : "(unreadable)",
           p.publisher_display_name, kind, p.full_trust ? "yes" : "no",
           fmt::format("{}", p.app_list_entries.size()), p.icon.value_or("(default)"),
           p.installed_path});
  }
  return t.render();
}

// What the version resources and signatures of program files answer.
std::string section_files(const Machine& m) {
  Table t({"PATH", "TRANSLATIONS", "DESCRIPTION", "VERSION", "SIGNER", "CATALOGS"});
  for (const auto& f : m.files) {
    std::string description = "-";
    // The description comes from the string table that matches the file's first translation. A
    // FileDescription found only under a second translation is not shown, and the emptiness test
    // has to come before front(), which needs at least one element.
    for (const auto& table : f.strings) {
      auto it = table.values.find("FileDescription");
      if (!f.translations.empty() && table.translation == f.translations.front() &&
          it != table.values.end())
        description = fmt::format("\"{}\"", utf16_to_utf8(it->second));
    }
    std::string signer = f.signer ? utf16_to_utf8(*f.signer) : "-";
    // A signer with a nonzero trust result is still named, with the code after it. The width of 10
    // includes the "0x", so a result of 5 shows as 0x00000005.
    if (f.signer && f.trust_result != 0)
      signer += fmt::format(" (untrusted {:#010x})", f.trust_result);
    std::vector<std::string> catalogs;
    // A file can be signed through several catalogs. Each becomes "algorithm: signer", with
    // "default" where no algorithm is given, and the entries are later joined with "; ".
    for (const auto& c : f.catalogs) {
      std::string entry =
          fmt::format("{}: {}", c.algorithm.value_or("default"), utf16_to_utf8(c.signer));
      if (c.trust_result != 0) entry += fmt::format(" (untrusted {:#010x})", c.trust_result);
      catalogs.push_back(std::move(entry));
    }
    // A file without a version resource is told apart from one whose resource lists no
    // translations, which shows "-".
    t.add({f.path,
           !f.version_resource      ? "(no version resource)"
           : f.translations.empty() ? "-"
                                    : fmt::format("{}", fmt::join(f.translations, ",")),
           description, f.file_version.value_or("-"), signer,
           catalogs.empty() ? "-" : fmt::format("{}", fmt::join(catalogs, "; "))});
  }
  std::string out = t.render();
  // Faults set for the packaged apps and for the package manager follow the file table, one line
  // each. Without any, the table stands alone.
  for (const auto& p : m.packaged_apps)
    for (const auto& [fact, code] : p.faults)
      out += fmt::format("{}: reading {} fails with {:#010x}\n", p.family_name, fact, code);
  const auto& faults = m.package_manager_faults;
  if (faults.create_error)
    out += fmt::format("Creating the package manager fails with {:#010x}\n", *faults.create_error);
  if (faults.find_error)
    out += fmt::format("Every package query fails with {:#010x}\n", *faults.find_error);
  return out;
}

std::string section_connections(const Machine& m) {
  Table t({"PROTO", "LOCAL", "REMOTE", "STATE", "PID"});
  for (const auto& c : m.tcp_connections)
    t.add({"TCP", fmt::format("{}:{}", c.local_address, c.local_port),
           fmt::format("{}:{}", c.remote_address, c.remote_port), fmt::format("{}", c.state),
           fmt::format("{}", c.owning_pid)});
  // A UDP endpoint has no remote side and no state. Its address, port and process may each be
  // missing, and then show as "?", 0 and "-".
  for (const auto& u : m.udp_endpoints)
    t.add({"UDP", fmt::format("{}:{}", u.local_address.value_or("?"), u.local_port.value_or(0)),
           "-", "-", u.owning_process ? fmt::format("{}", *u.owning_process) : "-"});
  return t.render();
}

// The connections the sim's resets took out, as machine.json records them.
std::string section_resets(const SimRoot& root) {
  Table t({"PROTO", "LOCAL", "REMOTE", "PID", "VIA"});
  std::ifstream in(root.machine_file());
  // With exceptions turned off, a file that can't be read or parsed gives a discarded value, which
  // is not an object. The table then has its header and no rows.
  const auto doc = json::Json::parse(in, nullptr, false);
  const auto* resets = doc.is_object() ? json::find(doc, "tcp_resets") : nullptr;
  if (resets && resets->is_array()) {
    for (const auto& r : *resets) {
      // value() throws on anything that isn't an object, so other array elements are passed over
      // first.
      if (!r.is_object()) continue;
      const bool v6 = r.value("family", "") == "ipv6";
      // IPv6 addresses contain colons themselves, so brackets keep the port apart, as in
      // "[::1]:443". Missing fields fall back to "?" and 0.
      auto endpoint = [&](const char* address, const char* port) {
        const std::string a = r.value(address, "?");
        const unsigned p = r.value(port, 0u);
        return v6 ? fmt::format("[{}]:{}", a, p) : fmt::format("{}:{}", a, p);
      };
      t.add({"TCP", endpoint("local_address", "local_port"),
             endpoint("remote_address", "remote_port"),
             fmt::format("{}", r.value("owning_pid", 0u)), r.value("via", "?")});
    }
  }
  return t.render();
}

std::string section_environment(const Machine& m) {
  Table t({"VARIABLE", "VALUE"});
  for (const auto& [k, v] : m.environment) t.add({k, v});
  std::string out = t.render();
  out += fmt::format("Windows {}.{}.{}, elevation prompt: {}\n", m.windows_version.major,
                     m.windows_version.minor, m.windows_version.build, elevation_text(m.elevation));
  if (m.windows_version.error)
    out += fmt::format("RtlGetVersion fails with {:#010x}\n", *m.windows_version.error);
  return out;
}

// Walks the tree depth first and adds to the one table passed down, so a key's own values come
// before those of its subkeys. A key without values adds no row, yet its subkeys are still
// visited. Lists or values that can't be read are skipped silently.
void registry_rows(const SimRegistry& reg, const std::string& key, Table& t) {
  if (auto names = reg.value_names(key)) {
    for (const auto& name : *names) {
      if (auto v = reg.get_value(key, name))
        t.add({key, name.empty() ? "(default)" : name, std::string(reg_type_name(v->type)),
               reg_value_display(*v)});
    }
  }
  if (auto subs = reg.subkeys(key))
    for (const auto& sub : *subs) registry_rows(reg, key + "\\" + sub, t);
}

std::string section_registry(const SimRoot& root) {
  SimRegistry reg(root.registry_file());
  Table t({"KEY", "VALUE", "TYPE", "DATA"});
  for (const char* hive :
       {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS"})
    registry_rows(reg, hive, t);
  return t.render();
}

std::string section_installed(const SimRoot& root) {
  SimFiles files(root);
  Table t({"PROGRAM", "SIZE"});
  auto list = files.list("C:\\Program Files\\Pivane");
  // If the folder can't be listed, the table has no rows. An entry whose stat fails keeps its row,
  // with "?" for the size.
  if (list)
    for (const auto& e : *list) {
      auto info = files.stat(winpath::join("C:\\Program Files\\Pivane", e.name));
      t.add({winpath::join("C:\\Program Files\\Pivane", e.name),
             info ? fmt::format("{}", info->size) : "?"});
    }
  return t.render();
}

// What the programs reported to the system's event log, oldest first.
std::string section_eventlog(const SimRoot& root) {
  Table t({"TIME", "SOURCE", "TYPE", "PID", "TEXT"});
  for (const auto& e : read_events(root))
    t.add({format_rfc3339_ms(to_utc_civil(e.time)), e.source, e.type, fmt::format("{}", e.pid),
           e.text});
  return t.render();
}

// The elevated starts asked of the shell, then the addresses it was asked to open, each
// oldest first.
std::string section_launches(const SimRoot& root) {
  Table t({"VERB", "FILE", "PARAMETERS", "ANSWER"});
  // Both kinds share one table but are added one after the other, so a row's place doesn't tell
  // whether an elevated start came before an open request.
  for (const auto& launch : platform::sim::runas_launches(root))
    t.add({"runas", launch.file, launch.parameters, launch.answer});
  for (const auto& request : platform::sim::open_requests(root))
    t.add({"open", request.target, "", request.opened ? "opened" : "failed"});
  return t.render();
}

}  // namespace

// Works in two passes, first measuring each column and then padding. The header is the first row
// and is measured like the rest. Widths count characters rather than bytes, because cells hold
// UTF-8.
std::string Table::render() const {
  const auto display_width = [](const std::string& s) { return text::scalar_count(s); };
  std::vector<std::size_t> widths;
  for (const auto& row : rows_)
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length, and the list of widths grows when a longer one turns up.
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The subtraction can't go below zero, since the first pass took the maximum over these same
      // rows. In a column 5 wide, "UDP" gets 5 - 3 + 2 = 4 spaces. The last cell gets none, so
      // lines have no padding at the end.
      if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Each name here also needs an entry in the map in show(). Without one, a call that asks for no
// particular section would fail.
const std::vector<std::string>& show_sections() {
  static const std::vector<std::string> names = {
      "adapters",    "routes", "processes",   "windows",  "services",  "packages", "files",
      "connections", "resets", "environment", "registry", "installed", "eventlog", "launches"};
  return names;
}

// An empty list means all sections. Otherwise they appear in the order asked for, and a repeated
// name is rendered again. The machine description must load even for sections that don't use it.
Result<std::string> show(const SimRoot& root, const std::vector<std::string>& sections) {
  auto machine = load_machine(root.machine_file());
  if (!machine) return fail(std::move(machine.error()));
  // The lambdas hold references to the local machine and to root, so they must not outlive this
  // call. A section is built only when its entry is called.
  const std::map<std::string, std::function<std::string()>> render = {
      {"adapters", [&] { return section_adapters(*machine); }},
      {"routes", [&] { return section_routes(*machine); }},
      {"processes", [&] { return section_processes(root, *machine); }},
      {"windows", [&] { return section_windows(*machine); }},
      {"services", [&] { return section_services(*machine); }},
      {"packages", [&] { return section_packages(*machine); }},
      {"files", [&] { return section_files(*machine); }},
      {"connections", [&] { return section_connections(*machine); }},
      {"resets", [&] { return section_resets(root); }},
      {"environment", [&] { return section_environment(*machine); }},
      {"registry", [&] { return section_registry(root); }},
      {"installed", [&] { return section_installed(root); }},
      {"eventlog", [&] { return section_eventlog(root); }},
      {"launches", [&] { return section_launches(root); }},
  };
  std::string out = fmt::format("Simulated machine at {}\n", root.path().string());
  for (const auto& name : sections.empty() ? show_sections() : sections) {
    auto it = render.find(name);
    // An unknown name discards the text built so far, so the caller gets the full output or an
    // error.
    if (it == render.end()) return fail(fmt::format("unknown section \"{}\"", name));
    out += fmt::format("\n== {} ==\n{}", name, it->second());
  }
  return out;
}

}  // namespace pivane::tools
