// Errors as values: a chain of short context texts, outermost first.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn {

// What a caller may need to tell apart without reading texts.
enum class ErrorKind { Other, Timeout, Closed, NotFound };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : chain_{std::move(message)}, kind_(kind) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps the error in one more outer context text.
  Error& context(std::string text) & {
    chain_.insert(chain_.begin(), std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  Error&& context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  // Outermost first, innermost (the cause) last.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost text: what "{}" prints.
  const std::string& message() const;
  // The innermost text.
  const std::string& cause() const;
  // The whole chain joined with ": ": what "{:#}" prints.
  std::string full() const;

  ErrorKind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == ErrorKind::Timeout; }
  bool is_closed() const { return kind_ == ErrorKind::Closed; }
  bool is_not_found() const { return kind_ == ErrorKind::NotFound; }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
};

// Streams the whole chain (test failure messages print it this way).
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.full(); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// `return vn::fail("bad {}", x);`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The system's text for an errno value, as strerror words it ("No such file or directory").
std::string errno_text(int err);
// An error holding the system's text for `err` (kind NotFound for ENOENT).
Error errno_error(int err);
// errno_error(errno), read at the call.
Error last_os_error();

// Adds an outer context to the error of a result, leaving a value untouched.
template <typename T, typename... Args>
Result<T> with_context(Result<T>&& r, fmt::format_string<Args...> f, Args&&... args) {
  if (!r) return std::unexpected(std::move(r.error()).context(fmt::format(f, std::forward<Args>(args)...)));
  return std::move(r);
}

}  // namespace vn

// Propagates an error: `auto v = VN_TRY(f());` / `VN_TRY(g());` (g++ statement expression).
#define VN_TRY(...)                                                   \
  ({                                                                  \
    auto&& vn_try_result_ = (__VA_ARGS__);                            \
    if (!vn_try_result_) return std::unexpected(std::move(vn_try_result_.error())); \
    *std::move(vn_try_result_);                                       \
  })

// Propagates an error with an outer context: `auto v = VN_TRY_CTX(f(), "read {}", path);`
#define VN_TRY_CTX(expr, ...)                                                                     \
  ({                                                                                              \
    auto&& vn_try_result_ = (expr);                                                               \
    if (!vn_try_result_)                                                                          \
      return std::unexpected(std::move(vn_try_result_.error()).context(fmt::format(__VA_ARGS__))); \
    *std::move(vn_try_result_);                                                                   \
  })

template <>
struct fmt::formatter<vn::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for vn::Error");
    return it;
  }
  template <typename FormatContext>
  auto format(const vn::Error& e, FormatContext& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.full());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
