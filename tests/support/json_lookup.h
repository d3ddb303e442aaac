// Finding values in the JSON texts a test gets back. A path names object
// members from the top down, dotted: "error.message". Every value comes back
// as its exact bytes; Str decodes a string. The lookups only read: checking
// that a text is valid JSON is the test's own business.
#ifndef WAYFERN_TESTS_SUPPORT_JSON_LOOKUP_H_
#define WAYFERN_TESTS_SUPPORT_JSON_LOOKUP_H_

#include <string>
#include <string_view>
#include <vector>

namespace wayfern::test {

// The value at `path` as a view into `text`; a test failure, and "null",
// when there is none.
std::string_view Get(std::string_view text, std::string_view path);
// The value at `path`, or "" when there is none.
std::string At(std::string_view text, std::string_view path);
// The decoded string at `path`, or "" when there is none or it is no string.
std::string Str(std::string_view text, std::string_view path);
// The keys of an object's members, in the order written.
std::vector<std::string> Keys(std::string_view object);
// The elements of a JSON array, each as a view of its exact bytes; a test
// failure, and none, when `array` is no valid array.
std::vector<std::string_view> Elements(std::string_view array);

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_JSON_LOOKUP_H_
