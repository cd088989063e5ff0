// The page's files, embedded in the program at build time, and how a request address maps
// onto them under the private origin.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pivane::host {

// The private origin the page is served from; ".invalid" names never resolve anywhere.
inline constexpr std::string_view kOrigin = "https://pivane.invalid";

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::span<const std::uint8_t> bytes;
  std::string_view mime;
};
using AssetTable = std::span<const EmbeddedAsset>;

// The page build's table, generated from web/dist.
AssetTable page_assets();

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "font-src 'self'; connect-src 'none'";

// Whether an address is on the origin itself, not on a longer host name that starts alike.
bool is_origin_uri(std::string_view uri);

// "Content-Type: {mime}\r\nContent-Security-Policy: ...\r\n".
std::string served_headers(std::string_view mime);

struct AssetAnswer {
  int status = 200;
  std::string_view reason;
  const EmbeddedAsset* asset = nullptr;  // none for a 404
};

// Answers a request address: the origin dropped, the query and fragment cut, "/" as
// "/index.html", an exact (case-sensitive) entry served; a missing name with a "." in its
// last part is 404 "Not Found"; any other path is a client-side route and gets the page.
AssetAnswer answer_request(AssetTable assets, std::string_view uri);

}  // namespace pivane::host
