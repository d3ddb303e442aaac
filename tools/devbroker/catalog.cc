/*
 * Reads a catalog of cheatsheets from JSON and picks the one that fits a question. ParseCatalog
 * works down through sites, surfaces, cheatsheets, shortcuts and steps, reading each through an
 * Object that refuses unknown keys and knows its place for error messages; the first error ends
 * the parse. Find narrows down the same way: the domain selects a site, the path or scope hint a
 * surface, the words of the task a cheatsheet. Both sides are normalised alike, domains by
 * ParseSite and keywords and tasks by Words, so plain comparison is enough to match them.
 */
#include "devbroker/catalog.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include "json/json.h"

namespace wayfern::devbroker {
namespace {

// Lower case, every byte but an ASCII letter or digit (or part of a non-ASCII
// character) taken as a word break, words joined by single spaces.
std::string Words(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char ch : text) {
    // char may be signed, and a byte of a non-ASCII character would then be negative and fail the
    // 0x80 test below.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
    if (!word) {
      gap = true;
      continue;
    }
    // The space is written only when a further word follows, so the result has none at either end:
    // "Re-run  the Job!" becomes "re run the job".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += static_cast<char>(c);
  }
  return out;
}

// The {name} placeholders of a template, or an error for a stray brace.
Result<std::set<std::string>> Placeholders(std::string_view tmpl) {
  std::set<std::string> names;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A closing brace that belongs to a placeholder is skipped by the jump to `end` below, so one
    // met here has no opening brace.
    if (tmpl[i] == '}') return Error::New("stray } in template");
    if (tmpl[i] != '{') continue;
    size_t end = tmpl.find('}', i);
    if (end == std::string_view::npos) return Error::New("unclosed { in template");
    std::string_view name = tmpl.substr(i + 1, end - i - 1);
    // The name runs to the first closing brace, so "{a{b}" gives "a{b", which fails here just as
    // the empty name of "{}" does.
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ok) return Error::New("bad placeholder {" + std::string(name) + "} in template");
    names.emplace(name);
    // Resumes after the placeholder. "/find?q={q}&in={place}&again={q}" yields the two names
    // "place" and "q", as the set drops the repeat.
    i = end;
  }
  return names;
}

// An object of the catalog, with the place it stands for error messages.
class Object {
 public:
  Object() = default;
  // The kind is read from the start of `raw`, so it must have no blanks in front. A key not in
  // `keys` is an error, so a misspelt optional key is reported instead of being silently ignored.
  static Result<Object> Parse(std::string_view raw, std::string where,
                              std::initializer_list<std::string_view> keys) {
    if (json::KindOf(raw) != json::Kind::kObject) return Error::New(where + ": must be an object");
    Result<std::vector<json::Member>> members = json::Members(raw);
    if (!members.ok()) return Error::Wrap(where + ": ", members.error());
    for (const json::Member& m : *members) {
      if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) {
        return Error::New(where + ": unknown key " + Quote(m.key));
      }
    }
    return Object(std::move(where), std::move(*members));
  }

  const std::string& where() const { return where_; }
  Error Fail(std::string_view key, std::string_view why) const {
    return Error::New(where_ + "." + std::string(key) + ": " + std::string(why));
  }

  std::optional<std::string_view> Get(std::string_view key) const {
    // The loop runs on after a match so that the last of duplicate keys wins, the rule request
    // bodies follow too. The view returned is undecoded JSON.
    std::optional<std::string_view> v;
    for (const json::Member& m : members_) {
      if (m.key == key) v = m.value;
    }
    return v;
  }

  // A string member; `required` ones must be present and not empty.
  Result<std::string> String(std::string_view key, bool required) const {
    std::optional<std::string_view> v = Get(key);
    if (!v) {
      if (required) return Fail(key, "missing");
      return std::string();
    }
    // A null counts as a wrong kind here, unlike in a request body, where it means the field is
    // absent. An optional string may be present and empty.
    if (json::KindOf(*v) != json::Kind::kString) return Fail(key, "must be a string");
    std::string s = json::DecodeString(*v);
    if (required && s.empty()) return Fail(key, "must not be empty");
    return s;
  }

  Result<bool> Bool(std::string_view key) const {
    std::optional<std::string_view> v = Get(key);
    // An absent flag is false; a present one must be the bare literal, since the comparison is
    // with raw JSON.
    if (!v) return false;
    if (*v != "true" && *v != "false") return Fail(key, "must be true or false");
    return *v == "true";
  }

  // The elements of an array member; `required` ones must have at least one.
  Result<std::vector<std::string_view>> Array(std::string_view key, bool required) const {
    std::optional<std::string_view> v = Get(key);
    if (!v) {
      if (required) return Fail(key, "missing");
      return std::vector<std::string_view>();
    }
    Result<std::vector<std::string_view>> elements = json::Elements(*v);
    if (!elements.ok()) return Fail(key, "must be an array");
    if (required && elements->empty()) return Fail(key, "must not be empty");
    return elements;
  }

 private:
  Object(std::string where, std::vector<json::Member> members)
      : where_(std::move(where)), members_(std::move(members)) {}
  std::string where_;
  std::vector<json::Member> members_;
};

// The place of an array element for error messages: "sites[0]", "surfaces" and 2 give
// "sites[0].surfaces[2]".
std::string At(const std::string& where, std::string_view key, size_t i) {
  return where + "." + std::string(key) + "[" + std::to_string(i) + "]";
}

// Fills in the shortcut if the sheet has one; an empty Error means success, also when there is
// none. Placeholders and slots must match both ways: the template "/find?q={q}" needs a slot "q",
// and a slot "lang" beside it is refused. On an error `out` may hold some slots already, so the
// caller has to drop it.
Error ParseShortcut(const Object& sheet, Cheatsheet* out) {
  std::optional<std::string_view> raw = sheet.Get("shortcut");
  if (!raw) return Error();
  Result<Object> shortcut = Object::Parse(*raw, sheet.where() + ".shortcut", {"template", "slots"});
  if (!shortcut.ok()) return shortcut.error();
  Result<std::string> tmpl = shortcut->String("template", true);
  if (!tmpl.ok()) return tmpl.error();
  Result<std::set<std::string>> names = Placeholders(*tmpl);
  if (!names.ok()) return shortcut->Fail("template", names.error().message());
  if (std::optional<std::string_view> slots = shortcut->Get("slots")) {
    if (json::KindOf(*slots) != json::Kind::kObject) return shortcut->Fail("slots", "must be an object");
    // value() relies on the kind check above and on ParseCatalog having checked the whole text as
    // JSON.
    std::vector<json::Member> members = json::Members(*slots).value();
    for (const json::Member& m : members) {
      if (json::KindOf(m.value) != json::Kind::kString)
        return shortcut->Fail("slots", "values must be strings");
      if (!names->contains(m.key)) {
        return Error::New(shortcut->where() + ": slot " + m.key + " does not occur in the template");
      }
      out->slots[m.key] = json::DecodeString(m.value);
    }
  }
  for (const std::string& name : *names) {
    if (!out->slots.contains(name)) {
      return Error::New(shortcut->where() + ": slot {" + name + "} is not described in slots");
    }
  }
  // Set only once all checks have passed. ParseCheatsheet and the broker take an empty template to
  // mean that there is no shortcut.
  out->shortcut_template = std::move(*tmpl);
  return Error();
}

Result<Cheatsheet> ParseCheatsheet(std::string_view raw, std::string where) {
  Result<Object> obj =
      Object::Parse(raw, std::move(where), {"title", "keywords", "shortcut", "steps", "invalid"});
  if (!obj.ok()) return obj.error();
  Cheatsheet sheet;
  Result<std::string> title = obj->String("title", true);
  if (!title.ok()) return title.error();
  sheet.title = std::move(*title);

  Result<std::vector<std::string_view>> keywords = obj->Array("keywords", true);
  if (!keywords.ok()) return keywords.error();
  for (std::string_view k : *keywords) {
    // Keywords go through the same Words as the task will in Find, so "Pull-Request" is kept as
    // "pull request" and matches those two words in a row. One without a letter or digit would
    // come out empty and could never match.
    std::string words = json::KindOf(k) == json::Kind::kString ? Words(json::DecodeString(k)) : "";
    if (words.empty()) return obj->Fail("keywords", "each must be a string with a letter or digit in it");
    sheet.keywords.push_back(std::move(words));
  }

  if (Error err = ParseShortcut(*obj, &sheet)) return err;

  Result<std::vector<std::string_view>> steps = obj->Array("steps", false);
  if (!steps.ok()) return steps.error();
  for (size_t i = 0; i < steps->size(); ++i) {
    Result<Object> step = Object::Parse((*steps)[i], At(obj->where(), "steps", i),
                                        {"action", "irreversible", "requires_user_input"});
    if (!step.ok()) return step.error();
    Result<std::string> action = step->String("action", true);
    if (!action.ok()) return action.error();
    Result<bool> irreversible = step->Bool("irreversible");
    if (!irreversible.ok()) return irreversible.error();
    Result<bool> input = step->Bool("requires_user_input");
    if (!input.ok()) return input.error();
    sheet.steps.push_back({std::move(*action), *irreversible, *input});
  }
  Result<bool> invalid = obj->Bool("invalid");
  if (!invalid.ok()) return invalid.error();
  sheet.invalid = *invalid;
  // An invalid sheet may have neither, because the broker answers synth_invalid for it before it
  // would write out any content. Any shortcut or steps it does have were still checked above.
  if (!sheet.invalid && sheet.shortcut_template.empty() && sheet.steps.empty()) {
    return Error::New(obj->where() + ": needs a shortcut, steps or both");
  }
  return sheet;
}

Result<Surface> ParseSurface(std::string_view raw, std::string where) {
  Result<Object> obj = Object::Parse(raw, std::move(where), {"pattern", "description", "cheatsheets"});
  if (!obj.ok()) return obj.error();
  Surface surface;
  Result<std::string> pattern = obj->String("pattern", false);
  if (!pattern.ok()) return pattern.error();
  surface.pattern = std::move(*pattern);
  // An empty pattern passes here; whether it is allowed depends on the number of surfaces, which
  // ParseSiteEntry knows. It is tested first so that [0] and back() have a character to read. "/"
  // alone is refused for its trailing slash, which would upset the segment test in SurfaceFor.
  if (!surface.pattern.empty() && (surface.pattern[0] != '/' || surface.pattern.back() == '/' ||
                                   surface.pattern.find_first_of("?# ") != std::string::npos)) {
    return obj->Fail("pattern", "must be a path like /actions: a leading slash, no trailing one");
  }
  Result<std::string> description = obj->String("description", false);
  if (!description.ok()) return description.error();
  surface.description = std::move(*description);
  Result<std::vector<std::string_view>> sheets = obj->Array("cheatsheets", true);
  if (!sheets.ok()) return sheets.error();
  for (size_t i = 0; i < sheets->size(); ++i) {
    Result<Cheatsheet> sheet = ParseCheatsheet((*sheets)[i], At(obj->where(), "cheatsheets", i));
    if (!sheet.ok()) return sheet.error();
    surface.cheatsheets.push_back(std::move(*sheet));
  }
  return surface;
}

Result<Site> ParseSiteEntry(std::string_view raw, std::string where) {
  Result<Object> obj = Object::Parse(raw, std::move(where), {"site", "surfaces"});
  if (!obj.ok()) return obj.error();
  Site site;
  Result<std::string> name = obj->String("site", true);
  if (!name.ok()) return name.error();
  Result<SiteRef> ref = ParseSite(*name);
  if (!ref.ok() || !ref->path.empty() || ref->domain != *name) {
    return obj->Fail("site", "must be a lower-case domain without www., scheme, port or path");
  }
  site.site = std::move(*name);
  Result<std::vector<std::string_view>> surfaces = obj->Array("surfaces", true);
  if (!surfaces.ok()) return surfaces.error();
  std::set<std::string> patterns;
  for (size_t i = 0; i < surfaces->size(); ++i) {
    Result<Surface> surface = ParseSurface((*surfaces)[i], At(obj->where(), "surfaces", i));
    if (!surface.ok()) return surface.error();
    // An empty pattern begins every path, so among several surfaces it would catch whatever the
    // others do not cover, and it would give a caller nothing to send back as scopeHint.
    if (surfaces->size() > 1 && surface->pattern.empty()) {
      return Error::New(At(obj->where(), "surfaces", i) +
                        ": a site with several surfaces needs a pattern for each");
    }
    // insert reports false in `second` for a pattern seen before. Uniqueness also means that
    // SurfaceFor never has to choose between two matches of equal length.
    if (!patterns.insert(surface->pattern).second) {
      return Error::New(At(obj->where(), "surfaces", i) + ": pattern " + surface->pattern + " occurs twice");
    }
    site.surfaces.push_back(std::move(*surface));
  }
  return site;
}

// The surface whose pattern equals `path` or begins it segment by segment,
// the longest such pattern winning.
const Surface* SurfaceFor(const Site& site, std::string_view path) {
  const Surface* best = nullptr;
  for (const Surface& s : site.surfaces) {
    // The pattern "/acme/app" covers "/acme/app/issues" but not "/acme/apple", where the next
    // character is no slash. That character exists: a path that begins with the pattern without
    // being equal to it is longer.
    bool covers = path == s.pattern || (path.starts_with(s.pattern) && path[s.pattern.size()] == '/');
    if (covers && (best == nullptr || s.pattern.size() > best->pattern.size())) best = &s;
  }
  return best;
}

}  // namespace

Result<Catalog> ParseCatalog(std::string_view text) {
  // This has to come first. Valid JSON has a character that is not blank, so the search below
  // cannot give npos, for which substr would throw, and the value() call in ParseShortcut depends
  // on it too.
  if (Error err = json::Check(text)) return Error::Wrap("not valid JSON: ", err);
  Result<Object> top = Object::Parse(text.substr(text.find_first_not_of(" \t\r\n")), "catalog", {"sites"});
  if (!top.ok()) return top.error();
  Result<std::vector<std::string_view>> sites = top->Array("sites", true);
  if (!sites.ok()) return sites.error();
  Catalog catalog;
  std::set<std::string> names;
  for (size_t i = 0; i < sites->size(); ++i) {
    Result<Site> site = ParseSiteEntry((*sites)[i], "sites[" + std::to_string(i) + "]");
    if (!site.ok()) return site.error();
    // Find takes the first site with a matching domain, so a second entry of the same name would
    // never be reached.
    if (!names.insert(site->site).second) {
      return Error::New("sites[" + std::to_string(i) + "]: site " + site->site + " occurs twice");
    }
    catalog.sites.push_back(std::move(*site));
  }
  return catalog;
}

Result<SiteRef> ParseSite(std::string_view site) {
  size_t slash = site.find('/');
  std::string_view domain = site.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : site.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  bool ok = !domain.empty() && domain.find_first_of(":?#@ ") == std::string_view::npos &&
            path.find_first_of("?# ") == std::string_view::npos && path.find("//") == std::string_view::npos;
  if (!ok) return Error::New("site must be a domain, optionally followed by a path, with no scheme or port");
  SiteRef ref;
  for (char c : domain) ref.domain += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (ref.domain.starts_with("www.")) ref.domain.erase(0, 4);
  ref.path = path;
  return ref;
}

// The pointers in the result lead into `catalog`, which must outlive it. Each step that fails
// returns early with a message for the caller, leaving the later pointers unset.
Lookup Find(const Catalog& catalog, const SiteRef& ref, std::string_view task, std::string_view scope_hint) {
  Lookup out;
  auto site = std::find_if(catalog.sites.begin(), catalog.sites.end(),
                           [&](const Site& s) { return s.site == ref.domain; });
  if (site == catalog.sites.end()) {
    out.message = "no cheatsheets for " + ref.domain + "; browse it manually";
    return out;
  }
  out.site = &*site;

  // With a single surface there is nothing to choose, so the path and the hint are ignored, even
  // if they do not fit its pattern. The parser lets no site through without a surface.
  if (site->surfaces.size() == 1) {
    out.surface = &site->surfaces[0];
  } else {
    // A hint given by the caller takes precedence over the path of the site. It is brought into
    // the form of a pattern: "actions/" becomes "/actions".
    std::string hint(scope_hint.empty() ? ref.path : scope_hint);
    if (!hint.empty() && hint[0] != '/') hint.insert(0, "/");
    while (hint.ends_with('/')) hint.pop_back();
    // A hint of "/" is empty by now and, like no hint at all, selects no surface.
    out.surface = hint.empty() ? nullptr : SurfaceFor(*site, hint);
    if (out.surface == nullptr) {
      out.status = Lookup::Status::kAmbiguousScope;
      out.message =
          scope_hint.empty()
              ? site->site +
                    " has several surfaces; retry with one of error.scope_options[].pattern as scopeHint"
              : "scopeHint " + Quote(scope_hint) + " names no surface of " + site->site +
                    "; use one of error.scope_options[].pattern";
      return out;
    }
  }

  // Blanks around both the task and the keyword make whole words match: " issue " occurs in "
  // close the issue " but not in " list issues ".
  std::string words = " " + Words(task) + " ";
  size_t best_score = 0;
  for (const Cheatsheet& sheet : out.surface->cheatsheets) {
    // The score is the number of keywords that occur, however often each does. For "close the
    // issue", a sheet with "close" and "issue" scores 2 and beats one with "issue" alone.
    size_t score = std::count_if(sheet.keywords.begin(), sheet.keywords.end(), [&](const std::string& k) {
      return words.find(" " + k + " ") != std::string::npos;
    });
    // The strict comparison keeps the earlier sheet on a tie, so the order in the catalog matters,
    // and a sheet that matches no keyword is never chosen.
    if (score > best_score) {
      best_score = score;
      out.sheet = &sheet;
    }
  }
  if (out.sheet == nullptr) {
    out.status = Lookup::Status::kNoUsefulData;
    out.message =
        "no cheatsheet of " + site->site + out.surface->pattern + " matches the task; browse it manually";
    return out;
  }
  // Set only here, once site, surface and sheet are all in place, so a caller may follow the three
  // pointers after checking for kOk.
  out.status = Lookup::Status::kOk;
  return out;
}

}  // namespace wayfern::devbroker
