// State dictionaries in safetensors files.
#pragma once
#include <map>
#include <string>
#include <unordered_map>

#include "ozmir-core/tensor.h"

namespace ozmir {

using StateDict = std::unordered_map<std::string, Tensor>;

Status save_safetensors(const StateDict& map, const std::string& path);
Result<StateDict> load_safetensors(const std::string& path, Device device);

}  // namespace ozmir
