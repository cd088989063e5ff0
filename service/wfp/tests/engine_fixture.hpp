// An open steering session on the steering PC, with the provider and the sublayers in
// place as the start-up leaves them, and the rule sets the engine tests install.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/rules/model.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"
#include "service/wfp/tests/compile_fixture.hpp"

namespace pivane::service::wfp::testing {

class EngineTest : public CompileTest {
 protected:
  void SetUp() override {
    auto opened = open_wfp_engine(*platform_.filtering);
    ASSERT_TRUE(opened) << opened.error().chain();
    engine_ = std::move(*opened);
    ASSERT_TRUE(add_steering_provider(engine_->session()));
    engine_->provider_added = true;
    ASSERT_TRUE(add_steering_sublayers(engine_->session()));
    engine_->sublayers_added = true;
  }

  std::vector<FilterSpec> compile(std::vector<rules::RuleGroup> groups) {
    auto specs = compile_rules(groups, sources_, snapshot_, ports());
    EXPECT_TRUE(specs) << specs.error().chain();
    return specs ? *specs : std::vector<FilterSpec>{};
  }

  // Everything the engine holds, in a comparable form.
  struct EngineState {
    std::vector<platform::fwp::Filter> filters;
    std::vector<platform::fwp::ProviderContext> contexts;
    bool operator==(const EngineState&) const = default;
  };
  EngineState engine_state() {
    auto filters = engine_->session().filters(std::nullopt);
    auto contexts = engine_->session().provider_contexts();
    EXPECT_TRUE(filters && contexts);
    return {filters.value_or(std::vector<platform::fwp::Filter>{}),
            contexts.value_or(std::vector<platform::fwp::ProviderContext>{})};
  }

  // One program diverted through the tunnel: thirteen filters, six with a context.
  static std::vector<rules::RuleGroup> browser_via_tunnel() {
    return program_via_tunnel(R"x(C:\Program Files\Browser\Browser.exe)x");
  }
  static std::vector<rules::RuleGroup> program_via_tunnel(std::string path) {
    rules::DivertAction action{.target_interface_ipv4 = rules::TargetInterface{tunnel()},
                               .target_interface_ipv6 = rules::TargetInterface{tunnel()},
                               .matches = {rules::AllOtherTraffic{}}};
    return {rules::RuleGroup{.id = 1,
                             .group_match_type = rules::AppPath{std::move(path)},
                             .rules = {rules::Rule{.id = 1, .action_type = action}}}};
  }

  std::unique_ptr<WfpEngine> engine_;
};

}  // namespace pivane::service::wfp::testing
