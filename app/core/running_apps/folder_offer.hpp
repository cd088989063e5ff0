// The folder a running program's group may cover instead of its program file.
#pragma once

#include <optional>
#include <string>

namespace pivane::core {

struct FolderOffer {
  std::string path;  // a drive root ends in "\" ("D:\")
  std::string name;  // its last component, empty when it has none
  std::optional<std::string> refusal;
  bool preselected = false;
  std::optional<std::string> when_folder;
  std::optional<std::string> when_app;
  bool operator==(const FolderOffer&) const = default;
};

// {"path","name","refusal","preselected","whenFolder","whenApp"}, absent texts as null.
void append_folder_offer(std::string& out, const FolderOffer& offer);

}  // namespace pivane::core
