// pivane-sim: creates and drives a simulated Windows machine (a sim root folder).
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/winpath.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "tools/pipe_reader/mark.hpp"
#include "tools/pivane_sim/show.hpp"
#include "tools/pivane_sim/source_dir.hpp"
#include "tools/pivane_sim/traffic.hpp"
#include "tools/pivane_sim/ui.hpp"
#include "tools/pivane_sim/wfp_show.hpp"

namespace fs = std::filesystem;
using namespace pivane;
using namespace pivane::platform::sim;

namespace {

int report(const Error& error) {
  std::cerr << "pivane-sim: " << error.chain() << "\n";
  return 1;
}

Result<SimRoot> open_root(const std::string& option) {
  std::string folder = option;
  if (folder.empty()) {
    if (auto env = ProcessEnvironment().get(kRootVariable)) folder = *env;
  }
  if (folder.empty())
    return fail(fmt::format("no simulated machine: give --root or set {}", kRootVariable));
  return SimRoot::open(folder);
}

// The build folder this pivane-sim came from: <build>/tools/pivane-sim.
fs::path own_build_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path().parent_path();
}

fs::path default_fixture() { return tools::source_dir() / "platform/sim/fixtures/home-pc.json"; }

Result<> install(const SimRoot& root, const fs::path& build) {
  SimFiles files(root);
  if (auto r = files.create_directories(kInstallFolder); !r) return r;
  if (auto r = secure_program_folder(root, kInstallFolder); !r) return r;
  struct Program {
    fs::path built;
    std::string_view image;
  };
  const Program programs[] = {{build / "app" / "pivane", kAppImage},
                              {build / "service" / "pivane-service", kServiceImage}};
  int copied = 0;
  for (const auto& p : programs) {
    std::error_code ec;
    if (!fs::is_regular_file(p.built, ec)) {
      std::cout << fmt::format("not built: {} (skipped)\n", p.built.string());
      continue;
    }
    auto target = root.map(p.image);
    if (!target) return fail(std::move(target.error()));
    fs::copy_file(p.built, *target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return fail(fmt::format("copying {} to {}: {}", p.built.string(), p.image, ec.message()));
    fs::permissions(*target,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    std::cout << fmt::format("installed {}\n", p.image);
    ++copied;
  }
  if (copied == 0) return fail(fmt::format("no program is built in {}", build.string()));
  // The callout driver is the sim's own library; its file only has to be where Windows
  // loads it from.
  const std::string driver = winpath::join(kInstallFolder, "pivane.sys");
  if (auto r = files.write(driver, "simulated callout driver\n"); !r) return r;
  std::cout << fmt::format("installed {}\n", driver);
  return {};
}

Result<platform::RegValue> parse_reg_value(const std::string& type_name,
                                           const std::vector<std::string>& data) {
  auto type = reg_type_from_name(type_name);
  if (!type)
    return fail(
        fmt::format("unknown value type \"{}\" (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                    "REG_QWORD, REG_BINARY, REG_NONE)",
                    type_name));
  json::Json doc = {{"type", type_name}};
  if (*type == platform::RegType::MultiSz) {
    doc["data"] = data;
  } else if (*type == platform::RegType::Dword || *type == platform::RegType::Qword) {
    if (data.size() != 1) return fail("give one number");
    std::size_t used = 0;
    unsigned long long n = 0;
    try {
      n = std::stoull(data[0], &used, 0);
    } catch (...) {
      used = 0;
    }
    if (used != data[0].size() || data[0].starts_with('-'))
      return fail(fmt::format("\"{}\" is not a number", data[0]));
    doc["data"] = static_cast<std::uint64_t>(n);
  } else {
    if (data.size() > 1) return fail("give one data text");
    doc["data"] = data.empty() ? "" : data[0];
  }
  return reg_value_from_json(doc);
}

// `elevated`: the program runs with the signed-in administrator's elevated token; without,
// with the filtered token of a start without elevation.
int run_program(const SimRoot& root, const std::vector<std::string>& command,
                bool elevated = true) {
  auto machine = load_machine(root.machine_file());
  if (!machine) return report(machine.error());
  std::string program = command[0];
  if (winpath::is_absolute(program) && !program.starts_with('/')) {
    auto mapped = root.map(program);
    if (!mapped) return report(mapped.error());
    program = mapped->string();
  }
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : program_environment(root, *machine)) env_texts.push_back(k + "=" + v);
  if (!elevated) env_texts.push_back("PIVANE_SIM_ELEVATED=0");
  std::vector<char*> argv, envp;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv[0] = program.data();
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  ::execve(program.c_str(), argv.data(), envp.data());
  return report(Error(fmt::format("cannot start {}: {}", program, std::strerror(errno))));
}

// Whether the file holds `text`, read in large blocks: a reader of the sanitizer build is over
// 100 MB, and going through it a character at a time took longer than a pipe client waits.
bool holds_text(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  std::string window;
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    window.append(block.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(text) != std::string::npos) return true;
    // The end of this block may hold the start of the text.
    if (window.size() >= text.size()) window.erase(0, window.size() - text.size() + 1);
  }
  return false;
}

// The service serves only the app's install path, so the reader must run from there: it is
// copied in when nothing is there or an earlier reader is, never over another program.
Result<> place_pipe_reader(const SimRoot& root, const fs::path& build) {
  const fs::path reader = build / "tools" / "pivane-pipe-reader";
  std::error_code ec;
  if (!fs::is_regular_file(reader, ec))
    return fail(fmt::format("the pipe reader is not built: {}", reader.string()));
  auto target = root.map(kAppImage);
  if (!target) return fail(std::move(target.error()));
  if (fs::exists(*target, ec)) {
    if (!holds_text(*target, tools::kPipeReaderMark))
      return fail(
          fmt::format("{} is another program (the desktop app?), not the pipe reader; run that "
                      "program to read the pipes, "
                      "or remove it to let pivane-sim put the reader there",
                      kAppImage));
  }
  fs::create_directories(target->parent_path(), ec);
  // A new file, renamed into place, so a reader that is running keeps its own.
  const fs::path fresh = target->string() + ".new";
  fs::copy_file(reader, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec)
    fs::permissions(fresh,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  if (!ec) fs::rename(fresh, *target, ec);
  if (ec)
    return fail(fmt::format("copying {} to {}: {}", reader.string(), kAppImage, ec.message()));
  return {};
}

const char* state_name(std::uint32_t s) {
  static const char* names[] = {"?",       "stopped",          "start pending", "stop pending",
                                "running", "continue pending", "pause pending", "paused"};
  return s < 8 ? names[s] : "?";
}

int scm(const SimRoot& root, std::string_view what, const std::string& name) {
  auto services = load_service_database(root);
  if (!services) return report(services.error());
  if (what == "list") {
    for (const auto& s : *services)
      std::cout << fmt::format("{:<24} {:<14} pid {:<7} start type {}  {}\n", s.name,
                               state_name(s.state), s.pid, s.start_type, s.binary_path_name);
    return 0;
  }
  if (what == "show") {
    for (const auto& s : *services)
      if (winpath::iequals(s.name, name)) {
        std::cout << service_to_json(s).dump(2) << "\n";
        return 0;
      }
    return report(Error::os(platform::kErrorServiceDoesNotExist));
  }
  SimServiceControl control(root);
  auto manager = control.open_manager(platform::kScManagerConnect);
  if (!manager) return report(manager.error());
  std::vector<std::string> targets;
  if (what == "shutdown") {
    for (const auto& s : *services)
      if (s.state == platform::kServiceRunning && (s.controls_accepted & platform::kAcceptShutdown))
        targets.push_back(s.name);
  } else {
    targets.push_back(name);
  }
  int rc = 0;
  for (const auto& t : targets) {
    auto service = (*manager)->open_service(
        t, what == "start" ? platform::kServiceStart : platform::kServiceStop);
    if (!service) return report(service.error());
    Result<> r = what == "start" ? (*service)->start() : [&]() -> Result<> {
      auto s =
          (*service)->control(what == "stop" ? platform::kControlStop : platform::kControlShutdown);
      if (!s) return fail(std::move(s.error()));
      return {};
    }();
    if (!r)
      rc = report(r.error());
    else
      std::cout << fmt::format("{}: {} sent\n", t, what);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pivane-sim: create and drive a simulated Windows machine"};
  app.require_subcommand(1);
  std::string root_option;
  app.add_option("--root", root_option, "the sim root (default: $PIVANE_SIM_ROOT)");

  std::string create_folder, fixture = default_fixture().string();
  auto* create = app.add_subcommand("create", "create a sim root from a machine fixture");
  create->add_option("folder", create_folder, "the new root (missing or empty)")->required();
  create->add_option("--fixture", fixture, "the machine description")->check(CLI::ExistingFile);

  std::string build_folder = own_build_folder().string();
  auto* install_cmd =
      app.add_subcommand("install", "copy the built programs into C:\\Program Files\\Pivane");
  install_cmd->add_option("--from", build_folder, "the build folder");

  std::vector<std::string> sections;
  auto* show_cmd = app.add_subcommand("show", "show what is on the machine");
  show_cmd->add_option(
      "sections", sections,
      "adapters, routes, processes, windows, services, packages, files, connections, resets, "
      "environment, registry, installed, eventlog");

  auto* path_cmd = app.add_subcommand("path", "map a Windows path to its file");
  std::string windows_path;
  path_cmd->add_option("windows_path", windows_path)->required();

  auto* registry_cmd = app.add_subcommand("registry", "read and write the registry");
  registry_cmd->require_subcommand(1);
  std::string key, value_name, type_name;
  std::vector<std::string> data;
  bool has_name = false;
  auto* reg_get = registry_cmd->add_subcommand("get", "print a value, or every value of a key");
  reg_get->add_option("key", key)->required();
  reg_get->add_option("name", value_name)->each([&](const std::string&) { has_name = true; });
  auto* reg_set = registry_cmd->add_subcommand("set", "set a value");
  reg_set->add_option("key", key)->required();
  reg_set->add_option("name", value_name)->required();
  reg_set->add_option("type", type_name)->required();
  reg_set->add_option("data", data);
  auto* reg_delete =
      registry_cmd->add_subcommand("delete", "delete a value, or a key with all below it");
  reg_delete->add_option("key", key)->required();
  reg_delete->add_option("name", value_name)->each([&](const std::string&) { has_name = true; });

  auto* scm_cmd = app.add_subcommand("scm", "see and drive the services");
  scm_cmd->require_subcommand(1);
  auto* scm_list = scm_cmd->add_subcommand("list", "every service with its state");
  std::string service_name;
  auto* scm_show = scm_cmd->add_subcommand("show", "one service's record");
  scm_show->add_option("name", service_name)->required();
  auto* scm_start = scm_cmd->add_subcommand("start", "start a service");
  scm_start->add_option("name", service_name)->required();
  auto* scm_stop = scm_cmd->add_subcommand("stop", "send a service the stop control");
  scm_stop->add_option("name", service_name)->required();
  scm_cmd->add_subcommand("shutdown",
                          "send every running service the shutdown control, as Windows does");

  auto* wfp_cmd = app.add_subcommand("wfp", "see the filtering platform's installed objects");
  wfp_cmd->require_subcommand(1);
  bool wfp_json = false;
  auto* wfp_show_cmd = wfp_cmd->add_subcommand("show", "the installed filters in evaluation order");
  wfp_show_cmd->add_flag("--json", wfp_json, "every installed object as JSON");

  std::string scenario;
  bool traffic_json = false;
  auto* traffic_cmd = app.add_subcommand(
      "traffic", "play connection attempts through the sim callout driver, one verdict a line");
  traffic_cmd
      ->add_option("--scenario", scenario, "a file {\"traffic\": [...]} (default: machine.json's)")
      ->check(CLI::ExistingFile);
  traffic_cmd->add_flag("--json", traffic_json, "the verdicts with the deciding filters as JSON");

  std::string pipe_kind;
  long pipe_lines = -1;
  auto* pipe_cmd = app.add_subcommand(
      "pipe",
      "read the service's status or activity pipe, printing each line as it comes. The service "
      "serves only "
      "C:\\Program Files\\Pivane\\pivane.exe, so the pipe reader is copied there first (when "
      "nothing or an "
      "earlier reader is there; another program there is refused) and run from there");
  pipe_cmd->add_option("kind", pipe_kind, "status or activity")
      ->required()
      ->check(CLI::IsMember({"status", "activity"}));
  pipe_cmd->add_option("--lines", pipe_lines, "stop after this many lines");
  pipe_cmd->add_option("--from", build_folder, "the build folder that holds the reader");

  std::string elevation_answer;
  std::uint32_t elevation_error = win32::kAccessDenied;
  auto* elevation_cmd = app.add_subcommand(
      "elevation", "show or set how the elevation prompt of a \"runas\" start is answered");
  elevation_cmd
      ->add_option("answer", elevation_answer,
                   "consent, cancel, or refuse (the start fails with CODE)")
      ->check(CLI::IsMember({"consent", "cancel", "refuse"}));
  elevation_cmd->add_option("code", elevation_error,
                            "the error a refusal answers (default 5, access denied)");

  std::string program;
  auto* run_cmd = app.add_subcommand("run", "run a program with the machine's environment");
  bool standard_user = false;
  run_cmd->add_flag("--standard-user", standard_user,
                    "run it without elevation, as a standard start does");
  run_cmd
      ->add_option("program", program, "the program (a Windows path is mapped), then its arguments")
      ->required();
  // Everything after the program is its own, options included.
  run_cmd->prefix_command();

  tools::UiCommand ui_command;
  std::uint32_t ui_pid = 0;
  auto* ui_cmd = app.add_subcommand(
      "ui", "see the windows of the app running on the machine and act as its user would");
  ui_cmd->require_subcommand(1);
  ui_cmd->add_option("--pid", ui_pid, "the program to talk to (default: the app)");
  auto* ui_windows =
      ui_cmd->add_subcommand("windows", "class, title, visibility and rectangle of each window");
  ui_windows->add_flag("--json", ui_command.json, "print the program's window state as JSON");
  ui_cmd->add_subcommand("close", "post WM_CLOSE to the main window, as its close button does");
  ui_cmd->add_subcommand("tray-click", "click the notification-area icon");
  ui_cmd->add_subcommand("tray-double-click", "double-click the notification-area icon");
  ui_cmd->add_subcommand("tray-menu", "right-click the icon and pick ITEM of the menu it shows")
      ->add_option("item", ui_command.value, "the item's text or id")
      ->required();
  auto* ui_answer = ui_cmd->add_subcommand(
      "answer", "queue the answer of the next dialog or message box the programs show");
  ui_answer->require_subcommand(1);
  ui_answer->add_subcommand("dialog", "a file or folder dialog: a Windows path, or cancel")
      ->add_option("path", ui_command.value, "PATH or cancel")
      ->required();
  ui_answer->add_subcommand("messagebox", "a message box: the button pressed")
      ->add_option("button", ui_command.value, "ok, cancel, abort, retry, ignore, yes or no")
      ->required();
  ui_cmd->add_subcommand("screenshot", "save a PNG picture of what the main window shows")
      ->add_option("file", ui_command.value, "the PNG file to write")
      ->required();
  ui_cmd
      ->add_subcommand("move", "drag the main window's frame to a place and size, as a person does")
      ->add_option("rect", ui_command.rect, "LEFT TOP WIDTH HEIGHT in physical pixels")
      ->expected(4)
      ->required();
  ui_cmd->add_subcommand("dpi", "change the scale of the display that shows the main window")
      ->add_option("dpi", ui_command.dpi, "the display's new effective DPI (96 is 100 %)")
      ->required()
      ->check(CLI::Range(1u, 2000u));

  CLI11_PARSE(app, argc, argv);

  if (*create) {
    auto root = create_root(create_folder, fixture);
    if (!root) return report(root.error());
    std::cout << fmt::format("created a simulated machine at {} from {}\n", root->path().string(),
                             fixture);
    return 0;
  }

  auto root = open_root(root_option);
  if (!root) return report(root.error());

  if (*ui_cmd) {
    ui_command.action = ui_cmd->get_subcommands().front()->get_name();
    if (ui_command.action == "answer")
      ui_command.kind = ui_answer->get_subcommands().front()->get_name();
    if (ui_cmd->count("--pid")) ui_command.pid = ui_pid;
    return tools::ui(*root, ui_command);
  }
  if (*install_cmd) {
    auto r = install(*root, build_folder);
    return r ? 0 : report(r.error());
  }
  if (*show_cmd) {
    auto text = tools::show(*root, sections);
    if (!text) return report(text.error());
    std::cout << *text;
    return 0;
  }
  if (*wfp_show_cmd) {
    auto text = tools::wfp_show(*root, wfp_json);
    if (!text) return report(text.error());
    std::cout << *text;
    return 0;
  }
  if (*traffic_cmd) {
    auto text = tools::traffic(
        *root, scenario.empty() ? std::nullopt : std::optional<fs::path>(scenario), traffic_json);
    if (!text) return report(text.error());
    std::cout << *text;
    return 0;
  }
  if (*path_cmd) {
    auto file = root->map(windows_path);
    if (!file) return report(file.error());
    std::cout << file->string() << "\n";
    return 0;
  }
  if (*scm_cmd)
    return scm(*root,
               *scm_list    ? "list"
               : *scm_show  ? "show"
               : *scm_start ? "start"
               : *scm_stop  ? "stop"
                            : "shutdown",
               service_name);
  if (*pipe_cmd) {
    if (auto placed = place_pipe_reader(*root, build_folder); !placed)
      return report(placed.error());
    std::vector<std::string> reader{std::string(kAppImage),
                                    pipe_kind == "status" ? "\\\\.\\pipe\\pivane-service"
                                                          : "\\\\.\\pipe\\pivane-service-activity",
                                    "--verify-server"};
    if (pipe_lines >= 0) reader.insert(reader.end(), {"--lines", std::to_string(pipe_lines)});
    return run_program(*root, reader);
  }
  if (*elevation_cmd) {
    if (!elevation_answer.empty()) {
      const Elevation elevation{*parse_elevation_answer(elevation_answer), elevation_error};
      if (auto r = set_elevation(*root, elevation); !r) return report(r.error());
    }
    auto machine = load_machine(root->machine_file());
    if (!machine) return report(machine.error());
    std::cout << fmt::format("elevation prompt: {}\n", tools::elevation_text(machine->elevation));
    return 0;
  }
  if (*run_cmd) {
    std::vector<std::string> command{program};
    auto rest = run_cmd->remaining();
    command.insert(command.end(), rest.begin(), rest.end());
    return run_program(*root, command, !standard_user);
  }
  SimRegistry registry(root->registry_file());
  if (*reg_get) {
    std::vector<std::string> names;
    if (has_name) {
      names.push_back(value_name);
    } else {
      auto all = registry.value_names(key);
      if (!all) return report(all.error());
      names = *all;
    }
    for (const auto& name : names) {
      auto value = registry.get_value(key, name);
      if (!value) return report(value.error());
      std::cout << fmt::format("{}\t{}\t{}\n", name.empty() ? "(default)" : name,
                               reg_type_name(value->type), reg_value_display(*value));
    }
    return 0;
  }
  if (*reg_set) {
    auto value = parse_reg_value(type_name, data);
    if (!value) return report(value.error());
    auto r = registry.set_value(key, value_name, *value);
    return r ? 0 : report(r.error());
  }
  if (*reg_delete) {
    auto r = has_name ? registry.delete_value(key, value_name) : registry.delete_key(key);
    return r ? 0 : report(r.error());
  }
  return 0;
}
