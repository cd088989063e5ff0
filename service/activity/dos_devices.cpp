/*
 * Turns the NT device paths of programs into drive-letter paths. The 26 letters are queried once,
 * on the first lookup, into a list of device and drive pairs. Each raw path is then decoded and
 * matched against that list, with the result cached by its bytes.
 */
#include "service/activity/dos_devices.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pivane::service::activity {
namespace {

constexpr std::uint32_t kTargetBufferUnits = 512;

}  // namespace

DosDeviceMap read_dos_device_map(platform::Files& files) {
  DosDeviceMap map;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string drive{letter, ':'};
    const std::u16string name(drive.begin(), drive.end());
    const auto targets = files.query_dos_device(name, kTargetBufferUnits);
    if (!targets) continue;
    // Only the first target of the list counts.
    std::u16string_view first(*targets);
    // Without a terminator find gives npos, which the minimum cuts to 512, so the whole text is
    // taken.
    first = first.substr(0, std::min<std::size_t>(first.find(u'\0'), kTargetBufferUnits));
    if (first.empty()) continue;
    std::string device = text::from_utf16_lossy(first);
    std::transform(device.begin(), device.end(), device.begin(), text::ascii_lower);
    map.push_back({std::move(device), drive});
  }
  return map;
}

std::string with_drive_letter(const DosDeviceMap& map, std::string path) {
  for (const auto& [device, drive] : map) {
    if (path.size() < device.size()) continue;
    // Keeps \device\harddiskvolume1 from matching \Device\HarddiskVolume10\a.exe, where the next
    // character is 0.
    if (path.size() > device.size() && path[device.size()] != '\\') continue;
    if (!text::equals_ascii_ci(std::string_view(path).substr(0, device.size()), device)) continue;
    return drive + path.substr(device.size());
  }
  return path;
}

const DosDeviceMap& DosDevices::map() {
  std::call_once(built_, [&] {
    map_ = read_dos_device_map(files_);
    paths_.clear();
  });
  return map_;
}

KeyText DosDevices::program_path(std::string_view raw) {
  // Fetched before the cache is entered: the first call clears paths_, which must not happen
  // inside get.
  const DosDeviceMap& devices = map();
  return paths_.get(
      raw, [&](std::string_view path) { return with_drive_letter(devices, decoded_utf8(path)); });
}

}  // namespace pivane::service::activity
