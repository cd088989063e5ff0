/*
 * Gathers what the help page shows and opens one of a fixed set of documentation pages in the
 * browser. A wire value from the page becomes a HelpLink, the link a path, and the path joins the
 * configured website host before the shell opens it. The outcome goes back as JSON, each
 * serializer appending to one string, so the order of its calls is the order of the members.
 */
#include "app/feedback/help.hpp"

#include <fmt/format.h>

#include "common/endpoints.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"

namespace pivane::feedback {
namespace {

constexpr std::string_view kHelpTarget = "pivane::core::help";

void append_component_version(std::string& out, const ComponentVersion& v) {
  namespace w = json::write;
  out += '{';
  // The true marks the first member of an object; the keys after it leave the argument out.
  w::key(out, "component", true);
  w::text(out, v.component);
  w::key(out, "version");
  w::text(out, v.version);
  out += '}';
}

}  // namespace

HelpInfo help_info(HelpContext& context) {
  const auto& installed = updates::component_versions(context.updates);
  // The service and the driver may have no version, so the fallback keeps their rows in the list.
  auto or_unknown = [](const std::optional<std::string>& v) { return v.value_or("Unknown"); };
  return HelpInfo{.docs_label = context.updates.endpoints.website_host + "/docs",
                  .support_email = context.support_email,
                  .versions = {{"App", installed.app},
                               {"Service", or_unknown(installed.service)},
                               {"Driver", or_unknown(installed.driver)}}};
}

std::string_view help_link_path(HelpLink link) {
  switch (link) {
    case HelpLink::Docs:
      return "/docs";
    case HelpLink::MultipleInterfaces:
      return "/docs/multiple-network-interfaces";
  }
  // Reached only by a value outside the enumeration, which then gets the general page.
  return "/docs";
}

std::string help_site_url(std::string_view website_host, std::string_view path) {
  return endpoints::https_url(website_host, path);
}

HelpLinkResult open_help_link(HelpContext& context, HelpLink link) {
  // 1.
  std::string address = help_site_url(context.updates.endpoints.website_host, help_link_path(link));
  // 2. to 4.
  if (context.shell.open(address))
    return HelpLinkResult{.opened = true, .message = std::nullopt, .address = std::move(address)};
  // Logged before the return below moves the address out.
  log::warn(kHelpTarget, "No handler opened the help link {}", address);
  return HelpLinkResult{
      .opened = false, .message = std::string(kBrowserNotOpened), .address = std::move(address)};
}

Result<HelpLink> deserialize_help_link(const json::Json& value) {
  auto tagged = json::read_tagged(value, kHelpLinkNames);
  if (!tagged) return fail(std::move(tagged.error()));
  // A unit variant carries nothing.
  if (tagged->content && !tagged->content->is_null())
    return fail(json::invalid_type(*tagged->content, "unit"));
  // The index becomes the enum value: "multipleInterfaces" sits at 1 and gives
  // HelpLink::MultipleInterfaces. Names and enumerators must therefore keep the same order.
  for (std::size_t i = 0; i < kHelpLinkNames.size(); ++i)
    if (kHelpLinkNames[i] == tagged->name) return static_cast<HelpLink>(i);
  return fail(fmt::format("unknown variant `{}`", tagged->name));
}

std::string serialize_component_version(const ComponentVersion& version) {
  std::string out;
  append_component_version(out, version);
  return out;
}

std::string serialize_help_info(const HelpInfo& info) {
  namespace w = json::write;
  std::string out = "{";
  w::key(out, "docsLabel", true);
  w::text(out, info.docs_label);
  w::key(out, "supportEmail");
  w::text(out, info.support_email);
  w::key(out, "versions");
  w::list(out, info.versions, append_component_version);
  out += '}';
  return out;
}

std::string serialize_help_link_result(const HelpLinkResult& result) {
  namespace w = json::write;
  std::string out = "{";
  w::key(out, "opened", true);
  w::boolean(out, result.opened);
  // The key is written whether or not there is a message.
  w::key(out, "message");
  w::optional_text(out, result.message);
  w::key(out, "address");
  w::text(out, result.address);
  out += '}';
  return out;
}

}  // namespace pivane::feedback
