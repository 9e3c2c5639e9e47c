/*
 * Gives text names to element types and devices, and parses device strings against a per-thread
 * default device. parse_device serves device= arguments and parse_device_setting serves the
 * default setting; both accept "cpu", the bare GPU names and indexed "cuda:N"/"vulkan:N", and only
 * the setting accepts "auto".
 */
#include "ozmir-core/device.h"

#include "ozmir-gpu/backend.h"

namespace ozmir {

std::string_view dtype_text(DType d) {
  switch (d) {
    case DType::F16: return "f16";
    case DType::F32: return "f32";
    case DType::F64: return "f64";
    case DType::I32: return "i32";
    case DType::I64: return "i64";
    case DType::U32: return "u32";
    case DType::Bool: return "bool";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  return "?";
}

std::string Device::text() const {
  // A GPU always prints with the "vulkan:" prefix, so a device parsed from "cuda:2" prints as
  // "vulkan:2".
  return is_cpu() ? std::string("cpu") : "vulkan:" + std::to_string(index);
}

namespace {
// Each thread starts at the host, and set_default_device changes only the calling thread's
// default.
thread_local Device t_default = Device::cpu();

// "cuda:N" / "vulkan:N": the piece between the first ':' and the next one.
std::expected<Device, std::string> parse_index(std::string_view text) {
  auto colon = text.find(':');
  std::string_view piece = text.substr(colon + 1);
  // Digits stop at a second colon, so "cuda:3:x" gives index 3.
  if (auto next = piece.find(':'); next != std::string_view::npos) piece = piece.substr(0, next);
  // A single leading '+' is allowed, so "vulkan:+1" gives 1.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::unexpected(std::string("Invalid device index"));
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::unexpected(std::string("Invalid device index"));
    // A value past 64 bits fails instead of wrapping.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::unexpected(std::string("Invalid device index"));
  }
  return Device::gpu(v);
}

bool has_index_prefix(std::string_view t) { return t.starts_with("cuda:") || t.starts_with("vulkan:"); }
bool is_gpu_name(std::string_view t) { return t == "gpu" || t == "cuda" || t == "vulkan"; }
}  // namespace

Device default_device() { return t_default; }
void set_default_device(Device d) { t_default = d; }

std::expected<Device, std::string> parse_device(std::optional<std::string_view> text) {
  if (!text) return t_default;
  std::string_view t = *text;
  if (t == "cpu") return Device::cpu();
  if (is_gpu_name(t)) return Device::gpu(0);
  if (has_index_prefix(t)) return parse_index(t);
  return std::unexpected(std::string("Unknown device. Use 'cpu', 'cuda', 'cuda:0', etc."));
}

std::expected<Device, std::string> parse_device_setting(std::string_view t) {
  if (t == "cpu") return Device::cpu();
  if (is_gpu_name(t)) return Device::gpu(0);
  // Whether an adapter exists is checked when the setting is parsed, not when the device is used.
  if (t == "auto") return gpu_is_available() ? Device::gpu(0) : Device::cpu();
  if (has_index_prefix(t)) return parse_index(t);
  return std::unexpected(std::string("Unknown device"));
}

}  // namespace ozmir
