/*
 * Captures the network of the test machine through refresh_network_state and compares the returned
 * picture with the shared status, the activity's GUID lookup and the log. The fixture's helpers
 * only edit the machine's JSON, so an edit shows nowhere until the next refresh. Both tests begin
 * with a good capture and measure later ones against it.
 */
#include "service/network_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/tests/sync_fixture.hpp"

namespace pivane::service {
namespace {

using testing::SyncTest;

class NetworkRefresh : public SyncTest {
 protected:
  void drop_adapters() {
    edit_machine([](json::Json& m) {
      // Routes go with the adapters, so none is left that refers to an adapter no longer there.
      m["adapters"] = json::Json::array();
      m["routes"] = json::Json::array();
    });
  }
  void drop_ipv6_default() {
    edit_machine([](json::Json& m) {
      auto& routes = m["routes"];
      // erase answers the element after the removed one, so the iterator steps forward only when
      // the route stays; advancing in both cases would skip a route.
      for (auto it = routes.begin(); it != routes.end();)
        it = (*it)["destination"] == "::/0" ? routes.erase(it) : it + 1;
    });
  }
};

TEST_F(NetworkRefresh, PublishesWhatItReturnsAndNumbersEachPicture) {
  auto first = run(refresh_network_state(shared_));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->snapshot.interfaces.size(), 2u);
  EXPECT_EQ(status().network, first->snapshot);
  EXPECT_EQ(status().mirror, first->mirror);
  // The activity names the interfaces of this picture.
  for (const auto& i : first->snapshot.interfaces) {
    const auto guid = shared_->activity.interface_guid(i.adapter.luid);
    ASSERT_TRUE(guid);
    EXPECT_EQ(*guid, i.adapter.guid);
  }
  EXPECT_TRUE(logged(
      fmt::format("DEBUG pivane_service::network_state: Network snapshot: 2 interfaces, v4 gateway "
                  "Some({0}), v6 gateway Some({0})",
                  *first->snapshot.gateway_v4_luid)));

  // The same network again: the same values, no status change, a higher number.
  watch_status();
  auto second = run(refresh_network_state(shared_));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->snapshot, first->snapshot);
  EXPECT_EQ(second->mirror, first->mirror);
  // Equal snapshots still get different numbers, so order has to be read from the sequence and not
  // from the values.
  EXPECT_GT(second->sequence, first->sequence);
  EXPECT_EQ(status_wakes(), 0);

  // No IPv6 default route: the gateway shows as None and the picture is published all the same.
  drop_ipv6_default();
  auto third = run(refresh_network_state(shared_));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->snapshot.gateway_v6_luid);
  EXPECT_EQ(status().network, third->snapshot);
  // The count stood at 0 after the second refresh, so this wake belongs to the third.
  EXPECT_EQ(status_wakes(), 1);
  EXPECT_TRUE(logged(
      fmt::format("DEBUG pivane_service::network_state: Network snapshot: 2 interfaces, v4 gateway "
                  "Some({}), v6 gateway None",
                  *third->snapshot.gateway_v4_luid)));
}

TEST_F(NetworkRefresh, AFailedCaptureKeepsTheLastPublishedPicture) {
  auto good = run(refresh_network_state(shared_));
  ASSERT_TRUE(good);
  drop_adapters();
  EXPECT_FALSE(run(refresh_network_state(shared_)));
  EXPECT_TRUE(
      logged("ERROR pivane_service::network_state: Could not read the network interfaces: No "
             "network adapters were found "
             "on this system."));
  EXPECT_EQ(status().network, good->snapshot);
  EXPECT_EQ(status().mirror, good->mirror);
  // The adapters are gone by now, so this GUID comes from the earlier capture: a failed one must
  // not clear the lookup.
  EXPECT_TRUE(shared_->activity.interface_guid(good->snapshot.interfaces[0].adapter.luid));
}

}  // namespace
}  // namespace pivane::service
