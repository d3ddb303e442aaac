// The local broker's catalog: the cheatsheets it serves, by site, surface and
// keyword. The file format is described in tools/README.md.
#ifndef WAYFERN_TOOLS_DEVBROKER_CATALOG_H_
#define WAYFERN_TOOLS_DEVBROKER_CATALOG_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wayfern::devbroker {

struct Step {
  std::string action;
  bool irreversible = false;         // confirm with the user before doing it
  bool requires_user_input = false;  // stop and ask the user (a password, a payment, ...)
};

struct Cheatsheet {
  std::string title;
  std::vector<std::string> keywords;         // normalised: lower case, words joined by one space
  std::string shortcut_template;             // empty when there is no shortcut
  std::map<std::string, std::string> slots;  // each {name} of the template and what goes there
  std::vector<Step> steps;
  bool invalid = false;  // synthesised but fails validation: asks get synth_invalid
};

// One product surface of a site. A site with several has a pattern for each
// ("/actions"); the one surface of a site may have none.
struct Surface {
  std::string pattern;
  std::string description;
  std::vector<Cheatsheet> cheatsheets;
};

struct Site {
  std::string site;  // a registrable domain, lower case
  std::vector<Surface> surfaces;
};

struct Catalog {
  std::vector<Site> sites;
};

// Parses and checks a catalog file. The error names the offending place, as
// in "sites[2].surfaces[0].cheatsheets[1].shortcut: slot {q} is not described".
Result<Catalog> ParseCatalog(std::string_view text);

// The catalog built into the program (the catalog.json shipped beside it).
std::string_view BuiltinCatalogText();

// The site of an ask split into its domain (lower case, without "www.") and
// its path ("" or "/a/b", without a trailing slash). Fails for a site with a
// scheme, a port, a query or no domain at all.
struct SiteRef {
  std::string domain;
  std::string path;
};
Result<SiteRef> ParseSite(std::string_view site);

struct Lookup {
  enum class Status { kOk, kSiteNotSupported, kAmbiguousScope, kNoUsefulData };
  Status status = Status::kSiteNotSupported;
  const Site* site = nullptr;
  const Surface* surface = nullptr;   // for kOk and kNoUsefulData
  const Cheatsheet* sheet = nullptr;  // for kOk
  std::string message;                // why, for anything but kOk
};

// Finds the cheatsheet for a task. The surface is the site's only one, or
// the one whose pattern is `scope_hint` (or, without a hint, the site's path)
// or the longest pattern that begins it segment by segment; with several
// surfaces and none chosen the scope is ambiguous. Within the surface the
// cheatsheet with the most keywords found in the task (as whole words) wins,
// the first in the file on a tie; none found means no useful data.
Lookup Find(const Catalog& catalog, const SiteRef& site, std::string_view task, std::string_view scope_hint);

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_CATALOG_H_
