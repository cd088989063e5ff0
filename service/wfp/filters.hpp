// Filter installation: one FilterSpec into one platform filter of the open session, and the
// condition-less inspection filters. Nothing here begins or ends a transaction; the caller
// decides whether the calls run inside one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/guid.hpp"
#include "platform/filtering.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// The platform's conditions for a spec, in the order the engine is given them.
[[nodiscard]] Result<std::vector<platform::fwp::FilterCondition>> filter_conditions(
    const FilterSpec& spec);

// Answers the filter id the engine gave it.
[[nodiscard]] Result<std::uint64_t> add_filter(platform::fwp::FilteringSession& session,
                                               FilterSpec spec, std::optional<Guid> context_key);
[[nodiscard]] Result<std::uint64_t> add_inspection_filter(
    platform::fwp::FilteringSession& session, std::string_view name, std::string_view description,
    const Guid& layer, const Guid& sublayer, std::uint64_t weight, const Guid& callout_key,
    const Guid& provider_key, const Guid& context_key);
// The self-relative security descriptor of an SDDL text.
[[nodiscard]] Result<Bytes> build_filter_security_descriptor(std::string_view sddl);

}  // namespace pivane::service::wfp
