// GpuError: the error kind of the GPU backend. TensorError (ozmir-core) wraps it
// unchanged, so the texts here are what a Python user reads after "GPU error: ".
#pragma once
#include <cstddef>
#include <expected>
#include <string>

namespace ozmir {

struct GpuError {
  enum class Kind {
    NoAdapter,           // "No suitable GPU adapter found"
    DeviceRequest,       // "Failed to request GPU device: " + text
    BufferMapping,       // "Buffer mapping failed: " + text
    ShaderCompilation,   // "Shader compilation failed: " + text
    BufferSizeMismatch,  // "Buffer size mismatch: expected {expected}, got {actual}"
    InvalidOperation,    // "Invalid operation: " + text (validation errors of the API)
  };
  Kind kind = Kind::NoAdapter;
  std::string text;
  std::size_t expected = 0;
  std::size_t actual = 0;

  static GpuError no_adapter() { return {Kind::NoAdapter, {}, 0, 0}; }
  static GpuError device_request(std::string t) { return {Kind::DeviceRequest, std::move(t), 0, 0}; }
  static GpuError buffer_mapping(std::string t) { return {Kind::BufferMapping, std::move(t), 0, 0}; }
  static GpuError invalid_operation(std::string t) { return {Kind::InvalidOperation, std::move(t), 0, 0}; }
  // Every GPU call in a child made by fork() from a process that had a GPU.
  static GpuError forked_child() {
    return invalid_operation("GPU unusable in a forked child process; use the spawn start method");
  }

  std::string message() const;  // display text
};

template <class T>
using GpuResult = std::expected<T, GpuError>;

}  // namespace ozmir
