/*
 * Builds the user-facing text of a GpuError: each kind gets a fixed prefix, followed by the stored
 * text or, for a size mismatch, the expected and actual sizes.
 */
#include "ozmir-gpu/error.h"

namespace ozmir {

std::string GpuError::message() const {
  switch (kind) {
    case Kind::NoAdapter: return "No suitable GPU adapter found";
    case Kind::DeviceRequest: return "Failed to request GPU device: " + text;
    case Kind::BufferMapping: return "Buffer mapping failed: " + text;
    case Kind::ShaderCompilation: return "Shader compilation failed: " + text;
    case Kind::BufferSizeMismatch:
      // With expected 16 and actual 12 this reads "Buffer size mismatch: expected 16, got 12".
      return "Buffer size mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(actual);
    case Kind::InvalidOperation: return "Invalid operation: " + text;
  }
  // Reached only when kind holds a value outside the listed enumerators; the message is then
  // empty.
  return {};
}

}  // namespace ozmir
