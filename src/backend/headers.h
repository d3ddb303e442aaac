// HTTP header names and values as the client sends them.
#ifndef WAYFERN_BACKEND_HEADERS_H_
#define WAYFERN_BACKEND_HEADERS_H_

#include <map>
#include <string>
#include <string_view>

namespace wayfern::backend {

// Header name to one value. Names are set in canonical form ("X-Orvel-Caller").
using HeaderMap = std::map<std::string, std::string>;

// Whether `s` is an HTTP token, as a method or a header field name must be.
bool IsToken(std::string_view s);

// Whether `s` can be a header field value: no control character but tab,
// which would end the header line early.
bool IsHeaderValue(std::string_view s);

// The canonical form of a header name: each dash-separated word capitalised
// and the rest in lower case ("x-orvel-caller" -> "X-Orvel-Caller"). A name
// that is not a valid HTTP token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// Adds one header line of a received request under its canonical name. A
// name that came before keeps its value, followed by ", " and this one: the
// one field HTTP makes of repeated lines, as any hop on the way may make it,
// so that no line is lost and none is picked over another.
void AddHeaderLine(HeaderMap& headers, std::string_view name, std::string_view value);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_HEADERS_H_
