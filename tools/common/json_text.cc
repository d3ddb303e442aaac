#include "common/json_text.h"

#include "base/utf8.h"
#include "json/json.h"

namespace wayfern::tools {
namespace {

// Appends a string token the scanner accepted, its escapes resolved where
// Strings::kReadable says.
void AppendReadable(std::string& out, std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\') {
      out += token[i];
      continue;
    }
    const json::Escape e = json::ReadEscape(token, i);
    const char32_t cp = e.cp;
    const bool keep =
        cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == '"' || cp == '\\' || (cp >= 0xd800 && cp < 0xe000);
    if (keep) {
      out.append(token.substr(i, e.size));
    } else {
      utf8::Append(out, cp);
    }
    i += e.size - 1;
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
  json::Tokens tokens(text);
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

}  // namespace wayfern::tools
