/*
 * Builds the user-facing text of a TensorError from its kind. Each kind fills a fixed template
 * from first and second, from axis and rank, or from the nested GPU error's own message.
 */
#include "ozmir-core/error.h"

namespace ozmir {

std::string TensorError::message() const {
  switch (kind) {
    case Kind::Gpu: return "GPU error: " + gpu.message();
    case Kind::ShapeMismatch: return "Shape mismatch: expected " + first + ", got " + second;
    case Kind::IncompatibleShapes: return "Incompatible shapes for operation: " + first + " and " + second;
    case Kind::InvalidAxis:
      return "Invalid axis " + std::to_string(axis) + " for tensor with " + std::to_string(rank) + " dimensions";
    case Kind::TypeMismatch: return "Type mismatch: expected " + first + ", got " + second;
    case Kind::DeviceMismatch: return "Device mismatch: tensors on different devices";
    case Kind::Unsupported: return "Operation not supported: " + first;
    case Kind::InvalidArgument: return "Invalid argument: " + first;
    case Kind::IoError: return "IO error: " + first;
    case Kind::SerializationError: return "Serialization error: " + first;
    case Kind::Custom: return "Custom error: " + first;
  }
  // Reached only for a kind outside the enumerators, which yields an empty message.
  return {};
}

}  // namespace ozmir
