#include "support/json_lookup.h"

#include <gtest/gtest.h>

#include <optional>

#include "json/json.h"

namespace wayfern::test {
namespace {

// The value at `path`, or nullopt when a step is missing or not an object.
std::optional<std::string_view> Find(std::string_view text, std::string_view path) {
  std::string_view value = text;
  while (!path.empty()) {
    // For "error.message" the first round takes "error" and leaves "message"; the second finds no
    // dot, so substr takes all that is left and path becomes empty. A path that is empty from the
    // start gives the text itself.
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    Result<std::vector<json::Member>> members = json::Members(value);
    if (!members.ok()) return std::nullopt;
    std::optional<std::string_view> found;
    for (const json::Member& m : *members) {
      if (m.key == key) found = m.value;  // the last of repeated keys, as the app reads them
    }
    if (!found) return std::nullopt;
    value = *found;
  }
  return value;
}

}  // namespace

std::string_view Get(std::string_view text, std::string_view path) {
  std::optional<std::string_view> value = Find(text, path);
  if (value) return *value;
  ADD_FAILURE() << "no member " << path << " in " << text;
  return "null";
}

std::string At(std::string_view text, std::string_view path) { return std::string(Find(text, path).value_or("")); }

std::string Str(std::string_view text, std::string_view path) {
  std::string_view raw = Find(text, path).value_or("");
  // A number, an object or a missing value has no opening quote, so it never reaches DecodeString.
  return raw.starts_with('"') ? json::DecodeString(raw) : "";
}

std::vector<std::string> Keys(std::string_view object) {
  Result<std::vector<json::Member>> members = json::Members(object);
  EXPECT_TRUE(members.ok()) << members.error().message();
  std::vector<std::string> keys;
  // EXPECT_TRUE records the failure but does not return, so a bad result has to be stopped here.
  if (!members.ok()) return keys;
  for (const json::Member& m : *members) keys.push_back(m.key);
  return keys;
}

std::vector<std::string_view> Elements(std::string_view array) {
  Result<std::vector<std::string_view>> elements = json::Elements(array);
  EXPECT_TRUE(elements.ok()) << elements.error().message() << ": " << array;
  return elements.ok() ? *elements : std::vector<std::string_view>();
}

}  // namespace wayfern::test
