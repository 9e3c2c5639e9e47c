/*
 * Implements Shape's storage and its shape arithmetic. Dimensions live in the inline array up to
 * kInline and in a heap buffer beyond that, and data() picks whichever is active. The other
 * methods build results through push_back or set, so large ranks spill to the heap by themselves.
 */
#include "ozmir-core/shape.h"

#include <cstring>
#include <limits>

namespace ozmir {

// An existing heap buffer is kept when it already holds n. A rank of kInline or less always
// returns to the inline array.
void Shape::assign(const std::uint64_t* p, std::size_t n) {
  if (n > kInline) {
    if (!heap_ || cap_ < n) {
      heap_.reset(new std::uint64_t[n]);
      cap_ = n;
    }
  } else {
    heap_.reset();
    cap_ = kInline;
  }
  if (n) std::memmove(data(), p, n * sizeof(std::uint64_t));
  rank_ = n;
}

// The inline array is copied even when the heap is active, which is harmless. o is left as an
// empty, inline shape.
void Shape::move_from(Shape& o) noexcept {
  heap_ = std::move(o.heap_);
  std::memcpy(inline_, o.inline_, sizeof inline_);
  rank_ = o.rank_;
  cap_ = o.cap_;
  o.rank_ = 0;
  o.cap_ = kInline;
}

void Shape::push_back(std::uint64_t d) {
  // Capacity doubles, so a fifth dimension moves from the 4 inline slots to an 8-slot heap buffer.
  if (rank_ == cap_) {
    std::size_t ncap = cap_ * 2;
    std::unique_ptr<std::uint64_t[]> h(new std::uint64_t[ncap]);
    std::memcpy(h.get(), data(), rank_ * sizeof(std::uint64_t));
    heap_ = std::move(h);
    cap_ = ncap;
  }
  data()[rank_++] = d;
}

std::optional<std::uint64_t> Shape::checked_numel() const {
  std::uint64_t n = 1;
  bool zero = false;
  bool overflow = false;
  for (std::size_t i = 0; i < rank_; ++i) {
    std::uint64_t d = data()[i];
    if (d == 0) zero = true;
    // The loop keeps scanning after an overflow, so (2^40, 2^40, 0) still counts 0 elements.
    if (__builtin_mul_overflow(n, d, &n)) overflow = true;
  }
  if (zero) return 0;
  // Byte sizes must fit too (4 bytes an element, and a signed size for indexing).
  if (overflow || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 4) return std::nullopt;
  return n;
}

std::vector<std::uint64_t> Shape::strides() const {
  std::vector<std::uint64_t> s(rank_);
  std::uint64_t acc = 1;
  // Row-major strides come from the innermost dimension outward: (2, 3, 4) gives (12, 4, 1).
  for (std::size_t i = rank_; i-- > 0;) {
    s[i] = acc;
    acc *= data()[i];
  }
  return s;
}

std::optional<Shape> Shape::broadcast(const Shape& a, const Shape& b) {
  std::size_t ra = a.ndim(), rb = b.ndim(), r = std::max(ra, rb);
  Shape out;
  for (std::size_t k = 0; k < r; ++k) {
    // Shapes align on their last dimension and missing leading ones count as 1: (3, 1) with (4)
    // gives (3, 4).
    std::uint64_t da = k >= r - ra ? a[k - (r - ra)] : 1;
    std::uint64_t db = k >= r - rb ? b[k - (r - rb)] : 1;
    if (da == db) out.push_back(da);
    else if (da == 1) out.push_back(db);
    else if (db == 1) out.push_back(da);
    else return std::nullopt;
  }
  return out;
}

Shape Shape::transposed() const {
  Shape s(*this);
  if (rank_ >= 2) {
    s.set(rank_ - 1, dim(rank_ - 2));
    s.set(rank_ - 2, dim(rank_ - 1));
  }
  return s;
}

std::optional<Shape> Shape::reshaped(std::uint64_t count, std::span<const std::int64_t> request) {
  Shape out;
  std::optional<std::size_t> infer;
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < request.size(); ++i) {
    std::int64_t v = request[i];
    if (v == -1) {
      if (infer) return std::nullopt;
      infer = i;
      // 0 is a placeholder until the product of the other sizes is known.
      out.push_back(0);
    } else if (v < 0) {
      return std::nullopt;
    } else {
      out.push_back(static_cast<std::uint64_t>(v));
      p *= static_cast<std::uint64_t>(v);
    }
  }
  if (infer) {
    // Sizes multiplying to 0 leave the inferred size undefined: refuse.
    if (p == 0 || count % p != 0) return std::nullopt;
    // count 12 with request (-1, 4) gives p = 4, so the first size becomes 3.
    out.set(*infer, count / p);
  } else if (p != count) {
    return std::nullopt;
  }
  // A wrapped product could "fit" by accident; the real element count must match.
  auto n = out.checked_numel();
  if (!n || *n != count) return std::nullopt;
  return out;
}

// An axis at or beyond the rank drops nothing and returns a copy.
Shape Shape::without(std::size_t axis) const {
  Shape s;
  for (std::size_t i = 0; i < rank_; ++i)
    if (i != axis) s.push_back(data()[i]);
  return s;
}

std::string Shape::text() const {
  std::string s = "(";
  for (std::size_t i = 0; i < rank_; ++i) {
    if (i) s += ", ";
    s += std::to_string(data()[i]);
  }
  s += ")";
  return s;
}

}  // namespace ozmir
