// The CPU device layer: a small CUDA runtime and device environment that runs CUDA C++
// sources, compiled as C++, on the host's cores. Core code includes it only through
// src/core/device/ondrix_gpu.cuh.
#pragma once

#include "cuda_host/types.h"
#include "cuda_host/runtime.h"
#include "cuda_host/device.h"
