#include "backend/headers.h"

#include <string>
#include <utility>

namespace wayfern::backend {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    // The byte is unsigned, so 0x80 and up pass; as a negative char they would count as below
    // 0x20.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // After a dash the next letter starts a word; digits pass through unchanged.
    upper = c == '-';
  }
  return out;
}

void AddHeaderLine(HeaderMap& headers, std::string_view name, std::string_view value) {
  auto [it, added] = headers.try_emplace(CanonicalHeaderName(name), value);
  if (added) return;
  // `value` may be a view of the value it is appended to.
  std::string joined;
  joined.reserve(it->second.size() + 2 + value.size());
  joined.append(it->second).append(", ").append(value);
  it->second = std::move(joined);
}

}  // namespace wayfern::backend
