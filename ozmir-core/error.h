// TensorError: the one error type of every native layer. Errors are values:
// functions return Result<T>; nothing throws across a component boundary.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "ozmir-gpu/error.h"

namespace ozmir {

struct TensorError {
  enum class Kind {
    Gpu,                 // "GPU error: " + gpu.message()
    ShapeMismatch,       // "Shape mismatch: expected " + a + ", got " + b
    IncompatibleShapes,  // "Incompatible shapes for operation: " + a + " and " + b
    InvalidAxis,         // "Invalid axis " + axis + " for tensor with " + rank + " dimensions"
    TypeMismatch,        // "Type mismatch: expected " + a + ", got " + b
    DeviceMismatch,      // "Device mismatch: tensors on different devices"
    Unsupported,         // "Operation not supported: " + a
    InvalidArgument,     // "Invalid argument: " + a
    IoError,             // "IO error: " + a
    SerializationError,  // "Serialization error: " + a
    Custom,              // "Custom error: " + a
  };
  Kind kind = Kind::Custom;
  // The texts the message is built from: the expected or first shape, or the
  // whole detail of a one-text kind; then the actual or second shape.
  std::string first;
  std::string second;
  std::int64_t axis = 0;
  std::uint64_t rank = 0;
  GpuError gpu;

  static TensorError from_gpu(GpuError e) { TensorError t; t.kind = Kind::Gpu; t.gpu = std::move(e); return t; }
  static TensorError shape_mismatch(std::string expected, std::string actual) { return make(Kind::ShapeMismatch, std::move(expected), std::move(actual)); }
  static TensorError incompatible(std::string first, std::string second) { return make(Kind::IncompatibleShapes, std::move(first), std::move(second)); }
  static TensorError invalid_axis(std::int64_t axis, std::uint64_t rank) { TensorError t; t.kind = Kind::InvalidAxis; t.axis = axis; t.rank = rank; return t; }
  static TensorError type_mismatch(std::string expected, std::string actual) { return make(Kind::TypeMismatch, std::move(expected), std::move(actual)); }
  static TensorError device_mismatch() { return make(Kind::DeviceMismatch, {}, {}); }
  static TensorError unsupported(std::string t) { return make(Kind::Unsupported, std::move(t), {}); }
  static TensorError invalid_argument(std::string t) { return make(Kind::InvalidArgument, std::move(t), {}); }
  static TensorError io(std::string t) { return make(Kind::IoError, std::move(t), {}); }
  static TensorError serialization(std::string t) { return make(Kind::SerializationError, std::move(t), {}); }
  static TensorError custom(std::string t) { return make(Kind::Custom, std::move(t), {}); }

  std::string message() const;  // the display text; the only rendering users see

 private:
  static TensorError make(Kind k, std::string first_text, std::string second_text) {
    TensorError t;
    t.kind = k;
    t.first = std::move(first_text);
    t.second = std::move(second_text);
    return t;
  }
};

template <class T>
using Result = std::expected<T, TensorError>;
using Status = std::expected<void, TensorError>;

inline std::unexpected<TensorError> fail(TensorError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<TensorError> fail(GpuError e) { return std::unexpected(TensorError::from_gpu(std::move(e))); }

// Propagate an error from a Result-returning expression:
//   OZ_TRY(auto v, f());   or   OZ_CHECK(g());
#define OZ_CAT2(a, b) a##b
#define OZ_CAT(a, b) OZ_CAT2(a, b)
#define OZ_TRY_IMPL(tmp, decl, expr)                                   \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::ozmir::detail::to_unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define OZ_TRY(decl, expr) OZ_TRY_IMPL(OZ_CAT(_oz_try_, __LINE__), decl, expr)
#define OZ_CHECK(expr)                                                 \
  do {                                                                 \
    auto _oz_chk = (expr);                                             \
    if (!_oz_chk) return ::ozmir::detail::to_unexpected(std::move(_oz_chk).error()); \
  } while (0)

namespace detail {
inline std::unexpected<TensorError> to_unexpected(TensorError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<TensorError> to_unexpected(GpuError e) { return std::unexpected(TensorError::from_gpu(std::move(e))); }
}  // namespace detail

}  // namespace ozmir
