// machine.json: the simulated PC as raw Windows facts. The format is described in
// platform/sim/README.md; every section is optional.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "platform/registry.hpp"
#include "platform/sim/cached_file.hpp"

namespace pivane::platform::sim {

// A UTF-16 text as Windows hands it over; it may hold unpaired surrogates.
using Utf16 = std::u16string;

struct UnicastAddress {
  std::string address;  // "192.168.1.23", "fe80::1c2b:3f4d:5e6f:7a8b"
  std::uint32_t dad_state =
      4;  // IPv6: 0 invalid, 1 tentative, 2 duplicate, 3 deprecated, 4 preferred
  std::uint32_t suffix_origin =
      0;  // IPv6: 0 other, 1 manual, 2 well-known, 3 DHCP, 4 link-layer, 5 random
  std::uint8_t prefix_length = 0;
};

struct Adapter {
  std::uint64_t luid = 0;  // (if_type << 48) | (net_luid_index << 24)
  std::uint32_t net_luid_index = 0;
  std::uint32_t if_index = 0;
  std::uint32_t ipv6_if_index = 0;
  std::string adapter_name;  // the interface GUID in braces, as bytes
  Utf16 friendly_name;
  Utf16 description;
  std::uint32_t if_type = 6;      // 6 Ethernet, 71 802.11, 24 loopback, 53 virtual, 131 tunnel
  std::uint32_t oper_status = 1;  // 1 up, 2 down, ... 7 lower layer down
  std::uint32_t ipv4_metric = 25;
  std::uint32_t ipv6_metric = 25;
  std::optional<std::string> pnp_instance_id;  // the adapter class key's PnPInstanceId
  std::vector<UnicastAddress> unicast;
};

struct Route {
  std::string destination;  // prefix as stored: "0.0.0.0/0", "fe80::/64"
  std::uint64_t luid = 0;
  std::string next_hop;  // "0.0.0.0" / "::" when on-link
  std::uint32_t metric = 0;
  std::uint32_t protocol = 3;  // 2 local, 3 netmgmt
  std::uint32_t origin = 0;    // 0 manual, 1 well-known, 2 DHCP, 3 router advertisement
};

struct ChildWindow {
  std::uint64_t hwnd = 0;
  std::uint32_t pid = 0;
};

struct Window {
  std::uint64_t hwnd = 0;
  std::string class_name;
  Utf16 title;
  bool visible = true;
  std::optional<std::uint64_t> owner;
  std::uint32_t ex_style = 0;                // 0x80 is a tool window
  std::optional<std::uint32_t> cloaked = 0;  // none: the attribute query fails
  std::vector<ChildWindow> children;
};

struct Process {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint32_t session_id = 1;
  std::string image_path;  // Win32 form
  FileTime created = 0;
  std::optional<std::string> package_family;
  std::vector<std::string> token_groups;  // SIDs in token order
  std::vector<std::string> hosted_services;
  bool openable = true;
  // The queries on this process that fail: "session_id" (ProcessIdToSessionId), "open" (as
  // openable false), "times", "image" and "package_family", each answering access denied.
  std::vector<std::string> fails;
  std::vector<Window> windows;
  bool fails_query(std::string_view query) const;
};

struct FailureAction {
  std::uint32_t kind = 1;  // 1 restart
  std::uint32_t delay_ms = 0;
};

struct Service {
  std::string name;
  Utf16 display_name;
  std::uint32_t type = 0x10;  // 0x10 own process, 0x20 shared, 0x1 kernel driver
  std::uint32_t state = 1;    // 1 stopped ... 4 running
  std::uint32_t pid = 0;
  std::uint32_t start_type = 3;  // 2 auto, 3 demand, 4 disabled
  std::uint32_t error_control = 1;
  std::string binary_path_name;        // raw: may be quoted, carry arguments or %SystemRoot%
  std::uint32_t service_sid_type = 0;  // 0 none, 1 unrestricted, 3 restricted
  std::vector<std::string> dependencies;
  std::string account = "LocalSystem";
  std::string description;
  std::optional<std::string> security_descriptor;  // SDDL
  bool config_readable = true;
  // What the service control manager keeps while it runs the service.
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t failure_reset_secs = 0;
  std::vector<FailureAction> failure_actions;
  std::uint32_t failure_count = 0;
  bool delete_pending = false;
  std::uint64_t instance = 0;  // the launch the running state is of (a fresh id at each)
};

struct PackagedApp {
  std::string family_name;  // Name_publisherid
  std::string name;
  std::optional<Utf16> display_name;  // none: unreadable
  std::string publisher_display_name;
  std::string installed_path;
  bool is_framework = false;
  bool is_resource_package = false;
  std::uint32_t signature_kind = 3;  // 0 none, 1 developer, 2 enterprise, 3 store, 4 system
  std::vector<std::string> app_list_entries;  // AUMIDs
  bool full_trust = false;                    // the manifest declares runFullTrust
  // The shell's image of its apps: "#rrggbb" (a square of that colour) or the Windows path
  // of a PNG file on the machine; none: the shell's default image.
  std::optional<std::string> icon;
  std::optional<std::uint32_t> icon_size;  // the pixel size delivered when a larger one is allowed
  // Facts that cannot be read, each with the HRESULT its read answers: is_framework,
  // is_resource_package, id (both of its names), family_name, name, display_name,
  // publisher_display_name, installed_path, signature_kind, app_list_entries,
  // app_user_model_id (of every entry).
  std::map<std::string, std::uint32_t> faults;
};

struct UdpEndpoint {
  std::optional<std::string> local_address;
  std::optional<std::uint32_t> local_port;
  std::optional<std::uint32_t> owning_process;
};

struct TcpConnection {
  std::string local_address;
  std::uint32_t local_scope_id = 0;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint32_t remote_scope_id = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t state = 5;  // 2 listen, 5 established, ...
  std::uint32_t owning_pid = 0;
};

// A connection that SetTcpEntry or NsiSetAllParameters reset: the row taken out of
// tcp_connections, with the call that did it.
struct TcpReset {
  std::string family;  // "ipv4" or "ipv6"
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::uint32_t owning_pid = 0;
  std::string via;  // "SetTcpEntry" or "NsiSetAllParameters"
  bool operator==(const TcpReset&) const = default;
};

// One connection a scenario plays: a machine process connecting out.
struct TrafficAttempt {
  std::uint32_t pid = 0;
  std::uint8_t protocol = 6;  // "TCP" 6, "UDP" 17, or a number
  std::string remote;         // "203.0.113.7", "2001:db8::1"
  std::uint16_t port = 0;
  std::string socket;                // "ipv4", "ipv6" or "dual-stack"; default the remote's family
  std::optional<std::string> local;  // an explicit bind
  // Played as if it happened this long ago: the time the driver's events carry.
  std::uint64_t ago_secs = 0;
};

// One language's string table of a version resource ("\StringFileInfo\<translation>\...").
struct VersionStrings {
  std::string translation;              // language and code page in hex, "040904b0"
  std::map<std::string, Utf16> values;  // value name ("FileDescription") to its text
};

// A catalog of the system's catalog database that holds a file's hash.
struct CatalogEntry {
  std::optional<std::string> algorithm = "SHA256";  // none: the administrator's default, SHA-1
  std::string file;                                 // the catalog's path
  Utf16 signer;                                     // its signer's display name
  std::uint32_t trust_result = 0;                   // what verifying the member answers
};

struct FileFacts {
  std::string path;
  bool version_resource = false;
  std::vector<std::string> translations;  // the translation table, in its order
  std::vector<VersionStrings> strings;
  std::optional<std::string> file_version;  // "10.0.22621.1": four 16-bit numbers at most
  std::optional<Utf16> signer;              // the embedded signature's signer; none: unsigned
  std::uint32_t trust_result = 0;           // what verifying the embedded signature answers
  std::vector<CatalogEntry> catalogs;
  // The shell's image of the file: "#rrggbb", a PNG file's Windows path, or "none" (GetImage
  // fails); without it the shell's default image.
  std::optional<std::string> icon;
  std::optional<std::uint32_t> icon_size;
};

// Failures IP Helper should report, for tests of the paths that handle them.
struct IpHelperFaults {
  std::optional<std::uint32_t> adapters_error;    // GetAdaptersAddresses fails with this code
  bool adapter_list_grows = false;                // the list outgrows every buffer it is offered
  std::optional<std::uint32_t> routes_error;      // GetIpForwardTable2 fails with this code
  bool routes_missing = false;                    // ... succeeds but hands back no table
  std::optional<std::uint32_t> best_route_error;  // every GetBestRoute2 fails with this code
  std::optional<std::uint32_t> tcp_table_error;   // every GetExtendedTcpTable fails with this code
  bool tcp_table_grows = false;                   // the TCP tables outgrow every buffer offered
  std::optional<std::uint32_t> set_tcp_entry_error;   // every SetTcpEntry fails with this code
  std::optional<std::uint32_t> notify_address_error;  // address change requests fail with this code
  std::optional<std::uint32_t> notify_route_error;    // route change requests fail with this code
  bool nsi_missing = false;                           // System32 holds no nsi.dll
  bool nsi_export_missing = false;                    // nsi.dll lacks NsiSetAllParameters
  std::optional<std::uint32_t> nsi_set_error;  // every NsiSetAllParameters fails with this code
};

// Failures the filtering engine should report, for tests of the paths that handle them.
struct FilteringFaults {
  std::optional<std::uint32_t>
      commit_error;  // every commit answers this code; the transaction stays open
  std::map<std::string, std::uint32_t>
      add_filter_errors;  // a filter of this display name is refused with the code
  std::optional<std::uint32_t> delete_filter_error;  // every filter delete answers this code
  std::optional<std::uint32_t>
      delete_context_error;  // every provider-context delete answers this code
};

// Failures WMI should report, as HRESULTs.
struct WmiFaults {
  std::optional<std::uint32_t> connect_error;  // connecting to any namespace fails with this code
  std::optional<std::uint32_t> query_error;    // every query fails with this code
  std::optional<std::uint32_t>
      row_error_at;  // the read of this row index (from 0, the end counting as one) fails
};

// Failures event tracing should report, as Windows error codes.
struct TraceFaults {
  std::optional<std::uint32_t> start_error;  // every StartTrace answers this code
  std::map<std::string, std::uint32_t>
      enable_errors;        // enabling the provider of this GUID answers the code
  bool open_fails = false;  // every OpenTrace answers the invalid handle
  std::optional<std::uint32_t> process_error;  // every ProcessTrace ends at once with this code
};

// What the sim callout driver should report going wrong.
struct DriverFaults {
  // After every redirect the driver reports that injecting it failed, with this status.
  std::optional<std::uint32_t> redirect_inject_status;
};

// What the calls a process makes on itself should answer.
struct ProcessFaults {
  std::optional<std::uint32_t> mitigation_error;  // every mitigation policy set answers this code
  std::optional<std::uint32_t> snapshot_error;    // every process snapshot fails with this code
};

// What the top-level window enumeration should report going wrong.
struct WindowFaults {
  std::optional<std::uint32_t> enumeration_error;  // EnumWindows stops with this code ...
  std::uint32_t enumeration_stops_after = 0;       // ... after handing over this many windows
};

// How the signed-in user answers the elevation prompt of a "runas" start: agrees (the program
// runs elevated), cancels (1223), or the system refuses the start with an error code.
enum class ElevationAnswer { Consent, Cancel, Refuse };

struct Elevation {
  ElevationAnswer answer = ElevationAnswer::Consent;
  std::uint32_t error = 5;  // what a refusal answers
  bool operator==(const Elevation&) const = default;
};

std::string_view elevation_answer_name(ElevationAnswer answer);  // "consent", "cancel", "refuse"
std::optional<ElevationAnswer> parse_elevation_answer(std::string_view text);
json::Json elevation_to_json(const Elevation& elevation);

struct WindowsVersion {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 22631;
  std::optional<std::uint32_t> error;  // RtlGetVersion answers this NTSTATUS
};

// What the shell's verbs should report going wrong.
// Failures the file system should report, for tests.
struct FileFaults {
  // A Windows path (a file, or a folder for every file under it, without regard to case) to
  // the code every write into a file there answers, as on a full disk: the file is still made.
  std::map<std::string, std::uint32_t> write_errors;
};

struct ShellFaults {
  std::optional<std::uint32_t>
      open_error;  // every "open" answers this code (31: no program for it)
};

// Failures the package manager should report, as HRESULTs.
struct PackageManagerFaults {
  std::optional<std::uint32_t> create_error;  // creating the manager fails with this code
  std::optional<std::uint32_t> find_error;    // every FindPackages query fails with this code
};

// One display: its rectangle and work area in physical pixels, its effective DPI. `info_fails`
// and `dpi_error` make GetMonitorInfo fail and GetDpiForMonitor answer that HRESULT.
struct Monitor {
  std::int32_t left = 0, top = 0, right = 1920, bottom = 1080;
  std::int32_t work_left = 0, work_top = 0, work_right = 1920, work_bottom = 1040;
  std::uint32_t dpi = 96;
  bool primary = false;
  bool info_fails = false;
  std::optional<std::uint32_t> dpi_error;
};

// A post from a thread of this name never returns: it throws an exception of no type of
// ours (std::runtime_error with `message`), or with `terminate` ends in std::terminate, as
// a fault deep inside the system would. A thread without a name is matched by "main" when it
// is the process's first one.
struct PostCrash {
  std::string thread;                 // "" for a thread without a name
  std::string call = "post_message";  // or "create_window"
  bool terminate = false;
  std::string message = "simulated crash";
};

// What the user-interface calls should report going wrong.
struct UiFaults {
  std::map<std::string, std::uint32_t> create_window_errors;  // class name -> error code
  bool icon_missing = false;                                  // the program has no icon resource
  std::optional<std::uint32_t> dark_mode_error;  // the HRESULT setting the attribute answers
  std::optional<PostCrash> post_crash;
};

struct Machine {
  WindowsVersion windows_version;
  Elevation elevation;
  std::map<std::string, std::string> environment;  // Windows variables of the user's session
  std::map<char, std::string> volumes;             // 'C' -> "\Device\HarddiskVolume3"
  std::vector<Adapter> adapters;
  std::vector<Route> routes;
  std::vector<Process> processes;
  std::vector<Service> services;
  std::vector<PackagedApp> packaged_apps;
  std::vector<UdpEndpoint> udp_endpoints;
  std::vector<TcpConnection> tcp_connections;
  std::vector<TcpReset> tcp_resets;
  std::vector<FileFacts> files;
  std::vector<TrafficAttempt> traffic;
  IpHelperFaults ip_helper_faults;
  FilteringFaults filtering_faults;
  WmiFaults wmi_faults;
  TraceFaults trace_faults;
  DriverFaults driver_faults;
  ProcessFaults process_faults;
  WindowFaults window_faults;
  PackageManagerFaults package_manager_faults;
  ShellFaults shell_faults;
  FileFaults file_faults;
  // The displays; one 1920 x 1080 primary at 96 DPI when machine.json names none.
  std::vector<Monitor> monitors;
  UiFaults ui_faults;
  // The first answers of the dialogs, message boxes and menus (see sim_user_interface.hpp).
  json::Json ui_answers;
  // Initial registry content: key path -> value name -> value.
  std::map<std::string, std::map<std::string, RegValue>> registry;
  // How long the service manager waits for a service's handler to answer a control.
  std::uint32_t service_control_timeout_ms = 30'000;
};

// Reads machine.json; an error names the file and the JSON position (line and column for
// syntax, the member path for content).
[[nodiscard]] Result<Machine> load_machine(const std::filesystem::path& file);
[[nodiscard]] Result<Machine> parse_machine(std::string_view text, std::string_view file_name);

// One service record of machine.json (and of the sim's service database).
[[nodiscard]] Result<Service> parse_service(const json::Json& value, std::string_view where);
json::Json service_to_json(const Service& service);

// One row of tcp_connections, as the reader takes it.
json::Json tcp_connection_to_json(const TcpConnection& connection);
json::Json tcp_reset_to_json(const TcpReset& reset);

std::string utf16_to_utf8(const Utf16& text);  // unpaired surrogates become U+FFFD
Utf16 utf8_to_utf16(std::string_view text);
// A UTF-16 text in the sim's JSON files: a string, or {"utf16": [code units]} for a text
// that is not valid Unicode, so that every text reads back exactly.
json::Json utf16_to_json(const Utf16& text);
[[nodiscard]] Result<Utf16> utf16_from_json(const json::Json& value);

// "10.0.22621.1" as the four 16-bit numbers of a file version (missing ones are 0).
std::optional<std::array<std::uint16_t, 4>> parse_file_version(std::string_view text);

// The program a service's raw command line starts, as the machine's manager reads it.
std::string program_of_command_line(std::string_view command_line, const Machine& machine);
// The Windows path of each program file the machine names: process images, service
// programs (from the raw command line), packaged apps' folders and the files section.
std::vector<std::string> program_files_of(const Machine& machine);

// The registry key path of an adapter's connection entry under the network adapter class.
std::string adapter_connection_key(std::string_view adapter_name);

// machine.json as last read, shared by every adapter of the process that reads that file and
// parsed again only when the file changed, so that adapters which look at the machine on
// every call (each process open, each app id, the filtering faults of each filter) do not
// parse it every time, and still see an edit at once.
class LiveMachine {
 public:
  explicit LiveMachine(const std::filesystem::path& file);
  // None when the file cannot be read.
  std::shared_ptr<const Machine> current();
  // The same with the reason it cannot be read.
  [[nodiscard]] Result<std::shared_ptr<const Machine>> read();

 private:
  std::shared_ptr<CachedFile<Machine>> file_;
};

}  // namespace pivane::platform::sim
