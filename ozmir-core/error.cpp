#include "ozmir-core/error.h"

namespace ozmir {

std::string TensorError::message() const {
  switch (kind) {
    case Kind::Gpu: return "GPU error: " + gpu.message();
    case Kind::ShapeMismatch: return "Shape mismatch: expected " + a + ", got " + b;
    case Kind::IncompatibleShapes: return "Incompatible shapes for operation: " + a + " and " + b;
    case Kind::InvalidAxis:
      return "Invalid axis " + std::to_string(axis) + " for tensor with " + std::to_string(rank) + " dimensions";
    case Kind::TypeMismatch: return "Type mismatch: expected " + a + ", got " + b;
    case Kind::DeviceMismatch: return "Device mismatch: tensors on different devices";
    case Kind::Unsupported: return "Operation not supported: " + a;
    case Kind::InvalidArgument: return "Invalid argument: " + a;
    case Kind::IoError: return "IO error: " + a;
    case Kind::SerializationError: return "Serialization error: " + a;
    case Kind::Custom: return "Custom error: " + a;
  }
  return {};
}

std::string TensorError::debug() const {
  switch (kind) {
    case Kind::Gpu: return "Gpu(" + gpu.debug() + ")";
    case Kind::ShapeMismatch: return "ShapeMismatch { expected: " + a + ", actual: " + b + " }";
    case Kind::IncompatibleShapes: return "IncompatibleShapes(" + a + ", " + b + ")";
    case Kind::InvalidAxis: return "InvalidAxis { axis: " + std::to_string(axis) + ", rank: " + std::to_string(rank) + " }";
    case Kind::TypeMismatch: return "TypeMismatch { expected: " + a + ", actual: " + b + " }";
    case Kind::DeviceMismatch: return "DeviceMismatch";
    case Kind::Unsupported: return "Unsupported(" + a + ")";
    case Kind::InvalidArgument: return "InvalidArgument(" + a + ")";
    case Kind::IoError: return "IoError(" + a + ")";
    case Kind::SerializationError: return "SerializationError(" + a + ")";
    case Kind::Custom: return "Custom(" + a + ")";
  }
  return {};
}

}  // namespace ozmir
