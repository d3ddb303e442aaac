// The cloud methods: a route table that maps a method's JSON payload onto one
// broker HTTP request, and the Handler that forwards it.
//
// Each payload member is a field. A route says which fields go into the URL
// path, the request headers, the query string and the JSON body; a field is
// taken by the first of those that names it, in that order, and what no list
// claims goes into the body (routes whose HTTP method carries one) or else
// into the query string. The Handler does not test field types or enforce
// required fields: the broker decides what it accepts.
#ifndef WAYFERN_APP_ROUTES_H_
#define WAYFERN_APP_ROUTES_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/deadline.h"
#include "backend/client.h"
#include "base/error.h"
#include "ipc/server.h"

namespace wayfern::app {

// One broker request shape.
struct route {
  std::string method;    // HTTP method
  std::string pathTmpl;  // path template; "{name}" is a placeholder for field name
  // Whether the HTTP method carries a body. When set, unclaimed fields go into
  // the body and a body is always sent (at least "{}"). When clear, they go
  // into the query string, and a body is sent only if bodyParams took a field.
  bool bodyVerb = false;
  std::vector<std::string> pathParams = {};     // substituted, escaped as one path segment
  std::vector<std::string> rawPathParams = {};  // substituted as they are
  std::vector<std::string> queryParams = {};    // query parameters, as scalar text
  std::vector<std::string> bodyParams = {};     // body members, as the raw JSON value
  std::vector<std::string> headerParams = {};   // request headers, as scalar text
};

// A method name, its route and its time-out.
struct RouteEntry {
  std::string name;
  route r;
  std::chrono::nanoseconds timeout;
};

// The fixed route table, in registration order.
const std::vector<RouteEntry>& RouteTable();

// Field name (as sent, case-sensitive) to the exact bytes of its JSON value.
// The values are views into the payload the map was split from, which must
// outlive it: a payload of hundreds of KiB is not copied to be split.
using FieldMap = std::map<std::string, std::string_view>;

// Splits a payload object into its fields; a later duplicate member replaces
// an earlier one. An empty payload and JSON null give no fields. Anything
// else that is not an object fails with "payload must be a JSON object: ...".
Result<FieldMap> objectFields(std::string_view raw);

// The request's payload fields as objectFields gives them. For a payload that
// ReadFrame split (`state.split`) they come from the split, and `compact`
// gets each field's value in compact form, for EncodeBody; for any other,
// `compact` stays empty.
Result<FieldMap> PayloadFields(const ipc::Envelope& req, const ipc::PayloadState& state, FieldMap& compact);

// Substitutes pathParams (escaped) and then rawPathParams (unescaped) into
// `tmpl`, replacing every occurrence of each placeholder, and removes each
// substituted field from `fields`, even when its placeholder does not occur.
// Fails on the first name that is absent ("missing required path parameter
// \"id\"") or whose scalar text is empty ("path parameter \"id\" must not be
// empty"); no path is produced then.
Result<std::string> fillPath(std::string_view tmpl, const std::vector<std::string>& pathParams,
                             const std::vector<std::string>& rawPathParams, FieldMap& fields);

// The text of a raw JSON value for a header, the query or the path: a string
// decoded, null as empty text, anything else its own bytes unchanged.
std::string jsonScalar(std::string_view v);

// One compact JSON object of `fields`: keys in ascending byte order, each
// value re-emitted compactly with nested member order kept; "{}" when empty.
// Fails only when a value is not valid JSON. A field that `compact` holds is
// written as it stands there: PayloadFields compacted it already.
Result<std::string> EncodeBody(const FieldMap& fields, const FieldMap& compact = {});

// ParseDuration (base/duration.h) for the literals built into the program: a bad one is a
// fault of the program itself, so the process ends at once with status 2 and
// a message on standard error.
std::chrono::nanoseconds dur(std::string_view s);

// A Handler that forwards its request's payload along `r` through `c`, the
// whole exchange bounded by `timeout` (or the caller's earlier deadline). The
// Client's answer, payload or error, is the Handler's result unchanged.
ipc::Handler forward(route r, std::chrono::nanoseconds timeout, std::shared_ptr<const backend::Client> c);

// A method the app answers itself, with no broker call.
struct LocalMethod {
  std::string name;
  ipc::Handler handler;
};

// The local methods, in registration order: wayfern.help.
std::vector<LocalMethod> LocalMethods(const std::string& version, const std::string& backendURL);

// Registers the methods of RouteTable() and then those of LocalMethods():
// wayfern.ask, wayfern.report_outcome and then wayfern.help. Each is
// documented in helpMethods() (app/help.h), as a test checks.
void registerHandlers(ipc::Dispatcher& d, std::shared_ptr<const backend::Client> c,
                      const std::string& version, const std::string& backendURL);

}  // namespace wayfern::app

#endif  // WAYFERN_APP_ROUTES_H_
