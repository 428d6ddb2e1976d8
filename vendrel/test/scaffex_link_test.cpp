// What the project-link dialog proposes and accepts: slugs, the key worked out from an origin
// and a folder name, and the checks of a typed key and layer list.
#include "vendrel/agents/scaffex_link.hpp"

#include <gtest/gtest.h>

namespace vendrel::agents::scaffex_link {
namespace {

TEST(ScaffexSlug, KeepsAsciiLettersAndDigitsWithSingleDashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Acme Corp", "acme-corp"},
      {"__x__", "x"},
      {"--a..b--", "a-b"},
      {"Web Shop 2", "web-shop-2"},
      {"!!!", ""},
      {"", ""},
      {"Caf\u00e9 Bar", "caf-bar"},  // é is not ASCII
      {"\u212a9", "k9"},             // the Kelvin sign lower-cases to an ASCII k
      {"\u00c4pfel", "pfel"},        // Ä lower-cases to ä, still not ASCII
      {"a\377b", "a-b"},             // invalid UTF-8 is one replaced character
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(slugify(text), slug) << text;
}

TEST(ScaffexProposal, TheClientComesFromTheOriginAndTheNameFromTheFolder) {
  struct Case {
    std::optional<std::string> origin;
    std::string_view folder;
    std::string_view key;
  };
  const Case cases[] = {
      {"git@github.com:acme/shop-api.git", "Web Shop", "acme/web-shop"},
      {"https://github.com/acme/shop-api.git\n", "Web Shop", "acme/web-shop"},
      {"ssh://git@host:22/Acme Corp/shop.git.git", "shop", "acme-corp/shop"},
      {"https://github.com/acme/shop-api", "___", "acme/app"},
      {"/srv/git/shop.git", "shop", "git/shop"},       // a local path: its parent folder is the client
      {"shop.git", "shop", "local/shop"},              // one part only
      {"git@host:__/shop.git", "shop", "local/shop"},  // no usable client
      {std::nullopt, "My App", "local/my-app"},
      {std::nullopt, "", "local/app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(propose_key(c.origin, c.folder), c.key) << c.origin.value_or("(no origin)") << " " << c.folder;
  }
}

TEST(ScaffexChecks, AKeyIsClientSlashNameInKebabCase) {
  const std::string refusal = "Use client/name in lowercase-kebab-case, e.g. acme/shop.";
  EXPECT_EQ(check_key("acme/shop"), std::nullopt);
  EXPECT_EQ(check_key("acme-corp/web-2"), std::nullopt);
  for (std::string_view bad : {"Acme/shop", "acme/shop/web", "acme/", "/shop", "acme_x/shop", "acme--x/shop",
                               "-acme/shop", "acme", ""}) {
    EXPECT_EQ(check_key(bad), refusal) << bad;
  }
}

TEST(ScaffexChecks, EveryLayerMustBeOfferedAndTheFirstStrangerIsNamed) {
  const std::vector<std::string> offered = {"nextjs", "postgres", "react"};
  EXPECT_EQ(check_layers("react,postgres", offered), std::nullopt);
  EXPECT_EQ(check_layers("react,", offered), std::nullopt);
  EXPECT_EQ(check_layers(",,", offered), std::nullopt);
  EXPECT_EQ(check_layers("", offered), std::nullopt);
  EXPECT_EQ(check_layers("react,vue,k8s", offered), "Unknown layer vue. Available: nextjs, postgres, react");
  EXPECT_EQ(check_layers("React", offered), "Unknown layer React. Available: nextjs, postgres, react");
  // Nothing offered: any layer is refused, with an empty list.
  EXPECT_EQ(check_layers("react", {}), "Unknown layer react. Available: ");
}

}  // namespace
}  // namespace vendrel::agents::scaffex_link
