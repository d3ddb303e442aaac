// Errors as values.
//
// An Error is either empty (no error) or a shared, immutable node holding the
// whole message and, optionally, the inner error it wraps. Wrapping keeps the
// inner error reachable, so a caller can ask whether a chain contains a given
// sentinel (end of stream, a frame that is too large) by identity, whatever
// prefixes the layers in between added.
#ifndef WAYFERN_BASE_ERROR_H_
#define WAYFERN_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wayfern {

class Error {
 public:
  // No error.
  Error() = default;

  // A new error with exactly this text and nothing inside.
  static Error New(std::string message);

  // A new error whose message is `prefix` followed by `inner`'s message, and
  // which wraps `inner`. Wrapping no error gives no error.
  static Error Wrap(std::string prefix, const Error& inner);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole chain's text; empty when there is no error.
  const std::string& message() const;

  // The error this one wraps, or no error.
  Error Unwrap() const;

  // True when this error or any error it wraps is `target` itself (the same
  // node, not merely the same text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The stream ended before the first byte of what was asked for.
const Error& ErrEOF();
// The stream ended after some but not all of what was asked for.
const Error& ErrUnexpectedEOF();
// "out of memory": an allocation failed while handling one request or
// connection, which fails that one alone. Made at start-up, so that reporting
// it needs no memory.
const Error& ErrOutOfMemory();

// A value or an error. Holds a value only when there is no error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit on purpose
  // From a Result of another type whose value converts to T, for example a
  // Result<std::string> where a Result<ipc::Payload> is wanted.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T>>>
  Result(Result<U> other) : value_(std::move(other.value())), err_(other.error()) {}  // NOLINT: implicit

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error err_;
};

// The error for a failed system call: its name and the errno text, as in
// "read: Connection reset by peer".
Error SystemError(const char* op, int err);

// Quotes `s` as a double-quoted string with escapes, so that an error text
// quoting outside input stays on one line whatever the input holds.
std::string Quote(std::string_view s);

// `s` as it is, but for the characters that could steer a terminal or split
// a line: C0 controls, DEL and C1 controls become \u escapes (\u001b,
// \u009b) and bytes that are not UTF-8 become \x escapes (\x9b). Line
// feeds stay when `keep_line_feeds` says so. Text from a peer goes through it
// before it is shown to a person.
std::string EscapeControls(std::string_view s, bool keep_line_feeds = false);

}  // namespace wayfern

#endif  // WAYFERN_BASE_ERROR_H_
