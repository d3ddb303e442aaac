// The forwarding steps on an arbitrary payload: splitting it into fields,
// filling a path from them and encoding the body; and duration literals.
//
// Checked: a payload is split exactly when it is empty or a JSON object or
// null, into valid values with the later duplicate winning; the body is one
// compact object with sorted, distinct keys that gives back every field; a
// path segment is escaped so that it holds only the kept bytes and %XX and
// unescapes to the field's scalar text, and a raw one is the text itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes.h"
#include "base/duration.h"
#include "fuzz_util.h"
#include "json/json.h"

namespace wayfern::app {
namespace {

std::string Compact(std::string_view raw) {
  std::string out;
  FUZZ_CHECK(json::AppendCompact(out, raw).ok());
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the escaper writes
}

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+:=@").find(c) != std::string_view::npos;
}

// The bytes an escaped segment stands for; aborts on anything the escaper
// should never write.
std::string Unescape(std::string_view seg) {
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '%') {
      FUZZ_CHECK(Kept(seg[i]));
      out.push_back(seg[i]);
      continue;
    }
    FUZZ_CHECK(i + 2 < seg.size() && Hex(seg[i + 1]) >= 0 && Hex(seg[i + 2]) >= 0);
    char c = static_cast<char>(Hex(seg[i + 1]) * 16 + Hex(seg[i + 2]));
    FUZZ_CHECK(!Kept(c));
    out.push_back(c);
    i += 2;
  }
  return out;
}

void CheckBody(const FieldMap& fields) {
  Result<std::string> body = EncodeBody(fields);
  FUZZ_CHECK(body.ok());
  FUZZ_CHECK(json::Valid(*body) && json::KindOf(*body) == json::Kind::kObject);
  FUZZ_CHECK(Compact(*body) == *body);
  auto members = json::Members(*body);
  FUZZ_CHECK(members.ok() && members->size() == fields.size());
  size_t i = 0;
  for (const auto& [key, value] : fields) {
    const json::Member& m = (*members)[i++];
    FUZZ_CHECK(m.key == key);  // sorted, distinct and unchanged
    FUZZ_CHECK(m.value == Compact(value));
  }
}

void CheckPath(const FieldMap& fields, const std::string& name) {
  const std::string text = jsonScalar(fields.at(name));
  const std::string placeholder = "{" + name + "}";
  for (bool escape : {true, false}) {
    FieldMap left = fields;
    const std::vector<std::string> params = {name};
    const std::vector<std::string> none;
    Result<std::string> path = escape ? fillPath("/p/" + placeholder + "/q", params, none, left)
                                      : fillPath("/r/" + placeholder + placeholder, none, params, left);
    if (text.empty()) {
      FUZZ_CHECK(!path.ok());
      continue;
    }
    FUZZ_CHECK(path.ok());
    FUZZ_CHECK(left.size() + 1 == fields.size() && left.count(name) == 0);
    if (escape) {
      FUZZ_CHECK(path->starts_with("/p/") && path->ends_with("/q"));
      FUZZ_CHECK(Unescape(std::string_view(*path).substr(3, path->size() - 5)) == text);
    } else {
      FUZZ_CHECK(*path == "/r/" + text + text);
    }
  }
  // A name the payload lacks stops the filling.
  FieldMap left = fields;
  FUZZ_CHECK(!fillPath("/x", {name + "\x01"}, {}, left).ok() || fields.count(name + "\x01") != 0);
}

}  // namespace
}  // namespace wayfern::app

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern;
  using namespace wayfern::app;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  (void)ParseDuration(raw);

  Result<FieldMap> fields = objectFields(raw);
  bool splittable = raw.empty();
  if (json::Valid(raw)) {
    auto members = json::Members(raw);
    splittable = members.ok();
    if (members.ok()) {
      // The later duplicate wins.
      FieldMap want;
      for (const json::Member& m : *members) want[m.key] = m.value;
      FUZZ_CHECK(fields.ok() && *fields == want);
    }
  }
  FUZZ_CHECK(fields.ok() == splittable);
  if (!fields.ok()) {
    FUZZ_CHECK(fields.error().message().starts_with("payload must be a JSON object: "));
    return 0;
  }
  for (const auto& [key, value] : *fields) {
    FUZZ_CHECK(fuzz::ValidUtf8(key) && json::Valid(value));
    std::string scalar = jsonScalar(value);
    if (json::KindOf(value) == json::Kind::kNull) FUZZ_CHECK(scalar.empty());
    if (json::KindOf(value) == json::Kind::kString) FUZZ_CHECK(fuzz::ValidUtf8(scalar));
  }
  CheckBody(*fields);
  if (!fields->empty()) CheckPath(*fields, fields->begin()->first);
  if (fields->size() > 1) CheckPath(*fields, fields->rbegin()->first);
  return 0;
}
