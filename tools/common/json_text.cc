#include "common/json_text.h"

#include <cstdint>

#include "json/json.h"

namespace wayfern::tools {
namespace {

bool IsPunct(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

// Walks the tokens of a text that is known to be valid JSON, so every token
// ends where the grammar says and no bounds are in doubt.
class Tokens {
 public:
  explicit Tokens(std::string_view valid) : s_(valid) {}

  // The next token (a punctuation byte, a whole string, a number or a word),
  // or an empty view at the end.
  std::string_view Next() {
    SkipSpace();
    if (i_ >= s_.size()) return {};
    size_t start = i_;
    if (s_[i_] == '"') {
      for (++i_; s_[i_] != '"'; ++i_) {
        if (s_[i_] == '\\') ++i_;
      }
      ++i_;
    } else if (IsPunct(s_[i_])) {
      ++i_;
    } else {
      while (i_ < s_.size() && !json::IsSpace(s_[i_]) && !IsPunct(s_[i_])) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  // The first byte of the next token, or 0 at the end.
  char Peek() {
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // Offset just past the last token returned.
  size_t pos() const { return i_; }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && json::IsSpace(s_[i_])) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The value of the four hex digits at `hex`.
uint32_t Hex4(std::string_view hex) {
  uint32_t v = 0;
  for (char c : hex.substr(0, 4)) {
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  auto byte = [&](uint32_t b) { out += static_cast<char>(b); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xc0 | cp >> 6), byte(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    byte(0xe0 | cp >> 12), byte(0x80 | (cp >> 6 & 0x3f)), byte(0x80 | (cp & 0x3f));
  } else {
    byte(0xf0 | cp >> 18), byte(0x80 | (cp >> 12 & 0x3f)), byte(0x80 | (cp >> 6 & 0x3f)), byte(0x80 | (cp & 0x3f));
  }
}

// Appends a string token the scanner accepted, its escapes resolved where
// Strings::kReadable says.
void AppendReadable(std::string& out, std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\') {
      out += token[i];
      continue;
    }
    char kind = token[i + 1];
    if (kind == '/') {
      out += '/';
      ++i;
      continue;
    }
    if (kind != 'u') {  // \" \\ \b \f \n \r \t
      out.append(token.substr(i, 2));
      ++i;
      continue;
    }
    size_t len = 6;
    uint32_t cp = Hex4(token.substr(i + 2));
    if (cp >= 0xd800 && cp < 0xdc00 && token.substr(i + 6, 2) == "\\u") {
      uint32_t low = Hex4(token.substr(i + 8));
      if (low >= 0xdc00 && low < 0xe000) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        len = 12;
      }
    }
    bool keep = cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == '"' || cp == '\\' || (cp >= 0xd800 && cp < 0xe000);
    if (keep) {
      out.append(token.substr(i, len));
    } else {
      AppendUtf8(out, cp);
    }
    i += len - 1;
  }
}

}  // namespace

Result<std::string> Reformat(std::string_view text, int indent, Strings strings) {
  if (Error err = json::Check(text)) return err;
  std::string out;
  size_t depth = 0;
  // Lines inside values nested deeper than kMaxIndentDepth would be mostly
  // spaces: those values are written compact, on the line of their parent.
  auto laid_out = [&] { return indent != 0 && depth <= kMaxIndentDepth; };
  auto new_line = [&] {
    if (!laid_out()) return;
    out += '\n';
    out.append(depth * static_cast<size_t>(indent), ' ');
  };
  Tokens tokens(text);
  for (std::string_view tok = tokens.Next(); !tok.empty(); tok = tokens.Next()) {
    switch (tok[0]) {
      case '{':
      case '[':
        out += tok;
        if (tokens.Peek() == (tok[0] == '{' ? '}' : ']')) {
          out += tokens.Next();
          break;
        }
        ++depth;
        new_line();
        break;
      case '}':
      case ']':
        if (depth-- <= kMaxIndentDepth) new_line();
        out += tok;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':': out += laid_out() ? ": " : ":"; break;
      case '"':
        if (strings == Strings::kReadable) {
          AppendReadable(out, tok);
          break;
        }
        out += tok;
        break;
      default: out += tok;
    }
  }
  return out;
}

Result<std::vector<std::string_view>> Elements(std::string_view text) {
  if (Error err = json::Check(text)) return err;
  Tokens tokens(text);
  std::string_view first = tokens.Next();
  if (first != "[")
    return Error::New(std::string("cannot decode ") + json::KindName(json::KindOf(first)) + " as an array");
  std::vector<std::string_view> elements;
  size_t depth = 1, start = 0, end = 0;
  bool in_element = false;
  for (std::string_view tok = tokens.Next(); depth > 0; tok = tokens.Next()) {
    size_t tok_start = tokens.pos() - tok.size();
    if (depth == 1 && (tok == "," || tok == "]")) {
      if (in_element) elements.push_back(text.substr(start, end - start));
      in_element = false;
      if (tok == "]") --depth;
      continue;
    }
    if (!in_element) {
      start = tok_start;
      in_element = true;
    }
    if (tok == "{" || tok == "[") ++depth;
    if (tok == "}" || tok == "]") --depth;
    end = tokens.pos();
  }
  return elements;
}

}  // namespace wayfern::tools
