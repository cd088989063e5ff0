#include "app/host/assets.hpp"

#include <fmt/format.h>

namespace pivane::host {
namespace {

const EmbeddedAsset* find(AssetTable assets, std::string_view path) {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace

bool is_origin_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

std::string served_headers(std::string_view mime) {
  return fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}\r\n", mime,
                     kContentSecurityPolicy);
}

AssetAnswer answer_request(AssetTable assets, std::string_view uri) {
  std::string_view path = uri;
  if (is_origin_uri(uri)) path.remove_prefix(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  if (const auto* hit = find(assets, path)) return {200, "OK", hit};
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) return {404, "Not Found", nullptr};
  if (const auto* page = find(assets, "/index.html")) return {200, "OK", page};
  return {404, "Not Found", nullptr};
}

}  // namespace pivane::host
