#include "base/error.h"

#include <cstdint>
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

namespace {

enum class Escaping {
  kQuoted,    // inside double quotes: quotes, backslashes and line breaks too
  kTerminal,  // shown as it is but for control characters
};

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

// Appends `s` with what must not reach a terminal or a log line raw escaped:
// C0 controls and DEL, C1 controls (as UTF-8), and bytes that are not UTF-8.
void AppendEscaped(std::string& out, std::string_view s, Escaping how, bool keep_line_feeds) {
  const bool quoted = how == Escaping::kQuoted;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\n' && keep_line_feeds) {
        out.push_back('\n');
      } else if (quoted && (c == '"' || c == '\\')) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (quoted && (c == '\n' || c == '\r' || c == '\t')) {
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        // Quoted texts keep their short \x form; a terminal's shows the
        // escape JSON would use, so that JSON stays JSON.
        if (quoted) {
          AppendHex(out, "\\x", c, 2);
        } else {
          AppendHex(out, "\\u", c, 4);
        }
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t cp;
    size_t n = utf8::Decode(s.substr(i), &cp);
    if (n == 0) {  // not valid UTF-8: show the byte
      AppendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    // C1 controls; quoted texts also stay one line in JavaScript's sense.
    if (cp < 0xa0 || (quoted && (cp == 0x2028 || cp == 0x2029))) {
      AppendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, Escaping::kQuoted, false);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, Escaping::kTerminal, keep_line_feeds);
  return out;
}

}  // namespace wayfern
