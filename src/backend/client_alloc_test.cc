// libcurl takes its allocator once, before anything in the process has used
// it: these tests, which fail its allocations one at a time, have a binary of
// their own (files named *_alloc_test.cc).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/client.h"
#include "support/broker_fake.h"
#include "support/env.h"

namespace wayfern::backend {
namespace {

// Above zero: the allocation that brings it down to zero fails.
std::atomic<long> countdown{0};

bool FailThisOne() { return countdown.load() > 0 && countdown.fetch_sub(1) == 1; }
void* Malloc(size_t n) { return FailThisOne() ? nullptr : malloc(n); }
void Free(void* p) { free(p); }
void* Realloc(void* p, size_t n) { return FailThisOne() ? nullptr : realloc(p, n); }
char* Strdup(const char* s) { return FailThisOne() ? nullptr : strdup(s); }
void* Calloc(size_t n, size_t size) { return FailThisOne() ? nullptr : calloc(n, size); }

// Whichever of libcurl's allocations fails during a call, the call either
// fails or sends its request whole: never one without some of its headers,
// the signature's among them, and never a request that a failure cut short
// reported as answered. The sanitizer builds check that nothing leaks.
TEST(ClientAllocTest, ACallFailingAnyAllocationFailsOrSendsEveryHeader) {
  ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, Malloc, Free, Realloc, Strdup, Calloc), CURLE_OK);
  test::ScopedEnv env{test::WithoutNetworkEnv()};
  test::FakeBroker broker;
  broker.Answer(200, R"({"status":"ok"})");
  auto client = New(Config{.BaseURL = broker.url(),
                           .Headers = {{"X-Extra", "from the configuration"}},
                           .Sign = [](const SignedParts&) {
                             return HeaderMap{{"X-Orvel-Caller", "caller-key"},
                                              {"X-Orvel-Timestamp", "1700000000"},
                                              {"X-Orvel-Signature", "signature"}};
                           }});
  ASSERT_TRUE(client.ok()) << client.error().message();
  const BrokerCall call{.method = "POST",
                        .path = "/v1/ask",
                        .headers = {{"X-Call", "from the call"}},
                        .body = R"({"site":"example.org"})"};
  ASSERT_TRUE((*client)->Do(Context::Background(), call).ok());  // connection and handles made

  int failed = 0;
  for (long k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const size_t before = broker.requests().size();
    countdown = k;
    Result<std::string> got = (*client)->Do(Context::Background(), call);
    const bool fired = countdown.load() <= 0;
    countdown = 0;
    if (!fired) break;  // the call made fewer allocations: every one has failed once
    ASSERT_LT(k, 10'000);
    if (!got.ok()) ++failed;
    const auto requests = broker.requests();
    EXPECT_LE(requests.size(), before + 1) << "the request went out more than once";
    if (got.ok()) {
      EXPECT_EQ(*got, R"({"status":"ok"})");
      ASSERT_EQ(requests.size(), before + 1) << "answered, yet no request came";
    }
    for (size_t i = before; i < requests.size(); ++i) {
      for (const char* name :
           {"X-Orvel-Caller", "X-Orvel-Timestamp", "X-Orvel-Signature", "X-Extra", "X-Call"}) {
        EXPECT_TRUE(requests[i].headers.contains(name)) << "sent without " << name;
      }
    }
  }
  EXPECT_GT(failed, 0) << "no failed allocation made a call fail: the allocator was not libcurl's";
}

}  // namespace
}  // namespace wayfern::backend
