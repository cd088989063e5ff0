// One app per session on a simulated desktop: the first start holds the name, a later one
// hands over to its window and ends, the sign-in start only ends.
#include "app/host/single_instance.hpp"

#include <gtest/gtest.h>

#include "app/host/messages.hpp"
#include "platform/sim/sim_named_objects.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::host {
namespace {

constexpr std::string_view kFirstClass = "PivaneWebView2Host";

TEST(SingleInstance, TheFirstHoldsTheNameAndALaterStartHandsOverToItsWindow) {
  platform::sim::testing::TempRoot t;
  platform::sim::SimNamedObjects objects(t.root());
  platform::sim::SimUserInterface ui(t.root());
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(ui.register_class(
      {.name = std::string(kFirstClass), .procedure = [&](const platform::WindowMessage& m) {
         seen.push_back(m.message);
         return ui.default_procedure(m);
       }}));
  ASSERT_TRUE(ui.create_window({.class_name = std::string(kFirstClass), .title = "Pivane"}));
  const auto delivered = [&] {
    seen.clear();
    while (auto m = ui.peek_message()) (void)ui.dispatch_message(*m);
    return seen;
  };
  (void)delivered();

  SingleInstance first = claim_single_instance(objects, ui, kFirstClass, false);
  EXPECT_TRUE(first.first);
  EXPECT_NE(first.guard, nullptr);
  EXPECT_TRUE(delivered().empty());

  struct Case {
    const char* name;
    bool startup;
    std::vector<std::uint32_t> posted;
  };
  const Case cases[] = {
      {"a second start shows the first", false, {kShowWindowMessage}},
      {"the sign-in start leaves it alone", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SingleInstance later = claim_single_instance(objects, ui, kFirstClass, c.startup);
    EXPECT_FALSE(later.first);
    EXPECT_EQ(later.guard, nullptr);
    EXPECT_EQ(delivered(), c.posted);
  }

  // The name goes with its holder.
  first.guard.reset();
  EXPECT_TRUE(claim_single_instance(objects, ui, kFirstClass, false).first);
}

// A session whose object namespace refuses the name.
class RefusingObjects final : public platform::NamedObjects {
 public:
  Result<std::unique_ptr<platform::MutexHandle>> create_mutex(std::string_view, bool) override {
    return fail(Error::os(5));
  }
};

TEST(SingleInstance, AMutexThatCannotBeMadeLetsTheAppRunWithoutOne) {
  platform::sim::testing::TempRoot t;
  platform::sim::SimUserInterface ui(t.root());
  RefusingObjects objects;
  SingleInstance instance = claim_single_instance(objects, ui, kFirstClass, false);
  EXPECT_TRUE(instance.first);
  EXPECT_EQ(instance.guard, nullptr);
}

}  // namespace
}  // namespace pivane::host
