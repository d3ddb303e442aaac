// One call to the broker as its caller gives it, before anything is built
// or signed: what the Client sends (client.h) and RequestBuilder builds
// (request.h).
#ifndef WAYFERN_BACKEND_CALL_H_
#define WAYFERN_BACKEND_CALL_H_

#include <map>
#include <string>
#include <string_view>

#include "backend/headers.h"

namespace wayfern::backend {

// The texts are views, which must outlive the call (a body of hundreds of
// KiB is not copied); the query and the headers are the call's own, so that
// a caller that builds them for the call moves them in.
struct BrokerCall {
  std::string_view method;                       // the HTTP method; GET when empty
  std::string_view path;                         // after the base URL
  std::map<std::string, std::string> query = {};  // its non-empty entries are sent
  HeaderMap headers = {};                        // its non-empty entries are sent
  std::string_view body = {};                    // sent and signed unless blank
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_CALL_H_
