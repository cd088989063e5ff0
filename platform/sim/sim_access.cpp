/*
 * Builds the simulated user's token and checks it against access lists. Generic rights are
 * expanded by map_generic on both sides first, so the check compares plain object rights.
 */
#include "platform/sim/sim_access.hpp"

#include <cstdlib>

namespace pivane::platform::sim {

std::uint32_t map_generic(std::uint32_t mask, const GenericMapping& mapping) {
  // A generic right whose mapping is zero simply disappears from the mask.
  std::uint32_t out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) out |= mapping.read;
  if (mask & kGenericWrite) out |= mapping.write;
  if (mask & kGenericExecute) out |= mapping.execute;
  if (mask & kGenericAll) out |= mapping.all;
  return out;
}

AccessToken user_token(bool elevated) {
  // The user, Everyone, Authenticated Users, Interactive and Users; the administrators'
  // group counts for allow entries only once elevated.
  AccessToken token{{std::string(kSimUserSid), "S-1-1-0",
                     std::string(security::kAuthenticatedUsers), "S-1-5-4", "S-1-5-32-545"},
                    {}};
  (elevated ? token.sids : token.deny_only).insert(std::string(security::kAdministrators));
  return token;
}

AccessToken process_token() {
  const char* elevated = std::getenv("PIVANE_SIM_ELEVATED");
  // Only the exact text 0 gives the filtered token; an unset variable or other text means
  // elevated.
  return user_token(!elevated || std::string_view(elevated) != "0");
}

bool access_granted(const security::SecurityDescriptor& descriptor, const AccessToken& token,
                    std::uint32_t desired, const GenericMapping& mapping) {
  if (!descriptor.dacl || descriptor.null_dacl) return true;
  desired = map_generic(desired, mapping);
  std::uint32_t granted = 0;
  for (const auto& ace : descriptor.dacl->aces) {
    if (ace.flags & security::kInheritOnly) continue;
    const std::uint32_t mask = map_generic(ace.mask, mapping);
    // Only rights still missing can be refused. With 0x3 desired and 0x1 already allowed, a later
    // deny of 0x1 changes nothing, but a deny of 0x2 refuses.
    const std::uint32_t wanted = desired & ~granted;
    if (ace.type == security::AceType::Deny) {
      if ((token.sids.contains(ace.sid) || token.deny_only.contains(ace.sid)) && (mask & wanted))
        return false;
    } else if (token.sids.contains(ace.sid)) {
      granted |= mask & desired;
    }
    if ((granted & desired) == desired) return true;
  }
  // Reached when the list runs out with rights missing, or when no entry applied, as with an empty
  // list.
  return desired == 0;
}

}  // namespace pivane::platform::sim
