#include "ozmir-gpu/buffer.h"

namespace ozmir {
GpuResult<GpuBuffer> GpuBuffer::create(const GpuContextPtr&, std::size_t) { return std::unexpected(GpuError::no_adapter()); }
GpuResult<GpuBuffer> GpuBuffer::from_bytes(const GpuContextPtr&, std::span<const std::byte>) { return std::unexpected(GpuError::no_adapter()); }
GpuBuffer::GpuBuffer(GpuBuffer&& o) noexcept : ctx_(std::move(o.ctx_)), buffer_(o.buffer_), size_(o.size_) { o.buffer_ = nullptr; o.size_ = 0; }
GpuBuffer& GpuBuffer::operator=(GpuBuffer&& o) noexcept { std::swap(ctx_, o.ctx_); std::swap(buffer_, o.buffer_); std::swap(size_, o.size_); return *this; }
GpuBuffer::~GpuBuffer() = default;
GpuResult<void> GpuBuffer::write(std::span<const std::byte>) const { return std::unexpected(GpuError::no_adapter()); }
GpuResult<std::vector<std::byte>> GpuBuffer::read() const { return std::unexpected(GpuError::no_adapter()); }
GpuResult<void> GpuBuffer::read_floats(float*) const { return std::unexpected(GpuError::no_adapter()); }
}
