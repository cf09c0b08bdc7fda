/* Sizes and field offsets of the frame cache's public records. Compiled as C here and
 * included by oxc_format_test.cpp, so both compilers check them. */
#include <stddef.h>

#include "ondrix_core.h"

#ifdef __cplusplus
/* static_assert is a keyword in C++, so this branch needs no extra header. */
#define OXC_RECORD_CHECK static_assert
#else
/* C11 spells the keyword _Static_assert; the other spelling would need <assert.h>, which is not
   included here. In both languages a mismatch stops the build, before any test can run. */
#define OXC_RECORD_CHECK _Static_assert
#endif

/* Size and offsets catch different changes: swapping two fields can keep the size but move an
   offset, while a field appended at the end leaves every offset alone and shows up in the size. */
OXC_RECORD_CHECK(sizeof(OndrixCacheDesc) == 72, "OndrixCacheDesc is 72 bytes");
OXC_RECORD_CHECK(offsetof(OndrixCacheDesc, velocity_quantum) == 24, "OndrixCacheDesc.velocity_quantum");
OXC_RECORD_CHECK(offsetof(OndrixCacheDesc, mode) == 36, "OndrixCacheDesc.mode");
OXC_RECORD_CHECK(offsetof(OndrixCacheDesc, directory_utf8) == 40, "OndrixCacheDesc.directory_utf8");
OXC_RECORD_CHECK(offsetof(OndrixCacheDesc, prefix_utf8) == 48, "OndrixCacheDesc.prefix_utf8");
OXC_RECORD_CHECK(offsetof(OndrixCacheDesc, cache_flip) == 56, "OndrixCacheDesc.cache_flip");
/* Four bytes remain from 68 to the end at 72, so widening ring_slots beyond that breaks the size
   check even though its own offset stays put. */
OXC_RECORD_CHECK(offsetof(OndrixCacheDesc, ring_slots) == 68, "OndrixCacheDesc.ring_slots");

OXC_RECORD_CHECK(sizeof(OndrixCacheStatus) == 72, "OndrixCacheStatus is 72 bytes");
OXC_RECORD_CHECK(offsetof(OndrixCacheStatus, oxc_queued) == 20, "OndrixCacheStatus.oxc_queued");
OXC_RECORD_CHECK(offsetof(OndrixCacheStatus, last_write_ms) == 24, "OndrixCacheStatus.last_write_ms");
OXC_RECORD_CHECK(offsetof(OndrixCacheStatus, last_frame_bytes) == 32, "OndrixCacheStatus.last_frame_bytes");
OXC_RECORD_CHECK(offsetof(OndrixCacheStatus, oxc_written) == 40, "OndrixCacheStatus.oxc_written");
OXC_RECORD_CHECK(offsetof(OndrixCacheStatus, last_read_ms) == 48, "OndrixCacheStatus.last_read_ms");
/* The 16 bytes from 48 to 64 hold last_read_ms and whatever follows it; a change in their total
   width shows up here. */
OXC_RECORD_CHECK(offsetof(OndrixCacheStatus, total_bytes) == 64, "OndrixCacheStatus.total_bytes");

OXC_RECORD_CHECK(sizeof(OndrixCacheFrameView) == 320, "OndrixCacheFrameView is 320 bytes");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, origin) == 32, "OndrixCacheFrameView.origin");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, flags) == 56, "OndrixCacheFrameView.flags");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, read_ms) == 72, "OndrixCacheFrameView.read_ms");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, file_size) == 80, "OndrixCacheFrameView.file_size");
/* The span from flip_count at 88 to flip_pscale at 160 is 72 bytes, and the one from ww_count at
   168 to ww_density at 264 is 96. A field added or widened inside a span moves the check that
   closes it. */
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, flip_count) == 88, "OndrixCacheFrameView.flip_count");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, flip_pscale) == 160, "OndrixCacheFrameView.flip_pscale");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, ww_count) == 168, "OndrixCacheFrameView.ww_count");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, ww_density) == 264, "OndrixCacheFrameView.ww_density");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, mesh_vertex_count) == 272, "OndrixCacheFrameView.mesh_vertex_count");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, mesh_positions_xyz) == 280, "OndrixCacheFrameView.mesh_positions_xyz");
OXC_RECORD_CHECK(offsetof(OndrixCacheFrameView, mesh_tri_indices) == 312, "OndrixCacheFrameView.mesh_tri_indices");


OXC_RECORD_CHECK(sizeof(OndrixCacheWriteRequest) == 72, "OndrixCacheWriteRequest is 72 bytes");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, output_path_utf8) == 8, "OndrixCacheWriteRequest.output_path_utf8");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, format) == 16, "OndrixCacheWriteRequest.format");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, frame_idx) == 28, "OndrixCacheWriteRequest.frame_idx");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, default_age) == 32, "OndrixCacheWriteRequest.default_age");
/* The reserved fields carry their offsets, 40 and 64, in their names, so moving one means renaming
   it as well. */
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, reserved_40) == 40, "OndrixCacheWriteRequest.reserved_40");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, fluid) == 48, "OndrixCacheWriteRequest.fluid");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, ww) == 56, "OndrixCacheWriteRequest.ww");
OXC_RECORD_CHECK(offsetof(OndrixCacheWriteRequest, reserved_64) == 64, "OndrixCacheWriteRequest.reserved_64");

#undef OXC_RECORD_CHECK
