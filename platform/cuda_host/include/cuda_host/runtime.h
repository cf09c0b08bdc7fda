// Host-side CUDA runtime API of the CPU device layer (placeholder; completed with the layer).
#pragma once

#include "cuda_host/types.h"

#define cudaHostAllocDefault 0x00u

const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaMalloc(void** ptr, size_t size);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);
