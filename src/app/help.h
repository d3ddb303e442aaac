// The help document: wayfern.help answers, on the host and with no broker
// call, with a fixed JSON document in which the app describes itself and its
// methods, grouped by plane, to the agents that call it.
//
// The document is built and encoded once, when the method is registered;
// every call returns a copy of the same bytes.
#ifndef WAYFERN_APP_HELP_H_
#define WAYFERN_APP_HELP_H_

#include <map>
#include <string>
#include <vector>

#include "ipc/connection.h"

namespace wayfern::app {

// The entry for one method. Encoded with its keys in field order; "params"
// is left out when empty, "cost" and "typical_roundtrip" when empty.
struct methodDoc {
  std::string Method;                         // "method"
  std::string Plane;                          // "plane": "cloud" or "local"
  std::string Kind;                           // "kind"
  std::string Summary;                        // "summary"
  std::map<std::string, std::string> Params;  // "params": parameter name to its text
  std::string Duration;                       // "duration": a key of the duration classes
  std::string Cost;                           // "cost"
  std::string Roundtrip;                      // "typical_roundtrip"
};

// The whole document. Encoded with its keys in field order, none left out.
struct helpDoc {
  std::string App;                                     // "app"
  std::string Version;                                 // "version"
  std::string Description;                             // "description"
  std::string Backend;                                 // "backend": the base URL as resolved, untrimmed
  std::map<std::string, std::string> Planes;           // "planes"
  std::map<std::string, std::string> DurationClasses;  // "duration_classes"
  std::vector<methodDoc> LocalMethods;                 // "local_methods"
  std::vector<methodDoc> CloudMethods;                 // "cloud_methods"
  std::vector<methodDoc> Methods;                      // "methods": every entry
};

// The fixed method table: wayfern.ask, wayfern.report_outcome, wayfern.help.
const std::vector<methodDoc>& helpMethods();

struct PlaneLists {
  std::vector<methodDoc> local;
  std::vector<methodDoc> cloud;
};

// Entries whose plane is exactly "cloud" (letter case counts) go to cloud,
// all others to local; both keep the input order.
PlaneLists splitPlanes(const std::vector<methodDoc>& ms);

// Compact JSON, map keys in ascending byte order, strings escaped as every
// JSON text the app writes. Empty lists and maps are written as [] and {}.
// json::AppendCompact gives the result back unchanged, whatever the fields
// hold, which is what lets the help answer skip it.
std::string EncodeHelpDoc(const helpDoc& doc);

// Builds and encodes the document for this version and broker base URL
// (shown with its password, if it has one, as xxxxx), and returns the
// Handler of wayfern.help: it ignores the context and the request, never
// fails, and returns a new copy of the encoded bytes, marked as compact
// (ipc::Payload::Compact).
ipc::Handler helpHandler(const std::string& version, const std::string& backendURL);

}  // namespace wayfern::app

#endif  // WAYFERN_APP_HELP_H_
