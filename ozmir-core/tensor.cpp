#include "ozmir-core/tensor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ozmir {

namespace {
std::atomic<std::uint64_t> g_next_id{0};
}

std::uint64_t Tensor::next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------- storage

namespace {

// Recently freed large host blocks, kept per thread for the next storage of
// the same size. A training step or a repeated op frees and allocates the
// same sizes over and over; without this, the C library may hand a large
// freed block back to the system (unmapping it, or trimming the heap) and
// the next result of that size pays a page fault and a zeroed page for every
// 4 KiB it writes. Per thread, so no locks (a forked child simply inherits
// the forking thread's blocks); bounded in count and bytes; emptied when the
// thread exits. Sanitizer builds skip it, so that a use after free still
// lands on freed memory.
constexpr std::size_t kReuseMin = 16 * 1024;  // smaller blocks stay with malloc's own bins
constexpr std::size_t kReuseMaxBlock = 32u << 20;
constexpr std::size_t kReuseMaxTotal = 32u << 20;
constexpr std::size_t kReuseSlots = 16;

struct FreedBlocks {  // trivially destructible: usable until the thread's storage goes
  void* p[kReuseSlots];
  std::size_t bytes[kReuseSlots];
  std::size_t count, total;
  bool flusher_armed, closed;
};
constinit thread_local FreedBlocks t_freed{};

void drop_oldest(FreedBlocks& f) {
  std::free(f.p[0]);
  f.total -= f.bytes[0];
  for (std::size_t i = 1; i < f.count; ++i) f.p[i - 1] = f.p[i], f.bytes[i - 1] = f.bytes[i];
  --f.count;
}

// Frees the thread's blocks when it exits; later frees go straight to free().
struct FreedBlocksFlusher {
  ~FreedBlocksFlusher() {
    while (t_freed.count) drop_oldest(t_freed);
    t_freed.closed = true;
  }
};
thread_local FreedBlocksFlusher t_flusher;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuse = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kReuse = false;
#else
constexpr bool kReuse = true;
#endif
#else
constexpr bool kReuse = true;
#endif

// Bytes allocated for n floats: whole cache lines, and whole pages for the
// blocks that may be reused (so that nearby sizes share them).
std::size_t host_bytes(std::size_t n) {
  if (n > (SIZE_MAX - 8192) / sizeof(float)) throw std::bad_alloc();
  std::size_t bytes = n * sizeof(float);
  bytes = (bytes + 63) / 64 * 64;
  if (bytes == 0) bytes = 64;
  if (bytes >= kReuseMin) bytes = (bytes + 4095) / 4096 * 4096;
  return bytes;
}

void* take_freed(std::size_t bytes) {
  FreedBlocks& f = t_freed;
  for (std::size_t i = f.count; i-- > 0;) {
    if (f.bytes[i] != bytes) continue;
    void* p = f.p[i];
    f.total -= bytes;
    for (std::size_t k = i + 1; k < f.count; ++k) f.p[k - 1] = f.p[k], f.bytes[k - 1] = f.bytes[k];
    --f.count;
    return p;
  }
  return nullptr;
}

// Keeps p for reuse, or frees it.
void release_block(void* p, std::size_t bytes) {
  FreedBlocks& f = t_freed;
  if (!kReuse || bytes < kReuseMin || bytes > kReuseMaxBlock || f.closed) {
    std::free(p);
    return;
  }
  if (!f.flusher_armed) {
    (void)&t_flusher;  // first use on this thread: its destructor runs at thread exit
    f.flusher_armed = true;
  }
  while (f.count && (f.count == kReuseSlots || f.total + bytes > kReuseMaxTotal)) drop_oldest(f);
  f.p[f.count] = p;
  f.bytes[f.count] = bytes;
  ++f.count;
  f.total += bytes;
}

}  // namespace

std::shared_ptr<Storage> Storage::host(std::size_t n) {
  const std::size_t bytes = host_bytes(n);
  void* p = kReuse && bytes >= kReuseMin ? take_freed(bytes) : nullptr;
  if (!p) p = std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  std::shared_ptr<Storage> s;
  try {
    s.reset(new Storage());
  } catch (...) {
    release_block(p, bytes);
    throw;
  }
  s->host_ = static_cast<float*>(p);
  s->n_ = n;
  return s;
}

std::shared_ptr<Storage> Storage::gpu(GpuBuffer buffer) {
  std::shared_ptr<Storage> s(new Storage());
  s->n_ = buffer.size() / sizeof(float);
  s->gpu_.emplace(std::move(buffer));
  return s;
}

Storage::~Storage() {
  if (host_) release_block(host_, host_bytes(n_));
}

Result<std::size_t> checked_numel(const Shape& shape) {
  auto n = shape.checked_numel();
  if (!n || *n > SIZE_MAX / sizeof(float))
    return fail(TensorError::invalid_argument("Shape " + shape.text() + " is too large"));
  return static_cast<std::size_t>(*n);
}

// ---------------------------------------------------------------- creation

Result<Tensor> Tensor::from_slice(std::span<const float> data, const Shape& shape, Device device) {
  OZ_TRY(std::size_t n, checked_numel(shape));
  if (data.size() != n)
    return fail(TensorError::shape_mismatch(std::to_string(n) + " elements", std::to_string(data.size()) + " elements"));
  if (device.is_cpu()) {
    auto s = Storage::host(n);
    if (n) std::memcpy(s->host_data(), data.data(), n * sizeof(float));
    return Tensor(device, std::move(s), shape);
  }
  OZ_TRY(auto s, upload_storage(data, device));
  return Tensor(device, std::move(s), shape);
}

Result<Tensor> Tensor::uninit(const Shape& shape) {
  OZ_TRY(std::size_t n, checked_numel(shape));
  return Tensor(Device::cpu(), Storage::host(n), shape);
}

Result<Tensor> Tensor::full(const Shape& shape, float value, Device device) {
  OZ_TRY(std::size_t n, checked_numel(shape));
  if (device.is_cpu()) {
    auto s = Storage::host(n);
    float* p = s->host_data();
    for (std::size_t i = 0; i < n; ++i) p[i] = value;
    return Tensor(device, std::move(s), shape);
  }
  std::vector<float> v(n, value);
  return from_slice(v, shape, device);
}

Result<Tensor> Tensor::zeros(const Shape& shape, Device device) { return full(shape, 0.0f, device); }
Result<Tensor> Tensor::ones(const Shape& shape, Device device) { return full(shape, 1.0f, device); }

Result<Tensor> Tensor::rand(const Shape& shape, Device device) {
  OZ_TRY(std::size_t n, checked_numel(shape));
  std::vector<float> v = uniform_values(n);
  return from_slice(v, shape, device);
}

Result<Tensor> Tensor::randn(const Shape& shape, Device device) {
  OZ_TRY(std::size_t n, checked_numel(shape));
  OZ_TRY(std::vector<float> v, normal_values(n, 0.0f, 1.0f));
  return from_slice(v, shape, device);
}

Tensor Tensor::from_gpu_buffer(GpuBuffer buffer, const Shape& shape, Device device, DType dtype) {
  Tensor t(device, Storage::gpu(std::move(buffer)), shape);
  t.dtype_ = dtype;
  return t;
}

// ---------------------------------------------------------------- inspection

Result<HostView> Tensor::host_view() const {
  HostView v;
  if (storage_->is_host()) {
    v.lock_ = std::shared_lock(storage_->mutex());
    v.p_ = storage_->host_data();
    v.n_ = storage_->size();
    return v;
  }
  v.owned_.resize(storage_->size());
  if (!v.owned_.empty()) {
    auto r = storage_->gpu_buffer().read_floats(v.owned_.data());
    if (!r) return fail(r.error());
  }
  v.p_ = v.owned_.data();
  v.n_ = v.owned_.size();
  return v;
}

Result<std::vector<float>> Tensor::to_vec() const {
  if (storage_->is_host()) {
    std::shared_lock lock(storage_->mutex());
    return std::vector<float>(storage_->host_data(), storage_->host_data() + storage_->size());
  }
  std::vector<float> out(storage_->size());
  if (!out.empty()) {
    auto r = storage_->gpu_buffer().read_floats(out.data());
    if (!r) return fail(r.error());
  }
  return out;
}

Result<float> Tensor::item() const {
  if (numel() != 1) return fail(TensorError::invalid_argument("item() requires tensor with exactly one element"));
  OZ_TRY(auto v, host_view());
  return v[0];
}

const GpuBuffer& Tensor::gpu_buffer() const { return storage_->gpu_buffer(); }

Result<GpuContextPtr> Tensor::gpu_context() const {
  if (device_.is_cpu()) return fail(TensorError::unsupported("Tensor is on CPU"));
  return context_for(device_, /*create_backend=*/false);
}

// ---------------------------------------------------------------- derivation

Result<Tensor> Tensor::reshape(std::span<const std::int64_t> request) const {
  auto s = Shape::reshaped(numel(), request);
  if (!s) {
    std::string req = "[";
    for (std::size_t i = 0; i < request.size(); ++i) {
      if (i) req += ", ";
      req += std::to_string(request[i]);
    }
    req += "]";
    return fail(TensorError::invalid_argument("Cannot reshape " + shape_.text() + " to " + req));
  }
  return reshape_to(*s);
}

Result<Tensor> Tensor::reshape_to(const Shape& shape) const {
  auto n = shape.checked_numel();
  if (!n || *n != numel())
    return fail(TensorError::invalid_argument("Cannot reshape " + shape_.text() + " to " + shape.text()));
  Tensor t(device_, storage_, shape);
  t.requires_grad_ = requires_grad_;
  t.dtype_ = dtype_;
  return t;
}

Result<Tensor> Tensor::transpose() const {
  std::size_t r = ndim();
  if (r < 2) return fail(TensorError::invalid_argument("transpose requires at least 2D tensor"));
  std::size_t rows = shape_[r - 2], cols = shape_[r - 1];
  std::size_t mat = rows * cols;
  std::size_t batch = mat ? numel() / mat : 0;
  Shape out_shape = shape_.transposed();
  Result<Tensor> out = [&]() -> Result<Tensor> {
    OZ_TRY(auto src, host_view());
    OZ_TRY(Tensor dst, Tensor::uninit(out_shape));
    const float* s = src.data();
    float* d = dst.mutable_host_data();
    // Blocked so both sides stay in cache for large matrices.
    constexpr std::size_t B = 32;
    for (std::size_t b = 0; b < batch; ++b) {
      const float* sb = s + b * mat;
      float* db = d + b * mat;
      for (std::size_t i0 = 0; i0 < rows; i0 += B)
        for (std::size_t j0 = 0; j0 < cols; j0 += B)
          for (std::size_t i = i0; i < std::min(rows, i0 + B); ++i)
            for (std::size_t j = j0; j < std::min(cols, j0 + B); ++j) db[j * rows + i] = sb[i * cols + j];
    }
    if (device_.is_cpu()) return dst;
    return Tensor::from_slice(std::span<const float>(d, numel()), out_shape, device_);
  }();
  if (!out) return out;
  out->requires_grad_ = requires_grad_;
  out->dtype_ = dtype_;
  return out;
}

// ---------------------------------------------------------------- assign

Status Tensor::assign(const Tensor& source) const {
  if (!(shape_ == source.shape_)) return fail(TensorError::shape_mismatch(shape_.text(), source.shape_.text()));
  if (dtype_ != source.dtype_) return fail(TensorError::invalid_argument("Cannot assign tensor with different dtype"));
  if (!(device_ == source.device_)) return fail(TensorError::invalid_argument("Cannot assign tensor on different device"));
  if (storage_ == source.storage_) return {};  // copying onto itself changes nothing
  if (device_.is_cpu()) {
    WriteReadLock lock(*storage_, *source.storage_);
    std::size_t n = storage_->size();
    if (n) std::memcpy(storage_->host_data(), source.storage_->host_data(), n * sizeof(float));
    return {};
  }
  if (numel() == 0) return {};
  std::vector<float> v(numel());
  auto r = source.storage_->gpu_buffer().read_floats(v.data());
  if (!r) return fail(r.error());
  auto w = storage_->gpu_buffer().write(std::as_bytes(std::span<const float>(v)));
  if (!w) return fail(w.error());
  return {};
}

// ---------------------------------------------------------------- text

std::string Tensor::debug() const {
  return "Tensor(" + shape_.text() + ", dtype=" + std::string(dtype_text(dtype_)) + ", device=" + device_.text() +
         ", grad=" + (requires_grad_ ? "true" : "false") + ")";
}

std::string Tensor::display() const {
  auto v = to_vec();
  if (!v) return debug();
  std::size_t n = v->size();
  std::size_t shown = n > 10 ? 5 : n;
  // A long tensor shows its first five values as a bracketed list inside
  // "tensor([" ... "])": tensor([[1.0, 2.0, 3.0, 4.0, 5.0]..., shape=(2, 6)]).
  std::string s = n > 10 ? "tensor([[" : "tensor([";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) s += ", ";
    s += format_f32((*v)[i]);
  }
  s += "]";
  s += n > 10 ? "..., shape=" : ", shape=";
  s += shape_.text();
  s += n > 10 ? "])" : ")";
  return s;
}

}  // namespace ozmir
