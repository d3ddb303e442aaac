// A caller of the broker for tests that sign requests themselves: a fresh
// identity file and its Signer, optionally with its clock shifted.
#ifndef WAYFERN_TESTS_SUPPORT_CALLER_H_
#define WAYFERN_TESTS_SUPPORT_CALLER_H_

#include <cstdint>
#include <string>

#include "backend/signer.h"
#include "support/temp_dir.h"

namespace wayfern::test {

struct Caller {
  // Creates (or loads) `dir`/`name`.json; signs with the clock plus `skew`
  // seconds. Throws std::runtime_error when the identity cannot be made.
  Caller(const TempDir& dir, const std::string& name, int64_t skew = 0);
  backend::Signer sign;
  std::string id;  // the X-Orvel-Caller value
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_CALLER_H_
