// The llama-server option words the launch planning writes or recognises,
// in one place so that the builders and the help parser cannot drift apart.
#pragma once

#include <string_view>

namespace mvd::server_options {

// Written by the planning, each followed by its value unless noted.
inline constexpr std::string_view kCtxSize = "--ctx-size";
inline constexpr std::string_view kDevice = "--device";
inline constexpr std::string_view kSplitMode = "--split-mode";
inline constexpr std::string_view kTensorSplit = "--tensor-split";
inline constexpr std::string_view kNGpuLayers = "--n-gpu-layers";
inline constexpr std::string_view kFit = "--fit";
inline constexpr std::string_view kParallel = "--parallel";
inline constexpr std::string_view kNoMmap = "--no-mmap";  // no value
inline constexpr std::string_view kLoadMode = "--load-mode";
inline constexpr std::string_view kCpuMoe = "--cpu-moe";  // no value
inline constexpr std::string_view kNCpuMoe = "--n-cpu-moe";
inline constexpr std::string_view kCacheRam = "--cache-ram";

// Only recognised in base arguments: short forms and aliases.
inline constexpr std::string_view kNglShort = "-ngl";
inline constexpr std::string_view kDeviceShort = "-dev";
inline constexpr std::string_view kLoadModeShort = "-lm";
inline constexpr std::string_view kCacheRamShort = "-cram";
inline constexpr std::string_view kMainGpu = "--main-gpu";
inline constexpr std::string_view kGpuLayers = "--gpu-layers";
inline constexpr std::string_view kMmap = "--mmap";  // no value

// Every word above: what a full command line may carry of the planning.
inline constexpr std::string_view kAll[] = {kCtxSize,  kDevice,    kSplitMode,     kTensorSplit,   kNGpuLayers,
                                            kFit,      kParallel,  kNoMmap,        kLoadMode,      kCpuMoe,
                                            kNCpuMoe,  kCacheRam,  kNglShort,      kDeviceShort,   kLoadModeShort,
                                            kCacheRamShort, kMainGpu, kGpuLayers, kMmap};

}  // namespace mvd::server_options
