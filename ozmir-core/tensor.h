// Tensor: a cheap handle to f32 elements on the host or on a GPU.
//
// Fields: device, shared storage, id, shape, requires_grad, dtype. Clones share
// storage and id; reshape shares storage with a fresh id; transpose copies.
// Only assign() changes stored elements. Host storage carries a reader-writer
// lock (shared for reads, exclusive for assign); GPU storage is ordered by the
// GPU queue.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "ozmir-core/device.h"
#include "ozmir-core/error.h"
#include "ozmir-core/shape.h"
#include "ozmir-gpu/buffer.h"

namespace ozmir {

class Storage {
 public:
  // Uninitialised, 64-byte aligned host storage for n floats. Throws
  // std::bad_alloc when memory runs out (the binding maps it to MemoryError).
  static std::shared_ptr<Storage> host(std::size_t n);
  static std::shared_ptr<Storage> gpu(GpuBuffer buffer);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  bool is_host() const { return !gpu_.has_value(); }
  std::size_t size() const { return n_; }  // element count
  float* host_data() const { return host_; }
  std::shared_mutex& mutex() const { return mu_; }
  const GpuBuffer& gpu_buffer() const { return *gpu_; }

 private:
  Storage() = default;
  float* host_ = nullptr;
  std::size_t n_ = 0;
  mutable std::shared_mutex mu_;
  std::optional<GpuBuffer> gpu_;
};

// Write access to one host storage and read access to another, distinct one,
// locked in address order so that two opposite writers cannot deadlock.
class WriteReadLock {
 public:
  WriteReadLock(Storage& dst, const Storage& src)
      : write_(dst.mutex(), std::defer_lock), read_(src.mutex(), std::defer_lock) {
    if (&dst.mutex() < &src.mutex()) {
      write_.lock();
      read_.lock();
    } else {
      read_.lock();
      write_.lock();
    }
  }

 private:
  std::unique_lock<std::shared_mutex> write_;
  std::shared_lock<std::shared_mutex> read_;
};

// Read access to a tensor's elements on the host: borrows host storage under
// its shared lock (no copy), or owns the values read back from a GPU.
class HostView {
 public:
  HostView() = default;
  const float* data() const { return p_; }
  std::size_t size() const { return n_; }
  const float& operator[](std::size_t i) const { return p_[i]; }

 private:
  friend class Tensor;
  std::shared_lock<std::shared_mutex> lock_;
  std::vector<float> owned_;
  const float* p_ = nullptr;
  std::size_t n_ = 0;
};

class Tensor {
 public:
  Tensor() = default;

  // ---- creation (fresh id, requires_grad false, dtype F32) ----
  static Result<Tensor> from_slice(std::span<const float> data, const Shape& shape, Device device);
  static Result<Tensor> zeros(const Shape& shape, Device device);
  static Result<Tensor> ones(const Shape& shape, Device device);
  static Result<Tensor> full(const Shape& shape, float value, Device device);
  static Result<Tensor> rand(const Shape& shape, Device device);
  static Result<Tensor> randn(const Shape& shape, Device device);
  // Wraps a buffer a kernel has filled. Never fails.
  static Tensor from_gpu_buffer(GpuBuffer buffer, const Shape& shape, Device device, DType dtype = DType::F32);
  // A host tensor with uninitialised elements, for operations to fill through
  // mutable_host_data() before handing it out. Fails only when the byte size
  // of the shape overflows.
  static Result<Tensor> uninit(const Shape& shape);

  // ---- inspection ----
  const Shape& shape() const { return shape_; }
  Device device() const { return device_; }
  DType dtype() const { return dtype_; }
  std::size_t ndim() const { return shape_.ndim(); }
  std::uint64_t numel() const { return shape_.numel(); }
  std::uint64_t id() const { return id_; }
  bool requires_grad() const { return requires_grad_; }
  void set_requires_grad(bool v) { requires_grad_ = v; }

  Result<std::vector<float>> to_vec() const;
  Result<float> item() const;
  Result<HostView> host_view() const;
  // Unsynchronised pointer into host storage; only for a tensor just created
  // by uninit() that no one else holds yet.
  float* mutable_host_data() const { return storage_->host_data(); }
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // ---- GPU access ----
  Result<GpuContextPtr> gpu_context() const;  // Unsupported "Tensor is on CPU" for host tensors
  const GpuBuffer& gpu_buffer() const;        // callers check the device first

  // ---- derivation ----
  Result<Tensor> reshape(std::span<const std::int64_t> request) const;
  Result<Tensor> reshape_to(const Shape& shape) const;  // exact shape, same element count
  Result<Tensor> transpose() const;
  Tensor clone() const { return *this; }

  // ---- in-place overwrite ----
  Status assign(const Tensor& source) const;

  // ---- text ----
  std::string display() const;  // Python str()
  std::string debug() const;    // Tensor((2, 3), dtype=f32, device=cpu, grad=false)

  static std::uint64_t next_id();

 private:
  Tensor(Device d, std::shared_ptr<Storage> s, Shape shape)
      : device_(d), storage_(std::move(s)), id_(next_id()), shape_(std::move(shape)) {}

  Device device_;
  std::shared_ptr<Storage> storage_;
  std::uint64_t id_ = 0;
  Shape shape_;
  bool requires_grad_ = false;
  DType dtype_ = DType::F32;

  friend Result<std::shared_ptr<Storage>> upload_storage(std::span<const float> data, Device device);
};

// GPU branches of the tensor (tensor_gpu.cpp).
Result<std::shared_ptr<Storage>> upload_storage(std::span<const float> data, Device device);
Result<GpuContextPtr> context_for(Device device, bool create_backend);

// Element count of a shape, or InvalidArgument when its byte size overflows.
Result<std::size_t> checked_numel(const Shape& shape);

// Number formatting shared by the text forms (format.cpp).
// Shortest round-trip text of an f32: "1.0", "0.1", "1e-5", "2e20", "NaN", "-inf".
std::string format_f32(float v);
// Shortest round-trip decimal without exponent; whole numbers without a fraction: "0.01", "1", "0.00001".
std::string format_f32_plain(float v);

// Per-thread generator draws (random.cpp).
std::vector<float> uniform_values(std::size_t count);
Result<std::vector<float>> normal_values(std::size_t count, float mean, float std_dev);

}  // namespace ozmir
