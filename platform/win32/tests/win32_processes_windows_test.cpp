// Needs a real Windows: Wine accepts every mitigation policy without applying it.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_processes.hpp"

namespace pivane::platform::w32 {
namespace {

TEST(Win32ProcessesOnWindows, TheSignaturePolicyHoldsOnceSet) {
  Win32Processes processes;
  // This test program loads no image of its own, so the restriction costs it nothing.
  ASSERT_EQ(
      processes.set_own_mitigation_policy(kProcessSignaturePolicy, kSignatureMicrosoftSignedOnly),
      0u);
  PROCESS_MITIGATION_BINARY_SIGNATURE_POLICY policy{};
  ASSERT_TRUE(GetProcessMitigationPolicy(GetCurrentProcess(), ProcessSignaturePolicy, &policy,
                                         sizeof policy));
  EXPECT_EQ(policy.Flags & kSignatureMicrosoftSignedOnly, kSignatureMicrosoftSignedOnly);
}

TEST(Win32ProcessesOnWindows, AnUnknownPolicyIsRefused) {
  Win32Processes processes;
  EXPECT_NE(processes.set_own_mitigation_policy(0xFFFF, 1), 0u);
}

TEST(Win32ProcessesOnWindows, ASystemProcessIsInSessionZero) {
  Win32Processes processes;
  auto rows = processes.snapshot();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // The session manager runs in session 0 on every Windows.
  auto smss = std::ranges::find(*rows, std::u16string(u"smss.exe"), &ProcessEntry::exe_file);
  ASSERT_NE(smss, rows->end());
  EXPECT_EQ(processes.session_of(smss->pid), 0u);
}

}  // namespace
}  // namespace pivane::platform::w32
