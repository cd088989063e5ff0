/*
 * Checks the help page's data and its links: the version list, the opening of website pages
 * through the shell, and the decoding of link names. The fixture joins the simulated machine's
 * update source and shell into one context, which the info and link calls share. The simulated
 * platform records each request to open a page, so the tests compare both the returned result and
 * what the shell was asked to do. Decoding needs no machine and runs from a table.
 */
#include "app/feedback/help.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/feedback/tests/feedback_machine.hpp"

namespace pivane::feedback {
namespace {

using platform::sim::OpenRequest;

class Help : public testing::FeedbackMachine {
 protected:
  std::string site(std::string_view path) { return "https://" + server.host() + std::string(path); }
  std::vector<OpenRequest> opened() { return platform::sim::open_requests(sim.root()); }

  // The base fixture is constructed before this member, so updates and shell already exist when
  // the context takes them.
  HelpContext context{.updates = updates, .shell = shell};
};

TEST_F(Help, InfoNamesTheDocsTheSupportAddressAndThreeVersions) {
  install_file("pivane.sys", "1.2.7.0");
  const HelpInfo info = help_info(context);
  EXPECT_EQ(info, (HelpInfo{.docs_label = server.host() + "/docs",
                            .support_email = "support@pivane.app",
                            .versions = {{"App", std::string(updates::kAppVersion)},
                                         {"Service", "Unknown"},
                                         {"Driver", "1.2.7"}}}));
  // This text is a fmt pattern: doubled braces stand for literal ones, and each single pair takes
  // the host or the app version.
  EXPECT_EQ(
      serialize_help_info(info),
      fmt::format(
          R"({{"docsLabel":"{}/docs","supportEmail":"support@pivane.app","versions":)"
          R"([{{"component":"App","version":"{}"}},{{"component":"Service","version":"Unknown"}},)"
          R"({{"component":"Driver","version":"1.2.7"}}]}})",
          server.host(), updates::kAppVersion));
  EXPECT_EQ(serialize_component_version({"Service", "1.3.0"}),
            R"({"component":"Service","version":"1.3.0"})");
}

TEST_F(Help, LinksOpenTheirWebsitePagesThroughTheShell) {
  // Both links are opened before anything is checked, so the recorded requests below also show
  // that they reached the shell in call order.
  const HelpLinkResult docs = open_help_link(context, HelpLink::Docs);
  const HelpLinkResult multiple = open_help_link(context, HelpLink::MultipleInterfaces);
  EXPECT_EQ(docs, (HelpLinkResult{.opened = true, .address = site("/docs")}));
  EXPECT_EQ(multiple,
            (HelpLinkResult{.opened = true, .address = site("/docs/multiple-network-interfaces")}));
  // The unset message is written as null rather than left out.
  EXPECT_EQ(serialize_help_link_result(multiple),
            fmt::format(R"({{"opened":true,"message":null,"address":"{}"}})",
                        site("/docs/multiple-network-interfaces")));
  // The flag beside each address tells whether the open succeeded. It is false for the same kind
  // of request when the shell fails.
  EXPECT_EQ(opened(),
            (std::vector<OpenRequest>{{site("/docs"), true},
                                      {site("/docs/multiple-network-interfaces"), true}}));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(help_site_url("pivane.app", "/docs"), "https://pivane.app/docs");
}

TEST_F(Help, WithoutABrowserTheUserGetsTheAddressToCopy) {
  // Makes the simulated shell fail to open pages. This has to happen before the link is opened.
  platform::sim::testing::edit_machine(sim.root(), [](json::Json& m) {
    m["shell_faults"] = {{"open_error", 31}};
  });
  // A failed open is still an ordinary result, not an error. It carries the address so that the
  // user can copy it.
  const HelpLinkResult result = open_help_link(context, HelpLink::MultipleInterfaces);
  const std::string address = site("/docs/multiple-network-interfaces");
  EXPECT_EQ(result,
            (HelpLinkResult{.opened = false,
                            .message = "Pivane couldn't open your web browser. Copy the address "
                                       "and paste it into your browser.",
                            .address = address}));
  EXPECT_EQ(
      serialize_help_link_result(result),
      fmt::format(R"({{"opened":false,"message":"Pivane couldn't open your web browser. Copy the )"
                  R"(address and paste it into your browser.","address":"{}"}})",
                  address));
  // The failed attempt is recorded too, so the shell was really asked, and asked just once.
  EXPECT_EQ(opened(), (std::vector<OpenRequest>{{address, false}}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "WARN pivane::core::help: No handler opened the help link " + address}));
}

TEST(HelpLinkDecoding, OnlyTheTwoNamesInEitherForm) {
  // A link is accepted as a bare string or as an object with that one name and a null value. Names
  // are case-sensitive, and a page path or full address is refused, so the caller can't choose
  // what gets opened. A non-null value, two names at once or an empty object fail as well.
  const std::vector<std::pair<std::string, std::optional<HelpLink>>> cases = {
      {R"("docs")", HelpLink::Docs},
      {R"({"docs":null})", HelpLink::Docs},
      {R"("multipleInterfaces")", HelpLink::MultipleInterfaces},
      {R"({"multipleInterfaces":null})", HelpLink::MultipleInterfaces},
      {R"("Docs")", std::nullopt},
      {R"("multiple-network-interfaces")", std::nullopt},
      {R"("https://evil.example/")", std::nullopt},
      {R"({"docs":"/etc"})", std::nullopt},
      {R"({"docs":null,"multipleInterfaces":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["docs"])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(0)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto link = deserialize_help_link(json::Json::parse(text));
    if (expected) {
      // The assertion ends the test on a failed decode, before the link is dereferenced.
      ASSERT_TRUE(link) << text << ": " << link.error().chain();
      EXPECT_EQ(*link, *expected) << text;
    } else {
      EXPECT_FALSE(link) << text;
    }
  }
  // The message quotes the unknown name and lists the accepted ones.
  EXPECT_EQ(deserialize_help_link(json::Json("blog")).error().message(),
            "unknown variant `blog`, expected `docs` or `multipleInterfaces`");
}

}  // namespace
}  // namespace pivane::feedback
