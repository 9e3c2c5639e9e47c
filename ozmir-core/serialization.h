// State dictionaries in safetensors files.
#pragma once
#include <map>
#include <string>
#include <unordered_map>

#include "ozmir-core/tensor.h"

namespace ozmir {

using StateDict = std::unordered_map<std::string, Tensor>;

// Called when a blocking open, read or write was interrupted by a signal
// (EINTR). Returns true to give up: the call then fails with an IoError
// ("... Interrupted system call") and keeps nothing of what it read. The
// Python binding installs one that runs the interpreter's signal handlers,
// so Ctrl-C stops a load from a stalled pipe.
using InterruptCheck = bool (*)();

Status save_safetensors(const StateDict& map, const std::string& path, InterruptCheck interrupted = nullptr);
Result<StateDict> load_safetensors(const std::string& path, Device device, InterruptCheck interrupted = nullptr);

}  // namespace ozmir
