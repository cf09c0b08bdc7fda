/* C checks of the frame calls (c_api_checks.c): NULL when a check holds, else its failure. */
#ifndef ONDRIX_TESTS_C_API_CHECKS_H
#define ONDRIX_TESTS_C_API_CHECKS_H

#ifdef __cplusplus
extern "C" {
#endif

const char* c_check_result_names(void);
const char* c_check_versions(void);
const char* c_check_last_error_per_thread(void);
const char* c_check_context_lifecycle(void);
const char* c_check_telemetry(void);
const char* c_check_gpu_summary(void);
const char* c_check_vram_cap(void);
const char* c_check_fluid_lifecycle(void);

int ondrix_abi_layout_checked_as_c(void);
int ondrix_abi_layout_checked_as_cpp(void);

#ifdef __cplusplus
}
#endif

#endif
