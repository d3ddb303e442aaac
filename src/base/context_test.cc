#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace wayfern {
namespace {

using namespace std::chrono_literals;

// WaitFor is a pause that a cancellation cuts short: it ends with the pause
// when the context stays live, and at once when it is cancelled (itself or
// through its parent) or its deadline passes. The bounds are generous: they
// tell "returned" from "hung", not fast from slow.
TEST(ContextWaitFor, EndsWithThePauseOrAtOnceWhenDone) {
  ContextPtr live = Context::WithCancel(Context::Background());
  EXPECT_FALSE(live->WaitFor(5ms));

  const struct {
    const char* name;
    std::function<ContextPtr(const ContextPtr& parent)> make;
    std::function<void(const ContextPtr& parent, const ContextPtr& ctx)> end;
  } cases[] = {
      {"cancelled", [](const ContextPtr& p) { return Context::WithCancel(p); },
       [](const ContextPtr&, const ContextPtr& c) { c->Cancel(); }},
      {"parent cancelled", [](const ContextPtr& p) { return Context::WithCancel(p); },
       [](const ContextPtr& p, const ContextPtr&) { p->Cancel(); }},
      {"deadline", [](const ContextPtr& p) { return Context::WithTimeout(p, 20ms); },
       [](const ContextPtr&, const ContextPtr&) {}},
  };
  for (const auto& c : cases) {
    ContextPtr parent = Context::WithCancel(Context::Background());
    ContextPtr ctx = c.make(parent);
    const auto start = Context::Clock::now();
    std::thread ender([&] {
      std::this_thread::sleep_for(20ms);
      c.end(parent, ctx);
    });
    EXPECT_TRUE(ctx->WaitFor(60s)) << c.name;
    ender.join();
    EXPECT_LT(Context::Clock::now() - start, 30s) << c.name;
    EXPECT_TRUE(ctx->WaitFor(60s)) << c.name << ": once done, at once";
  }
}

}  // namespace
}  // namespace wayfern
