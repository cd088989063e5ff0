// Windows access checks for the sim's securable objects (services, the service manager,
// filter conditions): the SIDs of a caller's token against an object's access list, with the
// object type's meaning of the generic rights.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/security_descriptor.hpp"

namespace pivane::platform::sim {

// The signed-in user of every sim machine.
inline constexpr std::string_view kSimUserSid = "S-1-5-21-3623811015-3361044348-30300820-1001";

// Generic rights by their Windows bits.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;

// What the generic rights stand for on one type of object.
struct GenericMapping {
  std::uint32_t read = 0;
  std::uint32_t write = 0;
  std::uint32_t execute = 0;
  std::uint32_t all = 0;
};

// The mask with its generic rights replaced by the object's rights they stand for.
std::uint32_t map_generic(std::uint32_t mask, const GenericMapping& mapping);

// The SIDs ("S-1-...") of a token: the user and the enabled groups, and the groups that only
// meet deny entries (the Administrators group of an administrator who is not elevated).
struct AccessToken {
  std::set<std::string> sids;
  std::set<std::string> deny_only;
};

// The signed-in user's token: an administrator's, elevated or filtered as a start without
// elevation leaves it.
AccessToken user_token(bool elevated);
// The token of this process: elevated unless it was launched with PIVANE_SIM_ELEVATED=0.
// The sim manager's own service processes run elevated.
AccessToken process_token();

// A Windows access check: the entries of the access list in order, those of SIDs the token
// holds (inherit-only ones left out), deny entries refusing and allow entries granting rights,
// until every desired right is granted. Generic rights in the desired mask and the entries
// mean what `mapping` says. A descriptor without an access list, or with a null one, grants
// everything.
bool access_granted(const security::SecurityDescriptor& descriptor, const AccessToken& token,
                    std::uint32_t desired, const GenericMapping& mapping = {});

}  // namespace pivane::platform::sim
