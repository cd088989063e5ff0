#include "app/core/running_apps/folder_offer.hpp"

#include "common/json_write.hpp"

namespace pivane::core {

void append_folder_offer(std::string& out, const FolderOffer& offer) {
  namespace w = json::write;
  out += '{';
  w::key(out, "path", true);
  w::text(out, offer.path);
  w::key(out, "name");
  w::text(out, offer.name);
  w::key(out, "refusal");
  w::optional_text(out, offer.refusal);
  w::key(out, "preselected");
  w::boolean(out, offer.preselected);
  w::key(out, "whenFolder");
  w::optional_text(out, offer.when_folder);
  w::key(out, "whenApp");
  w::optional_text(out, offer.when_app);
  out += '}';
}

}  // namespace pivane::core
