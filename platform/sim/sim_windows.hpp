// The top-level windows of machine.json's processes (processes[].windows), in file order as
// the Z order; each query reads the machine again, so an edit is seen at once. A child
// window is known by its handle and its process only. window_faults makes the enumeration
// stop early with an error.
#pragma once

#include "platform/sim/machine.hpp"
#include "platform/window_queries.hpp"

namespace pivane::platform::sim {

class SimWindows final : public WindowQueries {
 public:
  explicit SimWindows(const std::filesystem::path& machine_file) : machine_(machine_file) {}
  WindowEnumeration top_level_windows() override;
  std::vector<WindowHandle> child_windows(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  std::optional<WindowHandle> owner(WindowHandle window) override;
  std::int32_t title_length(WindowHandle window) override;
  std::uint32_t extended_style(WindowHandle window) override;
  std::expected<std::uint32_t, std::uint32_t> cloaked(WindowHandle window) override;
  std::u16string class_name(WindowHandle window, std::uint32_t capacity) override;
  std::uint32_t process_of(WindowHandle window) override;

 private:
  LiveMachine machine_;
};

}  // namespace pivane::platform::sim
