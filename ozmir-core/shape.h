// Shape: dimension sizes, outermost first, row-major, no strides.
// Rank <= 4 lives inline (no heap allocation); larger ranks spill to the heap.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ozmir {

class Shape {
 public:
  static constexpr std::size_t kInline = 4;

  Shape() = default;
  Shape(std::initializer_list<std::uint64_t> dims) { assign(dims.begin(), dims.size()); }
  explicit Shape(std::span<const std::uint64_t> dims) { assign(dims.data(), dims.size()); }
  explicit Shape(const std::vector<std::uint64_t>& dims) { assign(dims.data(), dims.size()); }
  Shape(const Shape& o) { assign(o.data(), o.rank_); }
  Shape(Shape&& o) noexcept { move_from(o); }
  Shape& operator=(const Shape& o) {
    if (this != &o) assign(o.data(), o.rank_);
    return *this;
  }
  Shape& operator=(Shape&& o) noexcept {
    if (this != &o) move_from(o);
    return *this;
  }

  std::size_t ndim() const { return rank_; }
  // Product of all sizes (1 for rank 0), plain unsigned multiplication.
  std::uint64_t numel() const {
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < rank_; ++i) n *= data()[i];
    return n;
  }
  // Element count, or nullopt when the product (or its byte size) overflows.
  std::optional<std::uint64_t> checked_numel() const;
  std::span<const std::uint64_t> dims() const { return {data(), rank_}; }
  std::uint64_t dim(std::size_t i) const { return data()[i]; }
  std::uint64_t operator[](std::size_t i) const { return data()[i]; }
  std::vector<std::uint64_t> to_vector() const { return {data(), data() + rank_}; }
  std::vector<std::uint64_t> strides() const;

  static std::optional<Shape> broadcast(const Shape& a, const Shape& b);
  Shape transposed() const;
  static std::optional<Shape> reshaped(std::uint64_t count, std::span<const std::int64_t> request);

  // Mutators used while building shapes.
  void push_back(std::uint64_t d);
  void set(std::size_t i, std::uint64_t d) { data()[i] = d; }
  Shape without(std::size_t axis) const;  // drop one dimension

  std::string text() const;  // "(2, 3)", "(5)", "()"

  friend bool operator==(const Shape& a, const Shape& b) {
    return a.rank_ == b.rank_ && std::equal(a.data(), a.data() + a.rank_, b.data());
  }

 private:
  const std::uint64_t* data() const { return heap_ ? heap_.get() : inline_; }
  std::uint64_t* data() { return heap_ ? heap_.get() : inline_; }
  void assign(const std::uint64_t* p, std::size_t n);
  void move_from(Shape& o) noexcept;

  std::uint64_t inline_[kInline] = {};
  std::unique_ptr<std::uint64_t[]> heap_;
  std::size_t rank_ = 0;
  std::size_t cap_ = kInline;
};

}  // namespace ozmir
