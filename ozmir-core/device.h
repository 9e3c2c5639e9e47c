// Device (host or GPU adapter index), DType, and the per-thread default device.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ozmir {

enum class DType : std::uint8_t { F16 = 0, F32 = 1, F64 = 2, I32 = 3, I64 = 4, U32 = 5, Bool = 6 };
std::string_view dtype_text(DType d);

struct Device {
  enum class Kind : std::uint8_t { Cpu, Gpu };
  Kind kind = Kind::Cpu;
  std::uint64_t index = 0;

  static Device cpu() { return {Kind::Cpu, 0}; }
  static Device gpu(std::uint64_t i) { return {Kind::Gpu, i}; }
  bool is_cpu() const { return kind == Kind::Cpu; }
  bool is_gpu() const { return kind == Kind::Gpu; }
  std::string text() const;  // "cpu", "vulkan:0"

  friend bool operator==(const Device& a, const Device& b) {
    return a.kind == b.kind && (a.kind == Kind::Cpu || a.index == b.index);
  }
};

Device default_device();
void set_default_device(Device d);

// The grammar of `device=` arguments; nullopt text selects the thread default.
// On failure returns the message ("Unknown device. Use 'cpu', 'cuda', 'cuda:0', etc."
// or "Invalid device index").
std::expected<Device, std::string> parse_device(std::optional<std::string_view> text);

// The grammar of set_default_device: also accepts "auto" (GPU 0 when an adapter
// is present, else the host); fails with "Unknown device" or "Invalid device index".
std::expected<Device, std::string> parse_device_setting(std::string_view text);

}  // namespace ozmir
