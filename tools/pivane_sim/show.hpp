// `pivane-sim show`: what is on the simulated machine, as tables.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::tools {

// A plain text table: columns as wide as their widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// How the elevation prompt is answered: "consent", "cancel" or "refuse (error 5)".
std::string elevation_text(const platform::sim::Elevation& elevation);

// The sections a person can ask for, in the order they are shown.
const std::vector<std::string>& show_sections();
[[nodiscard]] Result<std::string> show(const platform::sim::SimRoot& root,
                                       const std::vector<std::string>& sections);

}  // namespace pivane::tools
