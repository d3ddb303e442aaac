#include "support/caller.h"

#include <ctime>
#include <stdexcept>

#include "backend/identity.h"

namespace wayfern::test {

Caller::Caller(const TempDir& dir, const std::string& name, int64_t skew) {
  auto key = backend::loadIdentity(dir / (name + ".json"));
  if (!key.ok()) throw std::runtime_error(key.error().message());
  sign = *backend::NewSigner(*key, [skew] { return static_cast<int64_t>(time(nullptr)) + skew; });
  id = sign({.method = "GET", .path = "/"}).at(backend::kCallerHeader);
}

}  // namespace wayfern::test
