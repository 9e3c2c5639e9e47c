// The GPU branches of Tensor: upload into a new GPU storage and context lookup.
#include "ozmir-core/tensor.h"

namespace ozmir {

Result<GpuContextPtr> context_for(Device device, bool create_backend) {
  auto b = create_backend ? backend() : current_backend();
  if (!b) return fail(b.error());
  auto ctx = (*b)->context(static_cast<std::size_t>(device.index));
  if (!ctx) return fail(ctx.error());
  return *ctx;
}

Result<std::shared_ptr<Storage>> upload_storage(std::span<const float> data, Device device) {
  OZ_TRY(GpuContextPtr ctx, context_for(device, /*create_backend=*/true));
  auto buf = GpuBuffer::from_floats(ctx, data);
  if (!buf) return fail(buf.error());
  return Storage::gpu(std::move(*buf));
}

}  // namespace ozmir
