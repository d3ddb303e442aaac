/*
 * Exercises the catalog parser, the site parser and the lookup through the results they hand back.
 * The lookup test follows the path of an ask: a fixture is parsed into a Catalog, the ask's site
 * into a SiteRef, and both go to Find with the task and the hint. The other tests feed in the
 * built-in text, malformed sites and broken catalogs, the last of these to pin the wording of the
 * errors. The tests share no state beyond the constant fixture, so their order does not matter.
 */
#include "devbroker/catalog.h"

#include <gtest/gtest.h>

namespace wayfern::devbroker {
namespace {

TEST(CatalogTest, TheBuiltinCatalogLoads) {
  Result<Catalog> c = ParseCatalog(BuiltinCatalogText());
  // Asserted, not expected: the next line reads through the result, which holds a catalog only
  // when the parse succeeded.
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_GE(c->sites.size(), 4u);
}

// A site with one surface and one with two, in the catalog's own format.
constexpr char kFixture[] = R"({"sites": [
  {"site": "example.org", "surfaces": [{"cheatsheets": [
    {"title": "logs", "keywords": ["log", "logs"], "steps": [{"action": "open the log"}]},
    {"title": "10-K", "keywords": ["10-K", "annual report"],
     "shortcut": {"template": "https://example.org/f?c={company}", "slots": {"company": "name"}}},
    {"title": "failed logs", "keywords": ["failed", "logs"], "steps": [{"action": "x", "irreversible": true}]}
  ]}]},
  {"site": "code.example", "surfaces": [
    {"pattern": "/actions", "description": "runs", "cheatsheets": [{"title": "runs", "keywords": ["run"], "steps": [{"action": "a"}]}]},
    {"pattern": "/actions/cache", "cheatsheets": [{"title": "cache", "keywords": ["run"], "steps": [{"action": "b"}]}]},
    {"pattern": "/issues", "cheatsheets": [{"title": "issues", "keywords": ["bug"], "steps": [{"action": "c"}]}]}
  ]}
]})";

// Runs a table of asks against one catalog. That catalog has to outlive the loop, because a Lookup
// holds pointers and not copies.
TEST(CatalogTest, FindPicksSiteSurfaceAndCheatsheet) {
  Catalog c = *ParseCatalog(kFixture);
  using S = Lookup::Status;
  // Some rows turn on small differences. "show failed logs" contains one keyword of "logs" but two
  // of "failed logs", so the later sheet wins. "/actions/cache/" is begun by two patterns and the
  // longer is taken, while "/actionsx" shares letters with "/actions" but no whole segment. The
  // hint "actions/" still finds "/actions", and a hint overrides the path, as "/issues" does. At
  // "/issues" the task "run" reaches a surface, but its one keyword is "bug".
  struct Case {
    std::string site, task, hint;
    S status;
    std::string title;  // for kOk
  } cases[] = {
      {"unknown.org", "anything", "", S::kSiteNotSupported, ""},
      {"WWW.Example.org", "Find the latest 10-k", "", S::kOk, "10-K"},
      {"example.org/any/path", "the annual  report", "/ignored", S::kOk, "10-K"},
      // The most keywords found wins; the first one on a tie.
      {"example.org", "show failed logs", "", S::kOk, "failed logs"},
      {"example.org", "show the logs", "", S::kOk, "logs"},
      // Keywords match whole words only.
      {"example.org", "read the blog", "", S::kNoUsefulData, ""},
      {"example.org", "", "", S::kNoUsefulData, ""},
      {"code.example", "run", "", S::kAmbiguousScope, ""},
      {"code.example/elsewhere", "run", "", S::kAmbiguousScope, ""},
      {"code.example", "run", "/nothing", S::kAmbiguousScope, ""},
      {"code.example/actions", "run", "", S::kOk, "runs"},
      {"code.example/actions/runs/7", "run", "", S::kOk, "runs"},
      {"code.example/actions/cache/", "run", "", S::kOk, "cache"},
      {"code.example/actionsx", "run", "", S::kAmbiguousScope, ""},
      {"code.example", "run", "actions/", S::kOk, "runs"},
      {"code.example/actions", "file a bug", "/issues", S::kOk, "issues"},
      {"code.example/issues", "run", "", S::kNoUsefulData, ""},
  };
  for (const Case& k : cases) {
    Result<SiteRef> ref = ParseSite(k.site);
    ASSERT_TRUE(ref.ok()) << k.site;
    Lookup l = Find(c, *ref, k.task, k.hint);
    EXPECT_EQ(l.status, k.status) << k.site << " " << k.task << " " << l.message;
    // The title is compared for kOk alone, after the null check that keeps a wrong lookup from
    // crashing the test. Any other status must explain itself in a message.
    if (k.status == S::kOk) {
      ASSERT_NE(l.sheet, nullptr);
      EXPECT_EQ(l.sheet->title, k.title) << k.site << " " << k.task;
    } else {
      EXPECT_FALSE(l.message.empty());
    }
  }
}

TEST(CatalogTest, ParseSiteRefusesSchemesAndPorts) {
  for (const char* bad : {"", "/path", "https://example.org", "example.org:8080", "example.org?q=1", "a b"}) {
    EXPECT_FALSE(ParseSite(bad).ok()) << bad;
  }
  // The domain is folded to lower case, but the path keeps its case, and all three slashes at its
  // end go.
  SiteRef ref = *ParseSite("GitHub.com/Owner/Repo///");
  EXPECT_EQ(ref.domain, "github.com");
  EXPECT_EQ(ref.path, "/Owner/Repo");
}

// Wraps small broken pieces in an otherwise complete catalog, so that the reported place is the
// piece under test.
TEST(CatalogTest, ParseErrorsNameThePlace) {
  auto site = [](const std::string& surfaces) {
    return R"({"sites":[{"site":"a.org","surfaces":[)" + surfaces + "]}]}";
  };
  // The body follows a comma and closes the object, so it must hold at least one member.
  auto sheet = [&](const std::string& body) {
    return site(R"({"cheatsheets":[{"title":"t","keywords":["k"],)" + body + "}]}");
  };
  // Several rows break two rules and so pin which is reported first: the sheet with
  // "invalid":"yes" has neither steps nor a shortcut, yet the error must be about "invalid".
  // Likewise a bad site name is reported before its empty list of surfaces.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{", "not valid JSON: "},
      {R"({"sites":[]})", "catalog.sites: must not be empty"},
      {R"({"sites":[{"site":"https://a.org","surfaces":[]}]})", "sites[0].site: must be a lower-case domain"},
      {R"({"sites":[{"site":"A.org","surfaces":[]}]})", "sites[0].site: must be a lower-case domain"},
      {sheet(R"("steps":[{"action":"x","irreversable":true}])"),
       R"(sites[0].surfaces[0].cheatsheets[0].steps[0]: unknown key "irreversable")"},
      {sheet(R"("steps":[{"action":"x","irreversible":"yes"}])"),
       "sites[0].surfaces[0].cheatsheets[0].steps[0].irreversible: must be true or false"},
      {sheet(R"("shortcut":{"template":"https://a.org/{q}"})"),
       "sites[0].surfaces[0].cheatsheets[0].shortcut: slot {q} is not described in slots"},
      {sheet(R"("shortcut":{"template":"https://a.org/","slots":{"q":"x"}})"),
       "sites[0].surfaces[0].cheatsheets[0].shortcut: slot q does not occur in the template"},
      {sheet(R"("shortcut":{"template":"https://a.org/{q"})"),
       "sites[0].surfaces[0].cheatsheets[0].shortcut.template: unclosed { in template"},
      {sheet(R"("title2":"x")"), R"(sites[0].surfaces[0].cheatsheets[0]: unknown key "title2")"},
      {sheet(R"("steps":[])"), "sites[0].surfaces[0].cheatsheets[0]: needs a shortcut, steps or both"},
      {sheet(R"("invalid":"yes")"), "sites[0].surfaces[0].cheatsheets[0].invalid: must be true or false"},
      {site(R"({"cheatsheets":[{"title":"t","keywords":["--"],"steps":[{"action":"x"}]}]})"),
       "sites[0].surfaces[0].cheatsheets[0].keywords: each must be a string with a letter or digit in it"},
      {site(R"({"pattern":"/a","cheatsheets":[{"title":"t","keywords":["k"],"steps":[{"action":"x"}]}]},)"
            R"({"cheatsheets":[{"title":"t","keywords":["k"],"steps":[{"action":"x"}]}]})"),
       "sites[0].surfaces[1]: a site with several surfaces needs a pattern for each"},
      {site(R"({"pattern":"a/","cheatsheets":[]})"),
       "sites[0].surfaces[0].pattern: must be a path like /actions"},
      {R"({"sites":[{"site":"a.org","surfaces":[{"cheatsheets":[{"title":"t","keywords":["k"],"steps":[{"action":"x"}]}]}]},)"
       R"({"site":"a.org","surfaces":[{"cheatsheets":[{"title":"t","keywords":["k"],"steps":[{"action":"x"}]}]}]}]})",
       "sites[1]: site a.org occurs twice"},
  };
  for (const Case& c : cases) {
    Result<Catalog> r = ParseCatalog(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compared as a prefix, so the JSON parser's own words after "not valid JSON: " are free to
    // change.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message() << "\nwanted: " << c.error;
  }
}

}  // namespace
}  // namespace wayfern::devbroker
