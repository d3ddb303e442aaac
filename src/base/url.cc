#include "base/url.h"

namespace wayfern {
namespace {

constexpr std::string_view kMask = "xxxxx";

}  // namespace

std::string_view URLPassword(std::string_view url) {
  size_t start = url.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view authority = url.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return {};
  return authority.substr(colon + 1, at - colon - 1);
}

std::string RedactURL(std::string_view url) {
  std::string_view password = URLPassword(url);
  if (password.empty()) return std::string(url);
  const size_t from = static_cast<size_t>(password.data() - url.data());
  std::string out(url.substr(0, from));
  out += kMask;
  out += url.substr(from + password.size());
  return out;
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  for (size_t at; (at = text.find(secret)) != std::string_view::npos;) {
    out += text.substr(0, at);
    out += kMask;
    text.remove_prefix(at + secret.size());
  }
  out += text;
  return out;
}

}  // namespace wayfern
