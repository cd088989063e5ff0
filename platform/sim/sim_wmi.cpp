/*
 * Answers WMI queries for UDP endpoints from the machine file. connect checks the namespace and
 * hands out a Connection, whose query checks the class and properties and builds all rows at once;
 * the caller then draws them one by one from Rows. Connection keeps only the file's path, so each
 * query sees the file as it is then, while rows already built no longer change. Configured faults
 * can stop the connect, the query or the reading of rows.
 */
#include "platform/sim/sim_wmi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/winpath.hpp"
#include "platform/sim/machine.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandardCimv2 = "ROOT\\StandardCimv2";
constexpr std::string_view kUdpEndpointClass = "MSFT_NetUDPEndpoint";
constexpr std::array<std::string_view, 3> kUdpEndpointProperties{"LocalAddress", "LocalPort",
                                                                 "OwningProcess"};

// A code without a case, as a configured fault may carry, keeps the general text.
// kWbemInvalidNamespace reads "Invalid namespace (0x8004100e)".
Error wmi_error(std::uint32_t code) {
  std::string_view text = "WMI call failed";
  switch (code) {
    case kWbemFailed:
      text = "Generic failure";
      break;
    case kWbemInvalidNamespace:
      text = "Invalid namespace";
      break;
    case kWbemInvalidClass:
      text = "Invalid class";
      break;
    case kWbemInvalidQuery:
      text = "Invalid query";
      break;
  }
  return Error(fmt::format("{} ({:#x})", text, code));
}

// A missing machine.json is an empty machine; one that cannot be read fails the call.
Result<Machine> machine_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Machine{};
  auto machine = load_machine(file);
  // The loader's own error is dropped here, so callers see a WMI failure code as they would from a
  // real call.
  if (!machine) return fail(wmi_error(kWbemFailed));
  return machine;
}

std::string separators_as_backslash(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

class Rows final : public WmiRows {
 public:
  Rows(std::vector<WmiRow> rows, std::optional<std::uint32_t> error_at)
      : rows_(std::move(rows)), error_at_(error_at) {}

  Result<std::optional<WmiRow>> next() override {
    // Tested before the end of the rows, so with three rows an error_at of 0 fails the first call,
    // 2 fails after two rows, and 3 fails in place of the normal end. With 5 the rows end
    // normally, since next_ stops at 3. A failure leaves next_ alone, so calling again fails
    // again.
    if (error_at_ && next_ >= *error_at_) return fail(wmi_error(kWbemFailed));
    if (next_ >= rows_.size()) return std::optional<WmiRow>{};
    return std::optional<WmiRow>{rows_[next_++]};
  }

 private:
  std::vector<WmiRow> rows_;
  std::optional<std::uint32_t> error_at_;
  std::size_t next_ = 0;
};

class Connection final : public WmiConnection {
 public:
  explicit Connection(fs::path file) : file_(std::move(file)) {}

  Result<std::unique_ptr<WmiRows>> query(std::string_view class_name,
                                         const std::vector<std::string>& properties) override {
    auto machine = machine_of(file_);
    if (!machine) return fail(std::move(machine.error()));
    // The configured fault comes before the class and property checks, so it is the answer even to
    // a query that is itself invalid.
    if (auto code = machine->wmi_faults.query_error) return fail(wmi_error(*code));
    if (!winpath::iequals(class_name, kUdpEndpointClass)) return fail(wmi_error(kWbemInvalidClass));
    // Each asked-for property by the class's own spelling; "*" is all of them.
    std::vector<std::string_view> wanted;
    for (const auto& asked : properties) {
      if (asked == "*") {
        // Replaces what was gathered so far, but the loop goes on, so an unknown name after "*"
        // still fails the query.
        wanted.assign(kUdpEndpointProperties.begin(), kUdpEndpointProperties.end());
        continue;
      }
      auto known = std::find_if(kUdpEndpointProperties.begin(), kUdpEndpointProperties.end(),
                                [&](std::string_view p) { return winpath::iequals(p, asked); });
      if (known == kUdpEndpointProperties.end()) return fail(wmi_error(kWbemInvalidQuery));
      // Keeps the constant's spelling rather than the caller's: the name tests below are exact,
      // and "localport" would match none of them.
      wanted.push_back(*known);
    }
    std::vector<WmiRow> rows;
    for (const auto& endpoint : machine->udp_endpoints) {
      WmiRow row;
      for (std::string_view name : wanted) {
        // A null property is absent from the row.
        if (name == "LocalAddress" && endpoint.local_address)
          row.properties.emplace(name, *endpoint.local_address);
        else if (name == "LocalPort" && endpoint.local_port)
          row.properties.emplace(name, std::uint64_t{*endpoint.local_port});
        else if (name == "OwningProcess" && endpoint.owning_process)
          row.properties.emplace(name, std::uint64_t{*endpoint.owning_process});
      }
      rows.push_back(std::move(row));
    }
    return std::unique_ptr<WmiRows>(
        std::make_unique<Rows>(std::move(rows), machine->wmi_faults.row_error_at));
  }

 private:
  fs::path file_;
};

}  // namespace

Result<std::unique_ptr<WmiConnection>> SimWmi::connect(std::string_view name_space) {
  auto machine = machine_of(file_);
  if (!machine) return fail(std::move(machine.error()));
  if (auto code = machine->wmi_faults.connect_error) return fail(wmi_error(*code));
  // Both spellings are brought to one form first, so "root/standardcimv2" is accepted.
  if (!winpath::iequals(separators_as_backslash(name_space), kStandardCimv2))
    return fail(wmi_error(kWbemInvalidNamespace));
  return std::unique_ptr<WmiConnection>(std::make_unique<Connection>(file_));
}

}  // namespace pivane::platform::sim
