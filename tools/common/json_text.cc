#include "common/json_text.h"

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

}  // namespace

Result<std::string> Reformat(std::string_view text, int indent) {
  if (Error err = json::Check(text)) return err;
  std::string out;
  size_t depth = 0;
  auto new_line = [&] {
    if (indent == 0) return;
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
        --depth;
        new_line();
        out += tok;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':': out += indent == 0 ? ":" : ": "; break;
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
