// The discrete-GPU hint of the Windows library. On laptops with two GPUs the NVIDIA driver
// reads this exported data symbol from the loaded libraries and, when it holds 1, runs the
// process's CUDA work on the NVIDIA GPU instead of the integrated one. Linux builds have no
// such switch: the unit is empty there.
#if defined(_WIN32)

extern "C" {
// The driver reads a 32-bit DWORD; unsigned long is 32 bits on Windows.
__declspec(dllexport) unsigned long NvOptimusEnablementCuda = 1;
}

#endif
