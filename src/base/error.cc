#include "base/error.h"

#include <cstring>

#include "base/utf8.h"

namespace wayfern {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string prefix, const Error& inner) {
  if (!inner) return Error();
  prefix += inner.message();
  return Error(std::make_shared<const Node>(Node{std::move(prefix), inner.node_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->inner) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error* const kErr = new Error(Error::New("EOF"));
  return *kErr;
}

const Error& ErrUnexpectedEOF() {
  static const Error* const kErr = new Error(Error::New("unexpected EOF"));
  return *kErr;
}

namespace {
// Made when the program starts, not when memory has already run short.
const Error* const kOutOfMemory = new Error(Error::New("out of memory"));
}  // namespace

const Error& ErrOutOfMemory() { return *kOutOfMemory; }

Error SystemError(const char* op, int err) { return Error::New(std::string(op) + ": " + strerror(err)); }

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8::Decode(s.substr(i), &cp);
    if (n == 0) {  // not valid UTF-8: show the byte
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (cp < 0xa0 || cp == 0x2028 || cp == 0x2029) {  // C1 controls, line breaks
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace wayfern
