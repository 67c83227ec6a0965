// Errors are values: a user-facing message plus the error it wraps, so callers can
// still ask what happened underneath ("was this a cancellation?") after context is added.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// Kinds worth asking about across layers, so that no caller has to recognise an error by
// its text. Most errors are Kind::Plain.
enum class Kind {
  Plain,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  NotFound,          // a file or executable that is not there
  InvalidArgument,   // refused as asked: asking again the same way fails the same way
  Unavailable,       // not possible at this moment; the same request may succeed shortly
  OutOfRange,        // a well-formed request for something that is not there (a range past the end)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Plain) : message_(std::move(message)), kind_(kind) {}

  // Wrap: `prefix` is the whole new message (usually "... : " + cause.message()); the cause stays inspectable.
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(Kind k) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }
  bool IsCancellation() const { return Is(Kind::Canceled) || Is(Kind::DeadlineExceeded); }

 private:
  std::string message_;
  Kind kind_ = Kind::Plain;
  std::shared_ptr<const Error> cause_;
};

// A Result must be looked at: dropping one drops its error. Where ignoring is right, say so
// with a (void) cast and a comment.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  static_assert(!std::is_reference_v<T>, "a Result owns its value");

 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

namespace detail {
template <typename T>
struct holdsReference : std::false_type {};
template <typename T>
struct holdsReference<std::reference_wrapper<T>> : std::true_type {};
}  // namespace detail

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Errorf("cdp %s: %w", method, err): fmt-style "{}" formatting with a wrapped cause.
// Usage: Wrapf(cause, "cdp {}: ", method) produces "cdp <method>: <cause message>".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> prefix, Args&&... args) {
  std::string msg = fmt::format(prefix, std::forward<Args>(args)...);
  msg += cause.message();
  return Error::Wrap(std::move(msg), std::move(cause));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

// TRY(expr): evaluate a Result; on error return it from the enclosing function, otherwise
// yield the value. Built on a GNU statement expression so it can be used inside expressions;
// the error branch is the unlikely one.
// NOTE: the statement expression yields a copy (or move) of the value, and the result it came
//       from is gone at the end of the full expression. A result holding a reference would
//       leave the caller with one into that temporary, so such results are refused outright.
#define TRY(expr)                                                                                         \
  ({                                                                                                      \
    auto&& _frim_try_result = (expr);                                                                     \
    static_assert(!::base::detail::holdsReference<                                                        \
                      std::remove_cvref_t<decltype(std::move(_frim_try_result).value())>>::value &&     \
                      !std::is_lvalue_reference_v<decltype(std::move(_frim_try_result).value())>,       \
                  "Do not return a reference from a fallible expression");                               \
    if (!_frim_try_result) [[unlikely]]                                                                   \
      return std::unexpected(std::move(_frim_try_result).error());                                        \
    std::move(_frim_try_result).value();                                                                  \
  })
