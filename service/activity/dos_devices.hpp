// The drive letters of the NT device paths the driver reports (\Device\HarddiskVolume3 is C:),
// read once, at first use: a drive assigned later keeps its device form until a restart.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "service/activity/key.hpp"

namespace pivane::service::activity {

struct DosDevice {
  std::string device;  // the NT device name, ASCII letters lowered
  std::string drive;   // "C:"
  bool operator==(const DosDevice&) const = default;
};
// In drive-letter order.
using DosDeviceMap = std::vector<DosDevice>;

DosDeviceMap read_dos_device_map(platform::Files& files);

// The path with its device prefix replaced by the drive of the first pair that names it (the
// prefix matched without regard to ASCII case, and followed by the end or a backslash); the
// path unchanged when none does.
std::string with_drive_letter(const DosDeviceMap& map, std::string path);

class DosDevices {
 public:
  explicit DosDevices(platform::Files& files) : files_(files) {}
  const DosDeviceMap& map();
  // The drive-letter path of an image path in the driver's raw UTF-8, remembered by its bytes
  // along with the map it was made with. For one thread.
  KeyText program_path(std::string_view raw);

 private:
  platform::Files& files_;
  std::once_flag built_;
  DosDeviceMap map_;
  KeyTextCache paths_;  // emptied whenever map_ is set
};

}  // namespace pivane::service::activity
