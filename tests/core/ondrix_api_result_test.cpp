// Mapping of exceptions to result codes at the C boundary and the CUDA error type's message.
#include <new>
#include <stdexcept>

#include "test_support.h"

using namespace ondrix_test;

namespace {

TEST(TranslateException, MapsByTypeAndCudaCode) {
  struct Case {
    cudaError_t code;
    OndrixResult expected;
  };
  const Case cases[] = {
      {cudaErrorMemoryAllocation, ONDRIX_ERR_OUT_OF_VRAM},
      {cudaErrorInsufficientDriver, ONDRIX_ERR_NO_CUDA_DEVICE},
      {cudaErrorNoDevice, ONDRIX_ERR_NO_CUDA_DEVICE},
      {cudaErrorIllegalAddress, ONDRIX_ERR_CUDA_FAILURE},
      {cudaErrorInvalidValue, ONDRIX_ERR_CUDA_FAILURE},
  };
  for (const Case& c : cases) {
    const OndrixCudaError e(c.code, "src/flip/flip_solver", 12);
    ondrix_clear_last_error();
    EXPECT_EQ(translate_exception(e), c.expected) << static_cast<int>(c.code);
    EXPECT_EQ(last_error(), e.what());
    EXPECT_EQ(e.code, c.code);
  }

  // A page-locked host allocation that failed is host memory running out; its other
  // failures map as any CUDA failure.
  const OndrixHostMemoryError pinned(cudaErrorMemoryAllocation, "src/flip/flip_solver", 237);
  EXPECT_EQ(translate_exception(pinned), ONDRIX_ERR_OUT_OF_HOST_MEM);
  EXPECT_EQ(last_error(), "CUDA error at src/flip/flip_solver:237 -> out of memory (2) while allocating page-locked host memory");
  EXPECT_EQ(translate_exception(OndrixHostMemoryError(cudaErrorNoDevice, "src/flip/flip_solver", 237)),
            ONDRIX_ERR_NO_CUDA_DEVICE);

  EXPECT_EQ(translate_exception(std::bad_alloc()), ONDRIX_ERR_OUT_OF_HOST_MEM);
  EXPECT_EQ(last_error(), std::bad_alloc().what());

  const std::runtime_error limit("Grid dimensions exceed 32-bit index limit (4294967296 cells)");
  EXPECT_EQ(translate_exception(limit), ONDRIX_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "Grid dimensions exceed 32-bit index limit (4294967296 cells)");
  EXPECT_EQ(translate_exception(std::logic_error("other")), ONDRIX_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "other");
}

TEST(OndrixCudaError, MessageNamesUnitLineAndCudaText) {
  const OndrixCudaError e(cudaErrorMemoryAllocation, "src/core/api/ondrix_core_internal", 90);
  EXPECT_STREQ(e.what(), "CUDA error at src/core/api/ondrix_core_internal:90 -> out of memory (2)");
  const std::runtime_error& base = e;  // derives from std::runtime_error
  EXPECT_STREQ(base.what(), e.what());
}

TEST(OndrixCudaError, CheckMacroThrowsOnlyOnFailure) {
  EXPECT_NO_THROW(ONDRIX_CUDA_CHECK_AT(cudaSuccess, "src/test"));
  try {
    ONDRIX_CUDA_CHECK_AT(cudaErrorNoDevice, "src/test");
    FAIL() << "no throw";
  } catch (const OndrixCudaError& e) {
    EXPECT_EQ(e.code, cudaErrorNoDevice);
    EXPECT_EQ(std::string(e.what()).rfind("CUDA error at src/test:", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" (100)"), std::string::npos) << e.what();
  }
}

TEST(LastError, FormattedTexts) {
  EXPECT_EQ(set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s is NULL.", "out_token"), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "out_token is NULL.");
  EXPECT_EQ(set_last_error(ONDRIX_ERR_IO_FAILURE, "x"), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(last_error(), "x");
}

}  // namespace
