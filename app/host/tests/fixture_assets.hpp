// The browser tests' own small page, embedded like the real one.
#pragma once

#include "app/host/assets.hpp"

namespace pivane::host {
AssetTable fixture_assets();
}
