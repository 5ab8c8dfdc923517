// The vault pages' choices: what each caller is shown, escaping and the encoded secret links.
#include "web/pages/vault_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::web {
namespace {

// A plain substring search: a hit shows that the text occurs somewhere in the page, not that it
// occurs once or in a given section.
bool has(const std::string& page, std::string_view part) {
  return page.find(part) != std::string::npos;
}

TEST(DashboardPage, WhatEachCallerSees) {
  const std::vector<storage::VaultSummaryRow> none;
  // The first two fields are the inputs to dashboard_page; the other four say which parts of the
  // page must then be present.
  struct Case {
    bool master, sealed;
    bool links, seal_form, new_vault, notice;
  };
  // Sealing takes the seal form and the new-vault link away from a master and puts the unseal
  // notice in their place, while the audit link stays.
  for (const auto& c :
       {Case{false, false, false, false, false, false}, Case{true, false, true, true, true, false},
        Case{true, true, true, false, false, true}}) {
    const std::string page = dashboard_page("u", c.master, c.sealed, none);
    // The two flags are printed on failure to identify the case, so "10" means master and not
    // sealed.
    EXPECT_EQ(has(page, "href=\"/gui/audit\""), c.links) << c.master << c.sealed;
    EXPECT_EQ(has(page, "action=\"/gui/seal\""), c.seal_form) << c.master << c.sealed;
    EXPECT_EQ(has(page, "href=\"/gui/vaults/new\""), c.new_vault) << c.master << c.sealed;
    EXPECT_EQ(has(page, "<code>/v1/sys/unseal</code>"), c.notice) << c.master << c.sealed;
    EXPECT_TRUE(has(page, "No vaults yet.")) << c.master << c.sealed;
    EXPECT_TRUE(has(page, c.sealed ? "<span class=\"pill warn\">sealed</span>"
                                   : "<span class=\"pill ok\">unsealed</span>"));
  }
  // The first row has no description and must give an empty cell; the second has one that needs
  // escaping. The page's vault count, 2, follows from these rows.
  const std::vector<storage::VaultSummaryRow> rows = {{"id1", "<b>", std::nullopt}, {"id2", "b", "d&"}};
  const std::string page = dashboard_page("u", false, false, rows);
  EXPECT_TRUE(
      has(page, "<tr><td><a href=\"/gui/vaults/id1\">&lt;b&gt;</a></td><td class=\"muted\"></td></tr>"));
  EXPECT_TRUE(has(page, "<td class=\"muted\">d&amp;</td>"));
  EXPECT_TRUE(has(page, "<div class=\"k\">Your vaults</div><div class=\"v\">2</div>"));
}

// The last three arguments of vault_page are separate rights: reading secrets, editing, and
// managing the vault. Each caller below holds a different combination, and the links shown must
// follow from it.
TEST(VaultPage, MasterViewerAndEditor) {
  const std::vector<storage::SecretPathRow> secrets = {{"a b/c", 3}};
  // Managing without reading gives the notice and the settings link, but no token link.
  const std::string master = vault_page(std::nullopt, "root", "v1", "Prod", "", {}, false, false, true);
  EXPECT_TRUE(has(master, "You manage access to this vault but cannot read its secret contents."));
  EXPECT_TRUE(has(master, "href=\"/gui/vaults/v1/settings\""));
  EXPECT_FALSE(has(master, "/gui/vaults/v1/tokens"));

  const std::string viewer =
      vault_page(std::nullopt, "bob", "v1", "Prod", "<desc>", secrets, true, false, false);
  // The path appears twice in different forms: readable as "a b/c" in the cell, and as a%20b%2Fc
  // in the link, so its slash stays part of the query value.
  EXPECT_TRUE(
      has(viewer, "<td>a b/c</td><td>v3</td><td><a href=\"/gui/vaults/v1/secret?path=a%20b%2Fc\">view</a>"));
  EXPECT_TRUE(has(viewer, "<p class=\"muted\">&lt;desc&gt;</p>"));
  EXPECT_FALSE(has(viewer, "/settings"));
  EXPECT_FALSE(has(viewer, "/secret/new"));

  // Editing adds the approle, token and new-secret links. The empty secret list also brings up the
  // placeholder text.
  const std::string editor = vault_page(std::nullopt, "al", "v1", "Prod", "", {}, true, true, false);
  EXPECT_TRUE(has(editor, "No secrets yet."));
  for (std::string_view link :
       {"/gui/vaults/v1/approles", "/gui/vaults/v1/tokens", "/gui/vaults/v1/secret/new"})
    EXPECT_TRUE(has(editor, link)) << link;
}

TEST(MembersPage, OwnRowRolesAndNotice) {
  // The first field is the member's id. "me" is also passed below as the caller's own id, which
  // makes alice's row the caller's own.
  const std::vector<storage::VaultMemberRow> members = {
      {"me", "alice", "admin", "t1"}, {"u2", "bob", "viewer", "t2"}, {"u3", "carol", "editor", "t3"}};
  const std::string page = members_page("alice", "v1", "Prod", members, "me", "Vault key rotated.");
  // The notice reuses the error box's styling, even though this message reports a success.
  EXPECT_TRUE(has(page, "<div class=\"err\">Vault key rotated.</div>"));
  // The caller's own row carries no form field with its id, so the page offers no action on
  // oneself, while bob's row does have one.
  EXPECT_FALSE(has(page, "value=\"me\""));
  EXPECT_TRUE(has(page, "value=\"u2\""));
  // The pill's colour depends on the role: viewer gets the warning style and editor the normal
  // one.
  EXPECT_TRUE(has(page, "<span class=\"pill warn\">viewer</span>"));
  EXPECT_TRUE(has(page, "<span class=\"pill ok\">editor</span>"));
  EXPECT_TRUE(has(page, "Prod \u2014 settings"));
  EXPECT_TRUE(has(page, "action=\"/gui/vaults/v1/rotate\""));
  EXPECT_TRUE(has(page, "confirm('Rotate the vault key? Every secret is re-encrypted under a new key.')"));
}

}  // namespace
}  // namespace qm::web
