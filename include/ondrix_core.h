/* Ondrix core: the C interface of the liquid simulator's core library. */
#ifndef ONDRIX_CORE_H
#define ONDRIX_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ONDRIX_CORE_BUILD)
#    define ONDRIX_API __declspec(dllexport)
#  else
#    define ONDRIX_API __declspec(dllimport)
#  endif
#else
#  define ONDRIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================
 * Result codes, last-error text and versions
 * ==================================================================================== */

/* Interface version: the major number in the top byte, the lower bytes zero. */
#define ONDRIX_API_VERSION 0x01000000u
#define ONDRIX_VERSION_STRING "1.0.0"

typedef enum OndrixResult {
  ONDRIX_OK = 0,
  ONDRIX_ERR_INVALID_ARG = -1,
  ONDRIX_ERR_INVALID_HANDLE = -2,
  ONDRIX_ERR_ABI_MISMATCH = -3,
  ONDRIX_ERR_OUT_OF_VRAM = -4,
  ONDRIX_ERR_OUT_OF_HOST_MEM = -5,
  ONDRIX_ERR_CUDA_FAILURE = -6,
  ONDRIX_ERR_NO_CUDA_DEVICE = -7,
  ONDRIX_ERR_NOT_INITIALIZED = -8,
  ONDRIX_ERR_SOLVER_DIVERGED = -9,
  ONDRIX_ERR_IO_FAILURE = -10,
  ONDRIX_ERR_UNSUPPORTED = -11,
  ONDRIX_ERR_BUSY = -12,
  ONDRIX_ERR_INTERNAL = -13,
  ONDRIX_ERR_NOT_IMPLEMENTED = -14,
  ONDRIX_ERR_STALE_TOKEN = -15,
  /* Not a code: keeps the enumeration a signed 32-bit value with every compiler. */
  ONDRIX_RESULT_ENUM_INT32 = 0x7FFFFFFF
} OndrixResult;

/* Name of a result code; "ONDRIX_ERR_UNKNOWN" for any other value. Never NULL. */
ONDRIX_API const char* ondrix_result_to_string(int32_t code);
/* The calling thread's last failure text; "" when there was none. Valid until the same
 * thread's next call that stores or clears a text. A successful call keeps the text. */
ONDRIX_API const char* ondrix_get_last_error(void);
ONDRIX_API void ondrix_clear_last_error(void);
/* ONDRIX_API_VERSION. */
ONDRIX_API uint32_t ondrix_get_api_version(void);
/* "1.0.0". */
ONDRIX_API const char* ondrix_get_version_string(void);

/* ======================================================================================
 * Handles
 *
 * Handles are opaque pointers owned by the caller. Every call looks a handle up in the
 * library's registry before it touches the object, so a destroyed, foreign or wrong-kind
 * handle is refused with ONDRIX_ERR_INVALID_HANDLE. A handle is not the object's address
 * and is never handed out again while the library is loaded; do not dereference it.
 * ==================================================================================== */

/* Kind of an object inside a context (0 matches any kind where a call takes a kind). */
typedef enum OndrixHandleKind {
  ONDRIX_KIND_ANY = 0,
  ONDRIX_KIND_SOURCE = 1,
  ONDRIX_KIND_COLLIDER = 2,
  ONDRIX_KIND_FORCE = 3,
  ONDRIX_KIND_FLUID = 4,
  ONDRIX_KIND_WHITEWATER = 5,
  ONDRIX_KIND_MESH = 6,
  ONDRIX_KIND_CACHE = 7,
  /* Not a kind: keeps the enumeration a signed 32-bit value with every compiler. */
  ONDRIX_KIND_ENUM_INT32 = 0x7FFFFFFF
} OndrixHandleKind;

typedef struct OndrixContext OndrixContext;
typedef OndrixContext* OndrixContextHandle;

/* Handles of the objects of a context, by kind. */
typedef struct OndrixSource OndrixSource;
typedef OndrixSource* OndrixSourceHandle;          /* kind 1 */
typedef struct OndrixCollider OndrixCollider;
typedef OndrixCollider* OndrixColliderHandle;      /* kind 2 */
typedef struct OndrixForce OndrixForce;
typedef OndrixForce* OndrixForceHandle;            /* kind 3 */
typedef struct OndrixFluid OndrixFluid;
typedef OndrixFluid* OndrixFluidHandle;            /* kind 4 */
typedef struct OndrixWhitewater OndrixWhitewater;
typedef OndrixWhitewater* OndrixWhitewaterHandle;  /* kind 5 */
typedef struct OndrixMesher OndrixMesher;
typedef OndrixMesher* OndrixMesherHandle;          /* kind 6 */
typedef struct OndrixCache OndrixCache;
typedef OndrixCache* OndrixCacheHandle;            /* kind 7 */

/* ======================================================================================
 * Contexts
 *
 * A context binds the library to one CUDA device and owns one non-blocking stream and
 * every object created in it. Destroying the context destroys what is left of them.
 * ==================================================================================== */

/* Log sink of a context; called once with level 1 and "OndrixContext initialized." after
 * the context is created. */
typedef void (*OndrixLogCallback)(int32_t level, const char* message, void* user_data);

/* 40 bytes. Fill with ondrix_default_context_desc, then edit. */
typedef struct OndrixContextDesc {
  uint32_t struct_size;            /* sizeof(OndrixContextDesc) */
  uint32_t api_version;            /* ONDRIX_API_VERSION; the top byte must be 1 */
  int32_t cuda_device_id;          /* negative: the device with the most memory */
  uint32_t use_pinned_host_memory; /* nonzero: page-locked host staging buffers */
  int32_t reserved_0;              /* stored, not used */
  /* 4 bytes of padding, written 0 by the default filler */
  OndrixLogCallback log_callback;  /* may be NULL */
  void* log_user_data;             /* third argument of log_callback */
} OndrixContextDesc;

/* Writes the defaults into all 40 bytes; NULL is ignored. */
ONDRIX_API void ondrix_default_context_desc(OndrixContextDesc* desc);
/* desc may be NULL for the defaults. *out_ctx is NULL on failure. */
ONDRIX_API OndrixResult ondrix_create_context(const OndrixContextDesc* desc, OndrixContextHandle* out_ctx);
/* Destroys the context and every object left in it. NULL or unknown contexts are ignored. */
ONDRIX_API void ondrix_destroy_context(OndrixContextHandle ctx);
/* Waits until the context's device is idle (work of other contexts on it included). */
ONDRIX_API OndrixResult ondrix_context_synchronize(OndrixContextHandle ctx);

/* ======================================================================================
 * GPU summary and VRAM particle budget (no context needed, no lock taken)
 * ==================================================================================== */

/* The device a context would pick by default (most global memory, lowest ordinal on a
 * tie). Every pointer may be NULL; name_buf receives at most buf_len - 1 characters and a
 * terminator. Without a device: name "No CUDA Device", zeros, ONDRIX_ERR_NO_CUDA_DEVICE. */
ONDRIX_API OndrixResult ondrix_query_gpu_summary(char* name_buf, size_t buf_len, int32_t* sm_major,
                                                 int32_t* sm_minor, size_t* vram_bytes);
/* FLIP particle count that fits the device memory after a safety reserve (22 % of the
 * total, at least 2.5 GiB, plus 120 bytes per reserve item). Between 262,144 and a cap
 * that depends on the total memory. Pure: queries nothing. */
ONDRIX_API uint64_t ondrix_compute_vram_safe_flip_cap(uint64_t free_bytes, uint64_t total_bytes,
                                                      int64_t reserve_items);

/* ======================================================================================
 * Telemetry
 *
 * Filled by the context call (device part only) and by the telemetry calls of the fluid
 * and whitewater families. struct_size is 424, or 392 for the older form, which ends
 * after mesh_triangle_count; only struct_size bytes are written.
 * ==================================================================================== */

typedef struct OndrixTelemetryInfo {
  uint32_t struct_size;
  int32_t cuda_device_id;
  char gpu_name[128];
  int32_t sm_major;
  int32_t sm_minor;
  int32_t cuda_driver_version;
  int32_t cuda_runtime_version;
  uint64_t vram_total_bytes;
  uint64_t vram_used_bytes;      /* total minus free device memory now */
  uint64_t vram_peak_used_bytes; /* highest use seen by the context */
  uint64_t solver_vram_bytes;
  uint64_t ww_vram_bytes;
  uint64_t mesher_vram_bytes;
  int32_t grid_nx;
  int32_t grid_ny;
  int32_t grid_nz;
  float voxel_size;
  int64_t liquid_cell_count;
  int64_t flip_particle_count;
  int64_t flip_particle_capacity;
  int64_t ww_particle_count;
  int64_t ww_spray_count;
  int64_t ww_foam_count;
  int64_t ww_bubble_count;
  int32_t sim_frame;
  int32_t substeps;
  double sim_time_s;
  int32_t pressure_iterations;
  float pressure_residual;
  float max_speed;
  int32_t particles_in_collider;
  double step_wall_ms;
  double flip_step_ms;
  double ww_step_ms;
  double viewport_download_ms;
  double cache_write_ms;
  double total_step_wall_ms;
  int32_t narrow_band;
  int32_t mg_levels;
  double phase_gpu_ms;
  double mesh_gpu_ms;
  double mesh_download_ms;
  uint32_t mesh_vertex_count;
  uint32_t mesh_triangle_count;
  /* -- end of the 392-byte form -- */
  double collider_gpu_ms;
  uint32_t collider_triangle_count;
  uint32_t boundary_killed_count;
  double ww_gpu_ms;
  int32_t particle_cap_reached;
  uint32_t reserved;
} OndrixTelemetryInfo;

#define ONDRIX_TELEMETRY_INFO_SIZE 424u
#define ONDRIX_TELEMETRY_INFO_SIZE_V0 392u

/* Device part of the telemetry: device, versions and memory; every other field reads 0. */
ONDRIX_API OndrixResult ondrix_context_get_telemetry(OndrixContextHandle ctx, OndrixTelemetryInfo* info);

/* ======================================================================================
 * Tokens
 *
 * A VRAM token names an object of a context by value (its registry slot and that slot's
 * generation); it is valid only with the context that issued it. A live token is one
 * 64-bit number that names a fluid process-wide: (generation << 20) | slot, 0 = none.
 * Both go stale when their object is destroyed; a fluid's live token also when it is
 * reset. Handle values and live tokens belong to one process and one load of the library: a
 * process forked after the load hands out values of its own (on Linux), and neither process
 * accepts the other's.
 * ==================================================================================== */

/* 24 bytes, no struct_size. All zero names nothing. */
typedef struct OndrixVramToken {
  uint64_t slot;       /* index of the object's slot in its context */
  uint64_t generation; /* that slot's generation when the token was made (at least 1) */
  int32_t kind;        /* OndrixHandleKind of the object */
  uint32_t reserved;   /* mark of the exporting context: only that context resolves the token */
} OndrixVramToken;

/* Token of an object of ctx; kind 0 accepts any kind. */
ONDRIX_API OndrixResult ondrix_export_vram_token(OndrixContextHandle ctx, int32_t kind, const void* handle,
                                                 OndrixVramToken* out_token);
/* The object a token names, when ctx is the context that exported it and the object is still
 * the same live object of that kind. *out is NULL on failure; a stale token, or one of
 * another context, answers ONDRIX_ERR_INVALID_HANDLE. */
ONDRIX_API OndrixResult ondrix_resolve_source_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                    OndrixSourceHandle* out);
ONDRIX_API OndrixResult ondrix_resolve_collider_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                      OndrixColliderHandle* out);
ONDRIX_API OndrixResult ondrix_resolve_force_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                   OndrixForceHandle* out);
ONDRIX_API OndrixResult ondrix_resolve_fluid_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                   OndrixFluidHandle* out);
ONDRIX_API OndrixResult ondrix_resolve_ww_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                OndrixWhitewaterHandle* out);
ONDRIX_API OndrixResult ondrix_resolve_mesh_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                  OndrixMesherHandle* out);
ONDRIX_API OndrixResult ondrix_resolve_cache_token(OndrixContextHandle ctx, const OndrixVramToken* token,
                                                   OndrixCacheHandle* out);

/* The fluid's live token, made when it has none. *out_token is 0 when every one of the
 * 2^20 live-token slots is in use; the call then fails with ONDRIX_ERR_BUSY. */
ONDRIX_API OndrixResult ondrix_get_live_token(OndrixFluidHandle fluid, uint64_t* out_token);
/* 1 while the token names a live fluid, else 0. Stores no error text. */
ONDRIX_API int32_t ondrix_is_live_token_valid(uint64_t token);

/* ======================================================================================
 * Fluid family
 *
 * A fluid owns one GPU FLIP solver. Its descriptor, surface tension and the source,
 * collider and force objects bound to it make up the solver's configuration. A change is
 * either structural (the solver is rebuilt at its next use and its particles are lost) or
 * applied to the running solver at once.
 * ==================================================================================== */

/* 76 bytes, no struct_size: the settings of a surface mesh. Fill with
 * ondrix_default_mesher_params. */
typedef struct OndrixMesherParams {
  int32_t output_mode;          /* a fluid's mesh output: 0 particles only, 1 mesh, 2 both */
  float voxel_scale;            /* mesh cell = dx * voxel_scale / oversampling; [0.5, 1.5] */
  float influence_scale;        /* particle support radius factor; [0.5, 3.5] */
  float droplet_scale;          /* size factor of sparse particles; [0.1, 1.5] */
  int32_t smoothing_iters;      /* morphology passes; [0, 5] */
  float collider_offset_cells;  /* surface offset at colliders, mesh cells; [-2, 2] */
  int32_t compute_normals;
  int32_t transfer_velocity;
  int32_t vel_smooth_enable;
  float vel_smooth_min;         /* m/s */
  float vel_smooth_max;         /* m/s */
  float vel_smooth_strength;
  int32_t vel_smooth_invert;
  int32_t vel_smooth_visualize;
  int32_t subtract_colliders;
  float collider_offset;        /* m; [-1, 1] */
  int32_t trim_domain_bounds;
  uint32_t trim_face_mask;      /* bit 0 -X, 1 +X, 2 -Y, 3 +Y, 4 -Z, 5 +Z */
  float oversampling;           /* [1, 16] */
} OndrixMesherParams;

/* Writes the defaults into all 76 bytes; NULL is ignored. */
ONDRIX_API void ondrix_default_mesher_params(OndrixMesherParams* params);

/* 280 bytes: the speed-based smoothing mask of a surface mesh. Fill with
 * ondrix_default_mesher_vel_mask_desc. */
typedef struct OndrixMesherVelMaskDesc {
  uint32_t struct_size; /* 280; the ramp and smooth_iters are used only with this size */
  uint32_t enable;      /* nonzero: smooth where the mask is high */
  float speed_min;      /* m/s where the ramp starts */
  float speed_max;      /* m/s where it ends */
  int32_t smooth_iters; /* smoothing passes of the mask, at most 4 */
  uint32_t invert;      /* nonzero: 1 - mask */
  float ramp_lut[64];   /* mask value over the normalised speed, each in [0, 1] */
} OndrixMesherVelMaskDesc;

/* Writes struct_size 280, speeds 0.2 and 2.5, smooth_iters 2 and the falloff ramp
 * 1 - (3t^2 - 2t^3) at t = i/63; every other byte 0. NULL is ignored. */
ONDRIX_API void ondrix_default_mesher_vel_mask_desc(OndrixMesherVelMaskDesc* desc);

/* 400 bytes: a fluid's descriptor. Fill with ondrix_default_flip_solver_desc, then edit.
 * Values reach the solver clamped, never rejected (apart from the domain at creation). */
typedef struct OndrixFlipSolverDesc {
  uint32_t struct_size;             /* 400 */
  uint32_t api_version;             /* ONDRIX_API_VERSION; not tested by the fluid calls */
  uint32_t enabled;                 /* 0: stepping does nothing */
  float domain_min[3];              /* world minimum corner (m) */
  float domain_max[3];              /* world maximum corner (m) */
  float voxel_size_dx;              /* cell size (m), > 0 at creation */
  int32_t fps;                      /* frame dt = 1/fps when a step gets no dt */
  float time_scale;                 /* multiplies the frame dt (negative counts as 0) */
  uint32_t closed_boundaries_mask;  /* closed walls, bit 0 -X .. bit 5 +Z */
  float gravity[3];                 /* only y is used */
  float reserved_0;
  float flip_pic_blend;             /* PIC fraction of the grid-to-particle transfer */
  float narrow_band_width_voxels;
  float narrow_band_min_depth_m;
  uint32_t reseed;
  int32_t particles_per_cell;
  float surface_density_scale;
  uint32_t surface_density_top_only;
  float interior_density_scale;     /* depth of the surface layer in cells */
  float reseed_min_ratio;
  float reseed_max_ratio;
  uint32_t reseed_force_full;
  float jitter;
  uint32_t seed;
  int32_t emit_mode;                /* 0 initial, 1 continuous */
  uint32_t emit_active;
  float emitter_vel_scale;
  float emitter_add_vel[3];
  uint32_t use_point_vel;
  uint32_t enable_sink;
  uint32_t sink_kills_ww;
  int32_t min_substeps;
  int32_t max_substeps;
  float cfl;
  float advect_cfl;
  int32_t advection_mode;           /* 1 "ballistic_blend", else "grid_rk3" */
  int32_t extrap_iters_pre;
  int32_t extrap_iters_post;
  float collider_phi_depth;
  uint32_t narrow_band;
  float nb_band_width;              /* fallback band width in cells */
  float nb_keep_width;              /* not read */
  float nb_outer_width;             /* not read */
  float nb_margin;
  int32_t pressure_max_iters;
  float pressure_tolerance;
  uint32_t reserved_2;
  uint32_t reserved_3;
  uint32_t reserved_4;
  float velocity_smoothing;
  float wall_friction;
  float surface_oversampling;
  float oversampling_bandwidth;
  uint32_t closed_boundaries_mask2; /* second copy of the closed-wall mask */
  uint32_t reserved_5;
  uint32_t reserved_6;
  float viewport_fraction;          /* not read */
  float particle_radius;            /* m, 0 = automatic */
  uint32_t reserved_7;
  uint32_t reserved_8;
  int64_t max_flip_particles;       /* 0 = automatic */
  uint32_t sort_particles;
  uint32_t reserved_9;
  uint32_t reserved_10;
  uint32_t reserved_11;
  int32_t phi_smooth_iters;
  float phi_smooth_strength;
  float ghost_theta_min;
  float particle_diameter_dx;
  uint32_t profile_phases;
  uint32_t reserved_12;
  OndrixMesherParams mesher;        /* the fluid's own mesh output; output_mode 0 = none */
  uint32_t reserved_13;
} OndrixFlipSolverDesc;

/* Writes the defaults into all 400 bytes; NULL is ignored. */
ONDRIX_API void ondrix_default_flip_solver_desc(OndrixFlipSolverDesc* desc);
/* desc may be NULL for the defaults. *out_fluid is NULL on failure. */
ONDRIX_API OndrixResult ondrix_create_flip_solver(OndrixContextHandle ctx, const OndrixFlipSolverDesc* desc,
                                                  OndrixFluidHandle* out_fluid);
/* NULL, destroyed or unknown handles are ignored. */
ONDRIX_API void ondrix_destroy_flip_solver(OndrixFluidHandle fluid);
/* Rebuilds the solver now (particles restart), with desc when given; renews the live token.
 * When the fluid was rebuilt but its bound whitewaters' initialisation failed, the error text
 * says the fluid was reset; the whitewaters start again at their next step. */
ONDRIX_API OndrixResult ondrix_flip_reset(OndrixFluidHandle fluid, const OndrixFlipSolverDesc* desc);
/* Replaces the descriptor: structural changes rebuild the solver at its next use, the rest
 * applies at once. */
ONDRIX_API OndrixResult ondrix_flip_update_params(OndrixFluidHandle fluid, const OndrixFlipSolverDesc* desc);
/* Bind (or, with NULL, unbind) a source, collider or force object of the fluid's context. */
ONDRIX_API OndrixResult ondrix_flip_set_sources(OndrixFluidHandle fluid, OndrixSourceHandle source);
ONDRIX_API OndrixResult ondrix_flip_set_colliders(OndrixFluidHandle fluid, OndrixColliderHandle collider);
ONDRIX_API OndrixResult ondrix_flip_set_forces(OndrixFluidHandle fluid, OndrixForceHandle forces);
typedef struct OndrixColliderMeshDesc OndrixColliderMeshDesc; /* scene inputs, below */
/* Loads the fluid's collider mesh; NULL or a record with a count of 0 clears it. */
ONDRIX_API OndrixResult ondrix_set_collider_mesh(OndrixFluidHandle fluid, const OndrixColliderMeshDesc* mesh);
/* Loads a signed-distance grid (nx*ny*nz, x fastest, negative inside) on the fluid's
 * collider channel; the velocity grids are optional. NULL sdf or a size <= 0 clears it.
 * combine_mode: 0 replace, 1 union with the mesh. A grid that fits the one held loads in
 * place, allocating nothing; a larger one needs device memory for both while it loads. A
 * load that fails keeps the held grid (the same holds for the mesher's and the whitewater's
 * distance grids). */
ONDRIX_API OndrixResult ondrix_set_collider_sdf_grid(OndrixFluidHandle fluid, const float* sdf, const float* vel_x,
                                                     const float* vel_y, const float* vel_z, int nx, int ny, int nz,
                                                     uint32_t combine_mode);
/* 48 bytes: the fluid's emitter mesh, from which liquid is emitted (continuous emission) or
 * whose inside is the initial liquid (initial emission). Fill with
 * ondrix_default_emitter_mesh_desc. */
typedef struct OndrixEmitterMeshDesc {
  uint32_t struct_size;       /* 48 */
  uint8_t reserved_0[4];
  const float* positions;     /* 3*num_vertices floats, world */
  const float* velocities;    /* optional, 3*num_vertices floats, m/s; used with use_point_vel */
  const uint32_t* indices;    /* 3 per triangle, each < num_vertices */
  uint32_t num_vertices;
  uint32_t num_triangles;     /* either count 0 clears the channel */
  int32_t thin_shell;         /* nonzero: a shell 0.6 cells thick instead of a volume */
  uint8_t reserved_1[4];
} OndrixEmitterMeshDesc;

/* 40 bytes: the fluid's sink mesh, inside which liquid is removed. Fill with
 * ondrix_default_sink_mesh_desc. */
typedef struct OndrixSinkMeshDesc {
  uint32_t struct_size;       /* 40 */
  uint8_t reserved_0[4];
  const float* positions;     /* 3*num_vertices floats, world */
  const uint32_t* indices;    /* 3 per triangle, each < num_vertices */
  uint32_t num_vertices;
  uint32_t num_triangles;     /* either count 0 clears the channel */
  int32_t thin_shell;         /* nonzero: a shell 0.6 cells thick instead of a volume */
  uint8_t reserved_1[4];
} OndrixSinkMeshDesc;

/* Zero the record and set struct_size; NULL is ignored. */
ONDRIX_API void ondrix_default_emitter_mesh_desc(OndrixEmitterMeshDesc* desc);
ONDRIX_API void ondrix_default_sink_mesh_desc(OndrixSinkMeshDesc* desc);
/* Load the fluid's emitter or sink mesh; NULL or a record with a count of 0 clears it. Send
 * a moving mesh again every frame: consecutive uploads give its velocity. */
ONDRIX_API OndrixResult ondrix_set_emitter_mesh(OndrixFluidHandle fluid, const OndrixEmitterMeshDesc* desc);
ONDRIX_API OndrixResult ondrix_set_sink_mesh(OndrixFluidHandle fluid, const OndrixSinkMeshDesc* desc);
/* sigma (N/m): non-finite or negative counts as 0; curvature_mode clamped to [0, 3]. */
ONDRIX_API OndrixResult ondrix_set_surface_tension(OndrixFluidHandle fluid, int enabled, int curvature_mode,
                                                   float sigma);
/* Device part and fluid part of the telemetry record (392 or 424 bytes). */
ONDRIX_API OndrixResult ondrix_flip_get_telemetry(OndrixFluidHandle fluid, OndrixTelemetryInfo* info);

/* Advances the fluid by one frame of the caller's timeline. frame_idx 0 prepares the first
 * frame without advancing time (after stepping, it restarts the simulation, the particles of
 * every whitewater bound to the fluid, manually stepped ones included, dropped as by a
 * reset); any frame > 0
 * advances by dt seconds times the descriptor's time_scale (dt <= 0: 1/fps). Frame numbers
 * need not be consecutive. A fluid that steps a bound whitewater refuses a frame past
 * 67108862, the last a whitewater numbers (ONDRIX_ERR_INVALID_ARG, nothing stepped). A fluid
 * whose descriptor has enabled 0 answers ONDRIX_OK and does nothing. A step that fails before its first substep leaves the fluid at its last good
 * frame, which the next step continues. When a failure has lost a stepped simulation (a step
 * that failed part way, for example when the whitewater's buffers could not grow, or a failed
 * re-initialisation: a restart, a reset or a structural change), the failing call renews the
 * live token, so the old one is stale for every consumer, and drops the particles of every
 * whitewater bound to the fluid; the next step of a frame > 0, also after a download in
 * between, answers ONDRIX_ERR_NOT_INITIALIZED: the fluid was reset to its initial state, with
 * its bound whitewater, and its frames count again from 0. Until that step, a frame-0 step or
 * a reset, the frame writes, exports and reloads of the cache and the explicit whitewater
 * step answer the same for this fluid and write or step nothing. A failed step keeps the
 * cause's code (ONDRIX_ERR_OUT_OF_VRAM, ONDRIX_ERR_CUDA_FAILURE, ...); once the fluid has
 * stepped, its text ends by saying whether the fluid kept its last good frame or lost its
 * simulation. */
ONDRIX_API OndrixResult ondrix_flip_step_frame(OndrixFluidHandle fluid, int32_t frame_idx, float dt);

/* ---- Particle downloads for viewports -------------------------------------------------- */

/* Channel bits of particle downloads, the same in requests and views. */
#define ONDRIX_VIEW_POS 0x1u       /* 3 floats, world position */
#define ONDRIX_VIEW_VEL 0x2u       /* 3 floats */
#define ONDRIX_VIEW_ID 0x4u        /* uint64 */
#define ONDRIX_VIEW_AGE 0x8u       /* float seconds */
#define ONDRIX_VIEW_LIFE 0x10u     /* float; -1 for liquid particles */
#define ONDRIX_VIEW_PSCALE 0x20u   /* float display radius */
#define ONDRIX_VIEW_VORTICITY 0x40u /* 3 floats, curl of the grid velocity */
#define ONDRIX_VIEW_STATE 0x80u    /* uint8, whitewater only: 0 bubble, 1 foam, 2 spray */
#define ONDRIX_VIEW_COLOR 0x200u   /* 3 floats in 0..1 */
#define ONDRIX_VIEW_DENSITY 0x400u /* float, whitewater only */

/* 40 bytes: a thinned download request. Fill with ondrix_default_viewport_download_desc. */
typedef struct OndrixViewportDownloadDesc {
  uint32_t struct_size;   /* 40 */
  float keep_ratio;       /* share of particles kept, chosen by a hash of their ids; <= 0: none */
  int64_t max_points;     /* cap on the returned points; <= 0: no cap */
  int32_t full_download;  /* nonzero: every particle, in solver order */
  uint32_t channel_flags; /* ONDRIX_VIEW_* wanted; positions are always added */
  uint32_t ww_state_mask; /* whitewater: bit 0 spray, 1 foam, 2 bubbles; 0 = all enabled */
  uint32_t seed;          /* seed of the selection hash */
  float color_speed_max;  /* speed (m/s) at the top of the palette; <= 0 means 4.6 */
  int32_t color_mode;     /* 1: speed palette tinted by height; otherwise speed palette */
} OndrixViewportDownloadDesc;

/* 120 bytes: the result of a particle download. The caller sets struct_size; the call
 * rewrites the whole record. Arrays hold count elements (3 floats per point for the xyz
 * channels), are NULL when not produced, and stay valid until the next particle download
 * from the same object or its destruction. */
typedef struct OndrixHostParticleView {
  uint32_t struct_size;   /* 120 */
  uint32_t channel_flags; /* the request's flags with ONDRIX_VIEW_POS added */
  int64_t source_count;   /* particles before thinning */
  int64_t count;          /* points returned */
  uint32_t pinned;        /* 1: arrays in page-locked host memory */
  uint32_t full_download;
  const float* pos_xyz;
  const float* color_rgb;
  const float* vel_xyz;
  const uint64_t* ids;
  const float* age;
  const float* life;
  const float* pscale;
  const float* vorticity_xyz;
  const uint8_t* state;
  const float* density;
  double download_ms; /* wall-clock milliseconds of the download */
} OndrixHostParticleView;

/* Keep ratio 0.1, no cap, channels position, velocity and colour (0x203), state mask 7, seed
 * 0x13579BDF, speed maximum 4.6, colour mode 0. NULL is ignored. */
ONDRIX_API void ondrix_default_viewport_download_desc(OndrixViewportDownloadDesc* desc);
/* A thinned (or full) sample of the fluid's particles; request may be NULL for the
 * defaults. The same seed selects the same particles from frame to frame. */
ONDRIX_API OndrixResult ondrix_download_viewport_thinned(OndrixFluidHandle fluid,
                                                         const OndrixViewportDownloadDesc* request,
                                                         OndrixHostParticleView* out_view);

/* ---- Field slices and the fluid's mesh ------------------------------------------------- */

/* Grid fields of a slice (exactly one per call). */
#define ONDRIX_FIELD_LEVEL_SET 1u    /* liquid level set, negative inside */
#define ONDRIX_FIELD_SPEED 2u        /* length of the cell-centred velocity */
#define ONDRIX_FIELD_PRESSURE 4u     /* pressure of the last solve */
#define ONDRIX_FIELD_COLLIDER_SDF 8u /* signed distance to the colliders; 1e6 without any */

/* One axis-aligned plane of cells, row-major (row r, column c at r * width + c): axis 0 (X)
 * gives width nz and height ny, axis 1 (Y) width nx and height nz, axis 2 (Z) width nx and
 * height ny. max_floats must hold width * height floats. */
ONDRIX_API OndrixResult ondrix_download_field_slice(OndrixFluidHandle fluid, uint32_t field_flag, uint32_t axis,
                                                    int32_t slice_index, float* out_values, uint64_t max_floats,
                                                    int32_t* out_width, int32_t* out_height);

/* 96 bytes: a triangle mesh in host memory, owned by the object that filled it. */
typedef struct OndrixMeshHostView {
  uint32_t struct_size; /* 96 (0 is accepted on input) */
  uint32_t vertex_count;
  uint32_t triangle_count;
  uint8_t pinned;       /* 1: arrays in page-locked memory */
  uint8_t reserved_0[3];
  const float* positions_xyz;  /* world space */
  const float* normals_xyz;    /* or NULL */
  const float* velocities_xyz; /* or NULL */
  const float* speeds;         /* NULL together with velocities */
  const uint32_t* tri_indices; /* 3 per triangle */
  double gpu_ms;
  double d2h_ms;
  const float* smooth_mask; /* or NULL */
  float oversampling_requested;
  float oversampling_used;
  uint8_t oversampling_clamped;
  uint8_t reserved_1[7];
} OndrixMeshHostView;

/* The fluid's liquid surface mesh (empty when the descriptor's mesher output_mode is 0). It is
 * built on the first fetch after the fluid stepped, was reset or had its mesher settings
 * changed; other fetches return the same arrays. They stay valid until the next build, until
 * the mesh output is switched off or the fluid is rebuilt, or until its destruction. */
ONDRIX_API OndrixResult ondrix_fetch_mesh_host(OndrixFluidHandle fluid, OndrixMeshHostView* out_view);

/* ======================================================================================
 * Mesher family
 *
 * A mesher object turns particles into a triangle mesh without owning a fluid: particles of
 * an .oxc frame, host arrays, a point set with optional radii, or the live particles of a
 * fluid named by its live token (also one of another context on the same device). It keeps
 * its settings, an optional collider (a triangle mesh or a distance grid) and its last mesh.
 * A run's view, like the views of the reading calls, points into the object's buffers and
 * stays valid until its next run or its destruction.
 * ==================================================================================== */

/* 60 bytes: settings of ondrix_mesher_mesh_external_points. Fill with
 * ondrix_default_mesher_desc. */
typedef struct OndrixMesherDesc {
  uint32_t struct_size;     /* 60 */
  uint32_t api_version;     /* ONDRIX_API_VERSION; not compared */
  uint32_t enabled;         /* 0: external points give an empty mesh */
  float voxel_scale;        /* mesh cell as a fraction of dx; <= 0 means 0.75 */
  float influence_scale;    /* particle influence radius factor; <= 0 means 1.75 */
  uint32_t reserved_20;
  uint32_t reserved_24;
  uint32_t reserved_28;
  int32_t smoothing_iters;  /* clamped to [0, 5] */
  float reserved_36;
  uint32_t reserved_40;
  uint32_t compute_normals; /* nonzero: normals in the result */
  uint32_t attribute_flags; /* bit 1 (2): transfer point velocities; 0 behaves like 2 */
  uint32_t reserved_52;
  float oversampling;       /* resolution multiplier, [1, 16]; not finite or <= 0 means 1 */
} OndrixMesherDesc;

/* 40 bytes: counts and flags of a mesher object's last mesh. */
typedef struct OndrixMeshInfo {
  uint32_t struct_size;     /* 40 */
  uint32_t attribute_flags; /* 2 when the mesh has velocities, else 0 */
  uint64_t vertex_count;
  uint64_t triangle_count;
  uint32_t has_normals;
  uint32_t reserved_28;     /* 0 */
  double gpu_ms;            /* GPU time of the build */
} OndrixMeshInfo;

/* 80 bytes: a mesher object's last mesh with 64-bit counts. */
typedef struct OndrixHostMeshView {
  uint32_t struct_size;        /* 80 */
  uint32_t has_normals;        /* 1 when normals_xyz is set */
  uint64_t vertex_count;
  uint64_t triangle_count;
  const float* positions_xyz;  /* world space */
  const float* normals_xyz;    /* or NULL */
  const float* velocities_xyz; /* or NULL */
  uint64_t reserved_48;        /* 0 */
  uint64_t reserved_56;        /* 0 */
  const uint32_t* tri_indices; /* 3 per triangle */
  double d2h_ms;               /* device-to-host copy time of the build */
} OndrixHostMeshView;

/* Writes the defaults into all 60 bytes; NULL is ignored. */
ONDRIX_API void ondrix_default_mesher_desc(OndrixMesherDesc* desc);
/* A new mesher object that can read .oxc files. *out_mesher is NULL on failure. */
ONDRIX_API OndrixResult ondrix_mesher_create(OndrixContextHandle ctx, OndrixMesherHandle* out_mesher);
/* A new mesher object; desc may be NULL for the defaults. */
ONDRIX_API OndrixResult ondrix_create_mesher(OndrixContextHandle ctx, const OndrixMesherDesc* desc,
                                             OndrixMesherHandle* out_mesh);
/* NULL, destroyed or unknown handles are ignored; the first forwards to the second. */
ONDRIX_API void ondrix_mesher_destroy(OndrixMesherHandle mesher);
ONDRIX_API void ondrix_destroy_mesher(OndrixMesherHandle mesher);
/* Stores the descriptor (read by no run). */
ONDRIX_API OndrixResult ondrix_mesher_update_params(OndrixMesherHandle mesher, const OndrixMesherDesc* desc);
/* Always ONDRIX_ERR_NOT_IMPLEMENTED for valid handles: mesh a fluid through its live token. */
ONDRIX_API OndrixResult ondrix_mesher_build_from_fluid(OndrixMesherHandle mesher, OndrixFluidHandle fluid);

/* Runs. params may be NULL for the defaults of ondrix_default_mesher_params; the object's
 * active smoothing, subtraction and trim settings fill in what params leaves off. */
/* The FLIP particles of an .oxc frame; a frame without them gives an empty view and keeps the
 * last mesh. */
ONDRIX_API OndrixResult ondrix_mesher_run_from_oxc(OndrixMesherHandle mesher, const char* oxc_path_utf8,
                                                   const OndrixMesherParams* params, OndrixMeshHostView* out_mesh_view);
/* count points of xyz floats (world); velocities optional. The grid is the given domain when
 * both domain pointers are set and its size is positive, else the points' box grown by 3 dx. */
ONDRIX_API OndrixResult ondrix_mesher_run_from_host_points_vel(OndrixMesherHandle mesher, const float* positions_xyz,
                                                               const float* velocities_xyz, uint64_t count,
                                                               const float* domain_origin, const float* domain_size,
                                                               float dx, const OndrixMesherParams* params,
                                                               OndrixMeshHostView* out_mesh_view);
ONDRIX_API OndrixResult ondrix_mesher_run_from_host_points(OndrixMesherHandle mesher, const float* positions_xyz,
                                                           uint64_t count, const float* domain_origin,
                                                           const float* domain_size, float dx,
                                                           const OndrixMesherParams* params,
                                                           OndrixMeshHostView* out_mesh_view);
/* A point set with optional velocities and radii (pscale); the mesh stays in the object (read
 * it with ondrix_mesher_get_mesh_view). The grid is coarsened to at most 64,000,000 cells. */
ONDRIX_API OndrixResult ondrix_mesher_mesh_external_points(OndrixMesherHandle mesher, const float* pos_xyz,
                                                           const float* vel_xyz, const float* pscale, int32_t count,
                                                           const OndrixMesherDesc* desc, float dx);
/* The live particles of the fluid that live_token names, after its queued work. */
ONDRIX_API OndrixResult ondrix_mesher_run_from_live_token(OndrixMesherHandle mesher, uint64_t live_token,
                                                          const OndrixMesherParams* params,
                                                          OndrixMeshHostView* out_mesh_view);

/* The last mesh again, without GPU work (an empty view before the first run). */
ONDRIX_API OndrixResult ondrix_mesher_get_mesh_view(OndrixMesherHandle mesher, OndrixMeshHostView* out_mesh_view);
/* ONDRIX_ERR_NOT_IMPLEMENTED before the first run. */
ONDRIX_API OndrixResult ondrix_mesher_get_info(OndrixMesherHandle mesher, OndrixMeshInfo* info);
ONDRIX_API OndrixResult ondrix_mesher_download_mesh(OndrixMesherHandle mesher, OndrixHostMeshView* view);
/* Per-vertex smoothing mask of the last mesh in [0, 1]; NULL and 0 when it has none. */
ONDRIX_API OndrixResult ondrix_mesher_get_smooth_mask_view(OndrixMesherHandle mesher, const float** out_mask,
                                                           uint32_t* out_vertex_count);

/* Settings, used by the next run. NULL restores the default velocity mask. */
ONDRIX_API OndrixResult ondrix_mesher_set_velocity_mask(OndrixMesherHandle mesher, const OndrixMesherVelMaskDesc* desc);
/* Speed-adaptive smoothing; applies while enable or visualize is set and params leave it off. */
ONDRIX_API OndrixResult ondrix_mesher_set_vel_smooth_params(OndrixMesherHandle mesher, int32_t enable, int32_t invert,
                                                            int32_t visualize, float min_speed, float max_speed,
                                                            float strength);
/* Collider subtraction and clipping at the domain faces (trim_face_mask: bit 0 -X .. bit 5
 * +Z); applies while either flag is set, where params leave them off. */
ONDRIX_API OndrixResult ondrix_mesher_set_csg_and_trim(OndrixMesherHandle mesher, int32_t subtract_colliders,
                                                       int32_t trim_domain_bounds, uint32_t trim_face_mask,
                                                       float collider_offset);
/* A triangle-mesh collider in world space; NULL or a count of 0 clears it. It takes precedence
 * over the distance grid. */
ONDRIX_API OndrixResult ondrix_mesher_set_collider_mesh(OndrixMesherHandle mesher, const OndrixColliderMeshDesc* mesh);
/* A distance grid of nx*ny*nz cells (x fastest, negative inside) placed by its own origin
 * (NULL: 0 0 0) and cell size; NULL sdf, a size < 1 or dx <= 0 clears it. Loaded as
 * ondrix_set_collider_sdf_grid loads its grid. */
ONDRIX_API OndrixResult ondrix_mesher_set_collider_sdf_grid(OndrixMesherHandle mesher, const float* sdf, int32_t nx,
                                                            int32_t ny, int32_t nz, const float* origin_xyz, float dx);

/* ======================================================================================
 * Scene inputs: sources, colliders, forces
 *
 * Passive records of the caller's scene, each with a change counter. A fluid binds them by
 * VRAM token and reads them when it builds or updates its solver configuration. The calls
 * validate and copy; they start no GPU work. Every record below is little-endian with
 * natural alignment and 8-byte pointers; where it starts with struct_size the size is
 * checked against the record's size.
 * ==================================================================================== */

typedef struct OndrixSource OndrixSource;
typedef OndrixSource* OndrixSourceHandle;
typedef struct OndrixCollider OndrixCollider;
typedef OndrixCollider* OndrixColliderHandle;
typedef struct OndrixForce OndrixForce;
typedef OndrixForce* OndrixForceHandle;

/* Shape of emitters and sinks (the shape field): any other value counts as a box. */
#define ONDRIX_EMITTER_SHAPE_BOX 0u
#define ONDRIX_EMITTER_SHAPE_SPHERE 1u
#define ONDRIX_EMITTER_SHAPE_CYLINDER 2u
#define ONDRIX_EMITTER_SHAPE_DRAIN 3u /* two-cylinder funnel; emitters treat it as a cylinder */

/* ---- Sources --------------------------------------------------------------------------- */

/* 68 bytes: the initial water block. Fill with ondrix_default_tank_desc. */
typedef struct OndrixTankDesc {
  uint32_t struct_size; /* 68 */
  uint32_t enabled;     /* nonzero: fill this block instead of an initial-fill emitter box */
  float tank_min_x;     /* world x where the block starts */
  float tank_min_y;     /* carried, not used */
  float tank_min_z;
  float tank_max_x;
  float tank_max_y;     /* carried, not used */
  float tank_max_z;
  float fill_max_y;     /* world y of the water level */
  float fill_min_y;     /* world y of the block's bottom */
  float voxel_size;     /* carried, not used */
  uint32_t closed_boundaries_mask; /* carried, not used */
  uint8_t reserved_0[12];
  float jitter;         /* > 0 replaces the solver's particle jitter */
  uint32_t seed;        /* nonzero replaces the solver's random seed */
} OndrixTankDesc;

/* 92 bytes: a shape emitter, continuous or an initial-fill block. */
typedef struct OndrixEmitterDesc {
  uint32_t struct_size;   /* 92 */
  uint32_t shape;         /* ONDRIX_EMITTER_SHAPE_* */
  float center[3];        /* world */
  float half_extents[3];  /* box: half sizes; sphere: x radius; cylinder: x radius, y half height */
  float axis[3];          /* cylinder axis (normalised by the consumer) */
  float velocity[3];      /* velocity of emitted particles */
  float velocity_blend;   /* pull of particles inside the emitter toward velocity, per frame */
  float jitter;           /* <= 0 means 0.5 */
  float reserved_0;
  float reserved_1;
  float reserved_2;
  int32_t start_frame;
  int32_t end_frame;      /* negative: no end */
  uint32_t continuous;    /* zero: initial-fill block */
  uint32_t seed;          /* initial-fill box: nonzero replaces the solver's seed */
} OndrixEmitterDesc;

/* 56 bytes: a shape sink. */
typedef struct OndrixSinkDesc {
  uint32_t struct_size;  /* 56 */
  uint32_t shape;        /* ONDRIX_EMITTER_SHAPE_*; drain is the funnel */
  float center[3];
  float half_extents[3]; /* drain: x outer radius, y half height, z inner radius */
  float axis[3];
  int32_t start_frame;
  int32_t end_frame;     /* negative: no end */
  uint32_t reserved_0;
} OndrixSinkDesc;

/* 64 bytes: one batch of particles. No default filler. */
typedef struct OndrixPointSourceDesc {
  uint32_t struct_size;    /* 64 */
  uint32_t replace;        /* nonzero: drop earlier batches; overwrite the solver's particles */
  int64_t count;           /* 0 or more */
  const float* positions;  /* 3*count floats, x y z interleaved, world; required when count > 0 */
  const float* velocities; /* optional, 3*count floats */
  const uint64_t* ids;     /* optional, count ids */
  const float* extra_a;    /* optional, count floats; stored only */
  const float* extra_b;    /* optional, count floats; stored only */
  uint8_t reserved_0[8];
} OndrixPointSourceDesc;

/* 56 bytes: a signed-distance volume. No default filler. */
typedef struct OndrixSdfVolumeDesc {
  uint32_t struct_size;  /* 56 */
  int32_t nx, ny, nz;    /* cells, at least 1 each */
  float voxel_size;      /* > 0 */
  float origin[3];       /* world minimum corner */
  const float* phi;      /* nx*ny*nz distances, x fastest; required */
  const float* velocity; /* optional, 3 floats per cell */
  int32_t mode;          /* copied */
  uint8_t reserved_0[4];
} OndrixSdfVolumeDesc;

ONDRIX_API void ondrix_default_tank_desc(OndrixTankDesc* desc);
ONDRIX_API void ondrix_default_emitter_desc(OndrixEmitterDesc* desc);
ONDRIX_API void ondrix_default_sink_desc(OndrixSinkDesc* desc);
/* *out_source is NULL on failure. */
ONDRIX_API OndrixResult ondrix_create_source(OndrixContextHandle ctx, OndrixSourceHandle* out_source);
/* NULL, destroyed or unknown handles are ignored. */
ONDRIX_API void ondrix_destroy_source(OndrixSourceHandle source);
/* Removes the tank (its stored record stays), every emitter, sink, batch and volume. */
ONDRIX_API OndrixResult ondrix_source_clear(OndrixSourceHandle source);
ONDRIX_API OndrixResult ondrix_source_set_tank(OndrixSourceHandle source, const OndrixTankDesc* desc);
/* A continuous emitter is refused once the source holds 8 entries of any kind; initial-fill
 * entries are never refused. */
ONDRIX_API OndrixResult ondrix_source_add_emitter(OndrixSourceHandle source, const OndrixEmitterDesc* desc);
/* At most 8 sinks. */
ONDRIX_API OndrixResult ondrix_source_add_sink(OndrixSourceHandle source, const OndrixSinkDesc* desc);
ONDRIX_API OndrixResult ondrix_source_upload_particles(OndrixSourceHandle source, const OndrixPointSourceDesc* desc);
ONDRIX_API OndrixResult ondrix_source_upload_sdf_grid(OndrixSourceHandle source, const OndrixSdfVolumeDesc* desc);

/* ---- Colliders ------------------------------------------------------------------------- */

/* 52 bytes: the built-in analytic hull. No default filler; a new collider holds the
 * defaults (length 4.4, beam 0.9, draft 0.36, deck 0.48/0.64, start 4.2 1.0 8.0, cruise
 * 3.8 m/s, ramp 1.5 s) with the hull disabled. */
typedef struct OndrixAnalyticHullDesc {
  uint32_t struct_size;     /* 52 */
  uint32_t enabled;         /* exactly 1 enables the hull */
  uint32_t scripted_motion; /* exactly 1: scripted manoeuvre; else a straight run along +x */
  float length;
  float beam;
  float draft;
  float deck_height_stern;
  float deck_height_bow;
  float start_position[3];  /* world position of the hull origin at time 0 */
  float cruise_speed;
  float ramp_time;
} OndrixAnalyticHullDesc;

/* 80 bytes: a rigid pose. Fill with ondrix_default_rigid_pose_desc. */
typedef struct OndrixRigidPoseDesc {
  uint32_t struct_size; /* 80 */
  float position[3];
  float rotation[9];    /* row-major 3x3, identity by default */
  uint8_t reserved_0[28];
} OndrixRigidPoseDesc;

/* 56 bytes: a triangle mesh collider. Fill with ondrix_default_collider_mesh_desc. */
typedef struct OndrixColliderMeshDesc {
  uint32_t struct_size;       /* 56 */
  uint32_t num_vertices;
  uint32_t num_triangles;     /* either count 0: no mesh */
  uint32_t invert;            /* nonzero: outside the mesh is solid */
  const float* pos_xyz;       /* 3*num_vertices floats, world */
  const float* vel_xyz;       /* optional per-vertex velocities */
  const uint32_t* tri_indices; /* 3 per triangle, each < num_vertices */
  float padding;              /* outward offset in cells, clamped to [-2, 4] */
  float shell_thickness;      /* cells, clamped to [0, 4]; > 1e-6 makes a thin shell */
  float vel_scale;            /* clamped to [0, 3] */
  uint8_t reserved_0[4];
} OndrixColliderMeshDesc;

ONDRIX_API void ondrix_default_rigid_pose_desc(OndrixRigidPoseDesc* desc);
ONDRIX_API void ondrix_default_collider_mesh_desc(OndrixColliderMeshDesc* desc);
/* *out_collider is NULL on failure. */
ONDRIX_API OndrixResult ondrix_create_collider(OndrixContextHandle ctx, OndrixColliderHandle* out_collider);
/* NULL, destroyed or unknown handles are ignored. */
ONDRIX_API void ondrix_destroy_collider(OndrixColliderHandle collider);
ONDRIX_API OndrixResult ondrix_collider_set_analytic_hull(OndrixColliderHandle collider,
                                                          const OndrixAnalyticHullDesc* desc);
ONDRIX_API OndrixResult ondrix_collider_update_pose(OndrixColliderHandle collider, const OndrixRigidPoseDesc* desc);
ONDRIX_API OndrixResult ondrix_collider_set_mesh(OndrixColliderHandle collider, const OndrixColliderMeshDesc* mesh);
/* origin: 3 floats, world minimum corner; phi: nx*ny*nz distances, x fastest; velocity:
 * optional, 3 floats per cell. */
ONDRIX_API OndrixResult ondrix_collider_upload_sdf_grid(OndrixColliderHandle collider, int nx, int ny, int nz,
                                                        float voxel_size, const float* origin, const float* phi,
                                                        const float* velocity, float reserved);

/* ---- Forces ---------------------------------------------------------------------------- */

/* Procedural force types (OndrixProceduralForceDesc.type); other values are carried only. */
#define ONDRIX_PROCEDURAL_FORCE_WIND 0u
#define ONDRIX_PROCEDURAL_FORCE_VORTEX 1u
#define ONDRIX_PROCEDURAL_FORCE_WIND_ALT 2u /* same directional rule as WIND */

/* 180 bytes: one procedural force of a force object. */
typedef struct OndrixProceduralForceDesc {
  uint32_t struct_size;   /* 180 */
  uint32_t type;          /* ONDRIX_PROCEDURAL_FORCE_* */
  int32_t start_frame;
  int32_t end_frame;      /* negative: no end */
  float center[3];        /* world */
  float axis[3];          /* vortex axis; wind push direction without wind_velocity */
  float wind_velocity[3];
  float strength;
  float radius;           /* 0: unbounded */
  float core_radius;
  float half_height;      /* vortex: 0 unbounded */
  float falloff;
  float suction;
  float lift;
  float y_min;            /* wind: world y band */
  float y_max;
  uint8_t reserved_0[8];
  uint32_t reserved_block[21]; /* first word 84 by default, rest 0; not read */
} OndrixProceduralForceDesc;

/* 56 bytes: velocity field of a force object (stored only). No default filler. */
typedef struct OndrixVelocityFieldDesc {
  uint32_t struct_size;  /* 56 */
  int32_t nx, ny, nz;
  float voxel_size;
  float origin[3];       /* world */
  const float* velocity; /* 3*nx*ny*nz floats interleaved; required */
  float scale;
  float blend;
  uint8_t reserved_0[8];
} OndrixVelocityFieldDesc;

/* 124 bytes: the global forces of a fluid. Fill with ondrix_default_forces_desc. */
typedef struct OndrixForcesDesc {
  uint32_t struct_size; /* 124 */
  uint32_t affect_flip;
  uint32_t affect_ww;
  float ww_scale;
  float wind_velocity[3];
  float wind_drag;
  float drag_coeff;
  float noise_amplitude;
  float noise_frequency;
  float noise_speed;
  int32_t noise_octaves;
  float vortex_strength;
  float vortex_center[3];
  float vortex_axis[3];
  float vortex_radius;
  float vortex_suction;
  uint32_t enable_vdb_fields;
  float vdb_force_scale;
  float vdb_vel_blend;
  uint32_t curve_enabled;
  float curve_follow;
  float curve_suction;
  float curve_orbit;
  float curve_radius;
  float curve_max_speed;
} OndrixForcesDesc;

/* 84 bytes, no struct_size: one modular force item of a fluid. */
typedef struct OndrixForceItem {
  uint32_t type; /* 0 wind, 1 vortex, 2 point gravity, 3 curl noise */
  float pos[3];
  float dir[3];
  uint32_t use_bounds;
  float bounds_radius;
  float strength;
  float drag;
  float radius;
  float core_radius;
  int32_t falloff; /* 0 constant, 1 linear, 2 inverse square */
  float suction;
  float freq;
  float speed;
  int32_t octaves;
  uint32_t affect_flip;
  uint32_t affect_ww;
  float ww_scale;
} OndrixForceItem;

/* 48 bytes: geometry of a fluid's basic curve force. */
typedef struct OndrixCurveForceDesc {
  uint32_t struct_size; /* 48 */
  uint32_t num_points;
  uint32_t num_segments;
  uint32_t padding_0;
  const float* pos;       /* 3*num_points, world */
  const float* radius;    /* optional, one per point */
  const uint32_t* seg_a;
  const uint32_t* seg_b;
} OndrixCurveForceDesc;

/* 1904 bytes: a fluid's curve force with its own settings and profile tables. */
typedef struct OndrixCurveForceProDesc {
  uint32_t struct_size; /* 1904 */
  uint32_t num_points;
  uint32_t num_segments;
  uint32_t enabled;     /* 0 releases the curve */
  const float* pos_xyz;
  const float* vel_xyz;
  const float* curve_u;
  const float* radius;
  const uint32_t* seg_a;
  const uint32_t* seg_b;
  uint32_t treat_as_wind;
  float air_resistance;
  float follow;
  float suction;
  float orbit;
  float inherit_vel;
  float influence_radius;
  float max_speed;
  uint32_t affect_flip;
  uint32_t affect_ww;
  float ww_scale;
  float lut_global[64];
  float lut_follow[64];
  float lut_suction[64];
  float lut_orbit[64];
  float lut_vel[64];
  float lut_radius_along[64];
  float lut_force_along[64];
  uint8_t reserved_0[4];
} OndrixCurveForceProDesc;

/* Force item types (OndrixForceItem.type); other values are dropped. */
#define ONDRIX_FORCE_ITEM_WIND 0u
#define ONDRIX_FORCE_ITEM_VORTEX 1u
#define ONDRIX_FORCE_ITEM_POINT_GRAVITY 2u
#define ONDRIX_FORCE_ITEM_CURL_NOISE 3u
/* Falloff of a point-gravity item (OndrixForceItem.falloff), clamped to this range. */
#define ONDRIX_FORCE_FALLOFF_CONSTANT 0
#define ONDRIX_FORCE_FALLOFF_LINEAR 1
#define ONDRIX_FORCE_FALLOFF_INVERSE_SQUARE 2
/* Vector-field slots of ondrix_set_vector_field. */
#define ONDRIX_VECTOR_FIELD_VEL 0
#define ONDRIX_VECTOR_FIELD_FORCE 1
/* The two accepted sizes of OndrixVectorFieldDesc. */
#define ONDRIX_VECTOR_FIELD_DESC_SIZE 64u
#define ONDRIX_VECTOR_FIELD_DESC_SIZE_NO_MASK 56u

/* 64 bytes (a 56-byte form without mask is also accepted): a fluid's vector field. */
typedef struct OndrixVectorFieldDesc {
  uint32_t struct_size; /* 64, or 56 */
  int32_t nx, ny, nz;
  float origin[3];      /* world minimum corner */
  float voxel_size;
  const float* vx;      /* nx*ny*nz each, x fastest */
  const float* vy;
  const float* vz;
  const float* mask;    /* optional weight of the VEL slot; 64-byte form only */
} OndrixVectorFieldDesc;

ONDRIX_API void ondrix_default_procedural_force_desc(OndrixProceduralForceDesc* desc);
ONDRIX_API void ondrix_default_forces_desc(OndrixForcesDesc* desc);
ONDRIX_API void ondrix_default_force_item(OndrixForceItem* item);
ONDRIX_API void ondrix_default_curve_force_desc(OndrixCurveForceDesc* desc);
ONDRIX_API void ondrix_default_curve_force_pro_desc(OndrixCurveForceProDesc* desc);
ONDRIX_API void ondrix_default_vector_field_desc(OndrixVectorFieldDesc* desc);
/* *out_force is NULL on failure. */
ONDRIX_API OndrixResult ondrix_create_force(OndrixContextHandle ctx, OndrixForceHandle* out_force);
/* NULL, destroyed or unknown handles are ignored. */
ONDRIX_API void ondrix_destroy_force(OndrixForceHandle force);
/* Removes every procedural force and the velocity field. */
ONDRIX_API OndrixResult ondrix_force_clear(OndrixForceHandle force);
/* At most 8 procedural forces. */
ONDRIX_API OndrixResult ondrix_force_add_procedural(OndrixForceHandle force, const OndrixProceduralForceDesc* desc);
ONDRIX_API OndrixResult ondrix_force_upload_velocity_field(OndrixForceHandle force,
                                                           const OndrixVelocityFieldDesc* desc);

/* Fluid force inputs: the fluid's own GPU force set. Each call validates the fluid, uploads
 * synchronously (the caller's arrays may be reused on return) and, once the fluid's solver
 * exists, gives the next substep the new forces; a failed call changes nothing the solver
 * uses. Positions are world coordinates. */
/* NULL restores the defaults of ondrix_default_forces_desc. */
ONDRIX_API OndrixResult ondrix_set_forces_config(OndrixFluidHandle fluid, const OndrixForcesDesc* desc);
/* Replaces the fluid's force items with the first min(count, 32); count 0 removes them. Inert
 * items (a wind without drag, a vortex without strength or suction, ...) are dropped. */
ONDRIX_API OndrixResult ondrix_set_force_array(OndrixFluidHandle fluid, const OndrixForceItem* items, int count);
/* Basic curve; NULL, or no points or segments, releases the curve. */
ONDRIX_API OndrixResult ondrix_set_curve_force_geometry(OndrixFluidHandle fluid, const OndrixCurveForceDesc* desc);
/* Pro curve; NULL, no points or segments, or enabled 0 releases the curve. */
ONDRIX_API OndrixResult ondrix_set_curve_force_pro(OndrixFluidHandle fluid, const OndrixCurveForceProDesc* desc);
/* Vector field of slot ONDRIX_VECTOR_FIELD_VEL or _FORCE; NULL or an empty grid clears the
 * slot. At most 2^26 voxels. */
ONDRIX_API OndrixResult ondrix_set_vector_field(OndrixFluidHandle fluid, int slot, const OndrixVectorFieldDesc* desc);

/* ------------------------------------------------------------------------------------------
 * Whitewater: spray, foam and bubble settings, the air field and the emission gates.
 * ------------------------------------------------------------------------------------------ */

/* State of a whitewater particle (uint8). */
typedef enum OndrixWWState {
  ONDRIX_WW_STATE_BUBBLE = 0,
  ONDRIX_WW_STATE_FOAM = 1,
  ONDRIX_WW_STATE_SPRAY = 2
} OndrixWWState;

/* Bits of OndrixWhitewaterDesc.states_mask (7 = all three). */
#define ONDRIX_WW_STATES_BUBBLES 1u
#define ONDRIX_WW_STATES_FOAM 2u
#define ONDRIX_WW_STATES_SPRAY 4u

/* What happens to whitewater particles at the domain's faces (32-bit signed). */
typedef enum OndrixWWBoundaryMode {
  ONDRIX_WW_BOUNDARY_OPEN = 0,
  ONDRIX_WW_BOUNDARY_KILL_OUTFLOW = 1,
  ONDRIX_WW_BOUNDARY_CLOSED_BOX = 2,
  ONDRIX_WW_BOUNDARY_COLLIDE = 3,
  ONDRIX_WW_BOUNDARY_KILL = 4
} OndrixWWBoundaryMode;

/* 296 bytes: settings of a whitewater simulation. Fill with ondrix_default_whitewater_desc.
 * A value that is not finite counts as the field's default; the reserved fields have no
 * effect. Lives in seconds, rates in 1/s, lengths in metres unless said otherwise. */
typedef struct OndrixWhitewaterDesc {
  uint32_t struct_size;         /* 296 */
  uint32_t api_version;         /* ONDRIX_API_VERSION; with states_mask 0 a nonzero version means no state */
  int32_t enable;
  int32_t enable_spray;         /* used when states_mask is 7, or 0 with api_version 0 */
  int32_t enable_foam;
  int32_t enable_bubbles;
  int32_t manual_stepping;      /* nonzero: a bound fluid does not step this whitewater */
  int32_t boundary_mode;        /* OndrixWWBoundaryMode, clamped to 0..4 */
  int64_t max_particles;        /* <= 0: 2000000, else clamped to 1024..20000000 */
  float particle_radius;
  float emit_rate;
  float foam_emit_rate;
  float bubble_emit_rate;
  float spray_emit_rate;
  float large_spray_fraction;   /* share of spray written with the larger size by PLY export */
  float potential_speed_min;
  float potential_speed_max;
  float crest_curvature_min;
  float crest_curvature_max;
  float vorticity_min;
  float vorticity_max;
  float impact_min;
  float impact_max;
  float collider_speed_min;
  float collider_speed_max;
  float collider_emit_weight;
  float reserved_1;
  float reserved_2;
  float surface_band;           /* cells */
  float fluid_drag;
  float mist_drag;              /* clamped to 0..5 */
  float mist_air_follow_min;
  float reserved_3;
  float reserved_4;
  float reserved_5;
  float reserved_6;
  float damping_rate_a;         /* rate at which foam follows the liquid */
  float turbulence_amplitude;   /* m/s^2, foam wander */
  float reserved_7;
  float reserved_8;
  float reserved_9;
  float foam_pbd_param;
  float reserved_10;
  float reserved_11;
  float noise_speed;            /* m/s^2, mean upward acceleration of bubbles */
  float damping_rate_b;         /* rate at which bubbles follow the liquid */
  float spray_life_short_min;
  float spray_life_short_max;
  float spray_life_long_min;
  float spray_life_long_max;
  float foam_life_min;
  float foam_life_max;
  float bubble_life_min;
  float bubble_life_max;
  float spray_age_rate_min;
  float spray_age_rate_max;
  float foam_age_rate;
  float bubble_age_rate;
  uint32_t base_seed;
  uint32_t download_channels;   /* ONDRIX_VIEW_* bits of the full view download; 0: the default set */
  uint32_t states_mask;         /* ONDRIX_WW_STATES_*; 7 defers to the enable fields */
  float cellular_strength;      /* clamped to 0..2 */
  float repellent_radius_dx;    /* clamped to 0.5..8 cells */
  float foam_relaxation;        /* clamped to 0..1.5 */
  float erosion_rate;           /* clamped to 0..3 */
  float curl_turbulence;        /* clamped to 0..3 */
  float surface_lock_strength;  /* clamped to 0..1 */
  float fractal_noise_scale;    /* clamped to 0.1..5 */
  float emission_scale;         /* clamped to 0..200 */
  float bubbles_scale;          /* clamped to 0..50 */
  float foam_scale;             /* clamped to 0..50 */
  float spray_scale;            /* clamped to 0..50 */
  int32_t random_seed;          /* 0: no user seed */
} OndrixWhitewaterDesc;

/* 32 bytes: the coarse air velocity field that carries spray. */
typedef struct OndrixAirAdvectDesc {
  uint32_t struct_size;         /* 32 */
  int32_t enabled;
  int32_t grid_scale;           /* air cell = grid_scale liquid cells, clamped to 2..4 */
  float entrainment;            /* rate at which the liquid drags the air, >= 0 */
  float advect_strength;        /* rate at which spray follows the air, >= 0 */
  float dissipation;            /* rate at which the air slows down, >= 0 */
  int32_t pressure_iters;       /* projection iterations, clamped to 0..100 */
  float vorticity;              /* confinement strength, >= 0 */
} OndrixAirAdvectDesc;

/* 32 bytes: user gates on whitewater emission. */
typedef struct OndrixWWEmitControlDesc {
  uint32_t struct_size;         /* 32 */
  float curvature_min;
  float curvature_max;
  float curvature_weight;       /* > 0: curvature adds to the emission potential */
  float speed_gate_min;         /* m/s */
  float speed_gate_max;         /* m/s; above speed_gate_min: a smooth gate between the two */
  float noise_size;             /* m, size of the birth noise, at least 0.001 */
  float noise_contrast;         /* 0..1, strength of the birth noise */
} OndrixWWEmitControlDesc;

/* 56 bytes: state of a whitewater's air field. Every field after struct_size is 0 when the
 * field is off or not yet allocated. */
typedef struct OndrixAirFieldStats {
  uint32_t struct_size;         /* 56 */
  int32_t active;
  int32_t nx, ny, nz;           /* air cells */
  float cell_size;              /* m */
  uint64_t alloc_bytes;
  double gpu_ms;                /* GPU time of the air steps of the current frame */
  float min_vertical_velocity;
  float max_vertical_velocity;
  float max_horizontal_speed;
  float mean_swirl_speed;       /* mean outward speed in the lowest layers around the downdraft */
} OndrixAirFieldStats;

/* Zero the record and write the defaults (struct_size included); NULL is ignored. */
ONDRIX_API void ondrix_default_whitewater_desc(OndrixWhitewaterDesc* desc);
ONDRIX_API void ondrix_default_air_advect_desc(OndrixAirAdvectDesc* desc);
ONDRIX_API void ondrix_default_ww_emit_control_desc(OndrixWWEmitControlDesc* desc);

/* ---- Whitewater objects ------------------------------------------------------------------ */

/* A whitewater object runs spray, foam and bubbles either bound to a fluid (stepped by the
 * fluid's frame step, or explicitly with ondrix_whitewater_step_frame when manual_stepping is
 * set) or standalone. desc may be NULL for the defaults. ondrix_ww_create makes it
 * manual-stepping. */
ONDRIX_API OndrixResult ondrix_create_whitewater(OndrixContextHandle ctx, const OndrixWhitewaterDesc* desc,
                                                 OndrixWhitewaterHandle* out_ww);
ONDRIX_API OndrixResult ondrix_ww_create(OndrixContextHandle ctx, const OndrixWhitewaterDesc* desc,
                                         OndrixWhitewaterHandle* out_ww);
/* NULL, destroyed and other handles are ignored. */
ONDRIX_API void ondrix_destroy_whitewater(OndrixWhitewaterHandle ww);
ONDRIX_API void ondrix_ww_destroy(OndrixWhitewaterHandle ww);
/* The same max_particles keeps the live particles; another capacity drops them. */
ONDRIX_API OndrixResult ondrix_whitewater_update_params(OndrixWhitewaterHandle ww, const OndrixWhitewaterDesc* desc);
/* Drops every particle (desc may be NULL: keep the descriptor) and re-initialises from the
 * bound fluid. ondrix_ww_reset is the standalone form, which leaves it to the next step. */
ONDRIX_API OndrixResult ondrix_whitewater_reset(OndrixWhitewaterHandle ww, const OndrixWhitewaterDesc* desc);
ONDRIX_API OndrixResult ondrix_ww_reset(OndrixWhitewaterHandle ww, const OndrixWhitewaterDesc* desc);
/* Binds to a fluid of the same context, with an optional collider object (NULL: none). The
 * fluid bound before no longer steps, restarts or drops the whitewater. A refused binding
 * (any of the three handles) changes nothing. */
ONDRIX_API OndrixResult ondrix_whitewater_bind_fluid(OndrixWhitewaterHandle ww, OndrixFluidHandle fluid,
                                                     OndrixColliderHandle optional_collider);
/* Whitewater frame numbers run from 0 to 67108862: every substep of those frames draws its
 * own random streams and identifiers. Each call below that would give a whitewater another
 * frame number (the caller's, a fluid's, a file's, or the next one of a standalone step)
 * refuses it with ONDRIX_ERR_INVALID_ARG and changes nothing. */
/* One explicit step on the bound fluid's current state; frame 0 only initialises, dt <= 0
 * takes 1 / fps. Without manual_stepping a frame the fluid already stepped does nothing.
 * A fluid that lost its simulation (see ondrix_flip_step_frame) is not stepped on: until it
 * starts again the step answers ONDRIX_ERR_NOT_INITIALIZED, the whitewater without particles.
 * An explicit step (this one or a standalone one below) that fails once its substeps have
 * begun drops the whitewater's particles, restarts its frame count and answers
 * ONDRIX_ERR_NOT_INITIALIZED, its text naming the failure. */
ONDRIX_API OndrixResult ondrix_whitewater_step_frame(OndrixWhitewaterHandle ww, int32_t frame_idx, float dt);

/* Air field and emission gates of a whitewater, or of the whitewater bound to a fluid (kept
 * in the fluid for a whitewater bound later). NULL stores the defaults. */
ONDRIX_API OndrixResult ondrix_ww_set_air_advect_config(OndrixWhitewaterHandle ww, const OndrixAirAdvectDesc* desc);
ONDRIX_API OndrixResult ondrix_set_air_advect_config(OndrixFluidHandle fluid, const OndrixAirAdvectDesc* desc);
ONDRIX_API OndrixResult ondrix_ww_set_emit_control(OndrixWhitewaterHandle ww, const OndrixWWEmitControlDesc* desc);
ONDRIX_API OndrixResult ondrix_set_ww_emit_control(OndrixFluidHandle fluid, const OndrixWWEmitControlDesc* desc);
/* World points with weights in [0, 1] (not finite: 1) that scale emission near them; NULL
 * arrays or count <= 0 clear the mask. */
ONDRIX_API OndrixResult ondrix_ww_set_emit_mask_points(OndrixWhitewaterHandle ww, const float* pos_xyz,
                                                       const float* weights, int32_t count);
/* Closed walls of standalone steps: bit 0 -X, 1 +X, 2 -Y, 3 +Y, 4 -Z, 5 +Z. */
ONDRIX_API OndrixResult ondrix_ww_set_domain_boundaries(OndrixWhitewaterHandle ww, int32_t inherit_boundaries,
                                                        uint32_t closed_boundaries_mask);
/* Sink and collider of standalone steps (world positions). An empty mesh (NULL or a count
 * of 0) clears it; clearing the collider mesh keeps an uploaded distance grid. */
ONDRIX_API OndrixResult ondrix_ww_set_sink_mesh(OndrixWhitewaterHandle ww, const OndrixSinkMeshDesc* desc);
ONDRIX_API OndrixResult ondrix_ww_set_collider_mesh(OndrixWhitewaterHandle ww, const OndrixColliderMeshDesc* desc);
/* A signed-distance grid (nx*ny*nz, x fastest, negative inside) with optional velocity
 * grids, united with a loaded collider mesh; NULL sdf or a size <= 0 clears it. Loaded as
 * ondrix_set_collider_sdf_grid loads its grid. */
ONDRIX_API OndrixResult ondrix_ww_set_collider_sdf_grid(OndrixWhitewaterHandle ww, const float* sdf,
                                                        const float* vel_x, const float* vel_y, const float* vel_z,
                                                        int32_t nx, int32_t ny, int32_t nz);

/* Telemetry (424 or 392 bytes) and air-field statistics. */
ONDRIX_API OndrixResult ondrix_whitewater_get_telemetry(OndrixWhitewaterHandle ww, OndrixTelemetryInfo* info);
ONDRIX_API OndrixResult ondrix_ww_get_air_field_stats(OndrixWhitewaterHandle ww, OndrixAirFieldStats* out);
ONDRIX_API OndrixResult ondrix_get_air_field_stats(OndrixFluidHandle fluid, OndrixAirFieldStats* out);
/* A thinned or full sample of the live particles (request may be NULL for the defaults);
 * the arrays stay valid until the next download from this whitewater or its destruction. */
ONDRIX_API OndrixResult ondrix_download_ww_viewport_thinned(OndrixWhitewaterHandle ww,
                                                            const OndrixViewportDownloadDesc* request,
                                                            OndrixHostParticleView* out_view);

/* Standalone steps: the liquid comes from outside and the whitewater sizes its own grid
 * (origin NULL: 0, 0, 0). A grid of other cell counts or another dx (beyond 1e-6) starts
 * again without particles; grids past the 32-bit index limit (2147483647 cells and faces) or
 * the device's free memory are refused, and so are grids (the caller's, a file's or one sized
 * around points) with a corner not finite or farther than 2^22 cells from the world's origin,
 * where float positions no longer resolve their cells. dt <= 0 takes 1/24.
 * External points and fields step `substeps` (1 to 4) substeps and advance the object's frame
 * by one; host points and frame files step once (frame + 1, and the file's frame and time);
 * a live token steps once on that fluid's grid at its frame and time. A non-NULL desc is
 * adopted first; a non-NULL out_view (struct_size 120 or 0) receives every live particle: the
 * buffers of that download grow after the step, to the particles it returns, and a failure
 * there is reported as the whitewater's reset. A call that fails otherwise before its substeps
 * has not stepped (nor moved the liquid's velocity history on) and can be made again. */
ONDRIX_API OndrixResult ondrix_ww_step_external_points(OndrixWhitewaterHandle ww, const float* pos_xyz,
                                                       const float* vel_xyz, int32_t count, const float* origin_xyz,
                                                       int32_t nx, int32_t ny, int32_t nz, float dx, float dt,
                                                       int32_t substeps);
/* Cell-centred grids of nx*ny*nz values (x fastest): level set, negative inside, and
 * optional velocities (all three or none). */
ONDRIX_API OndrixResult ondrix_ww_step_external_fields(OndrixWhitewaterHandle ww, const float* phi_liquid,
                                                       const float* vel_x, const float* vel_y, const float* vel_z,
                                                       const float* origin_xyz, int32_t nx, int32_t ny, int32_t nz,
                                                       float dx, float dt, int32_t substeps);
/* The grid is domain_origin / domain_size when both are given, else the points' box grown by
 * 3 dx (at least 8 cells per axis). */
ONDRIX_API OndrixResult ondrix_ww_step_from_host_points(OndrixWhitewaterHandle ww, const float* positions_xyz,
                                                        const float* velocities_xyz, uint64_t count, float dx,
                                                        const float* domain_origin, const float* domain_size,
                                                        float dt, const OndrixWhitewaterDesc* desc,
                                                        OndrixHostParticleView* out_view);
/* One .oxc frame as the liquid: the solver's own grids near the liquid that a fluid's frame
 * carries, stepped on as ondrix_ww_step_from_live_token steps on the live fluid (its gravity,
 * impacts against the whitewater's own velocity history); for a frame without them (written by
 * an earlier version, or by a whitewater or mesh alone) the liquid rebuilt from its FLIP
 * particles. */
ONDRIX_API OndrixResult ondrix_ww_step_from_oxc(OndrixWhitewaterHandle ww, const char* oxc_path_utf8, float dt,
                                                const OndrixWhitewaterDesc* desc, OndrixHostParticleView* out_view);
/* The current state of a fluid on the same CUDA device (another context is fine). Before
 * the fluid's first frame nothing is stepped. Once the fluid that the token names has started
 * again (a frame-0 restart, which keeps the token, a reset or a lost simulation), the
 * whitewater starts again without particles, as after ondrix_ww_reset. */
ONDRIX_API OndrixResult ondrix_ww_step_from_live_token(OndrixWhitewaterHandle ww, uint64_t live_token, float dt,
                                                       const OndrixWhitewaterDesc* desc,
                                                       OndrixHostParticleView* out_view);
/* The whitewater as if it had stepped to frame frame_idx of the cache's folder: its particles
 * are those the frame file holds (positions, velocities, states, remaining and full lives,
 * identifiers, and pscale and density where the file has them), on the frame's grid, with the
 * frame's number and time. Each particle takes again the random seed it was born with, which
 * comes from its identifier (a file without identifiers gives them anew, and so other seeds);
 * the particles born at a later step take that step's identifiers, past every loaded one, so
 * the whitewater stepped on numbers and seeds them as the run did. What only a step measures
 * (the air field, the impact history, the liquid's and collider's velocity history) starts
 * afresh, as after ondrix_ww_reset, but for a liquid kept for this frame (ondrix_ww_keep_live_liquid); the whitewater no longer follows a live token's run. The
 * particles keep their places in the world: the frame's grid is taken with its origin, also
 * where the whitewater held the same cells elsewhere. A frame whose whitewater channel holds
 * no particles leaves none. Waits for the cache's writes of that frame. The cache and the
 * whitewater belong to the same context. A refused or failed call leaves the whitewater as it
 * was: a frame outside 0 to 67108862, a handle, a missing or unreadable file, a file that holds
 * another frame (renamed or copied), a frame without a whitewater channel (a mesh cache, a
 * fluid cache written without whitewater), more particles than max_particles, identifiers that
 * repeat or reach 2^57 + 10^12 + 1 (past those a whitewater numbers), a grid or memory the device
 * cannot give. The refusals of the frame's contents answer ONDRIX_ERR_INVALID_ARG. */
ONDRIX_API OndrixResult ondrix_ww_load_cache_frame(OndrixWhitewaterHandle ww, OndrixCacheHandle cache,
                                                   int32_t frame_idx);
/* The liquid of the frame before the whitewater's next external-points step, as points on a
 * grid as ondrix_ww_step_external_points takes them, without stepping: that step measures the
 * liquid's change of velocity from it, as if the whitewater had stepped on these points (what
 * a whitewater loaded back from a frame file does not hold). frame_before is that frame's number
 * among the whitewater's own steps (they number frames from 1 after a reset), which the next step
 * goes on from, so that it draws the random streams and identifiers of the run that stepped there
 * (a frame file holds the number its writer gave it). Give it after the load and on the grid of
 * that step: another grid starts the history afresh. Moves no particle. A refused call (a
 * negative count, frame_before outside 0 to 67108862, an unusable grid or origin) changes
 * nothing; one that fails part way, on the grid of the history or another, leaves the history
 * and the frame as they were. */
ONDRIX_API OndrixResult ondrix_ww_set_liquid_before(OndrixWhitewaterHandle ww, const float* pos_xyz,
                                                    const float* vel_xyz, int32_t count, const float* origin_xyz,
                                                    int32_t nx, int32_t ny, int32_t nz, float dx,
                                                    int32_t frame_before);
/* The liquid of the frame before the whitewater's next step on a .oxc frame, from that frame's
 * file, without stepping: that step measures the liquid's change of velocity from it, as if the
 * whitewater had stepped on this file (what a whitewater loaded back from a frame of its cache
 * does not hold). A frame that carries the solver's grids gives the whitewater's velocity
 * history as a step on it leaves it (dt as that step's, 1/24 when not positive); another gives
 * the liquid rebuilt from its FLIP particles, as ondrix_ww_set_liquid_before does. The whitewater
 * goes on from the file's frame number. Give it after the load. Moves no particle. A refused
 * call (no path, a file that cannot be read, a frame outside 0 to 67108862, an unusable grid)
 * changes nothing. */
ONDRIX_API OndrixResult ondrix_ww_set_liquid_before_oxc(OndrixWhitewaterHandle ww, const char* oxc_path_utf8,
                                                        float dt);
/* Keeps the live fluid's liquid at its current frame as the liquid of whitewater frame
 * frame_idx, without stepping: a later ondrix_ww_load_cache_frame of that frame, stepped on with
 * ondrix_ww_step_from_live_token at the same fluid's next frame, measures the impacts of that
 * first step from it, as a whitewater that had stepped on this fluid up to that frame would (what a
 * frame file does not hold). Given at consecutive frames of one run of the fluid, the kept
 * history goes on from frame to frame as the steps' would. dt and desc are the step and
 * descriptor the whitewater would have taken at that frame (dt <= 0: the fluid's frame time; desc
 * NULL: the whitewater's own); where that step emits nothing, or before the fluid's first frame,
 * nothing is kept. The kept liquid serves the first step after the load of its frame and is let
 * go at any step, reset or load of another frame; a keep that went on from the frame kept before
 * leaves that frame's liquid in the buffer the next frame's is made in, and a load of that
 * frame takes it back (the frame kept last made again from the one before). It holds six floats
 * a cell of the fluid's grid meanwhile (the history kept and the buffer the next frame's is made
 * in). Moves no particle and no frame. A refused or failed call (a handle, a stale
 * token, a frame outside 0 to 67108862, a fluid on another device, memory the device cannot
 * give) leaves what was kept as it was. */
ONDRIX_API OndrixResult ondrix_ww_keep_live_liquid(OndrixWhitewaterHandle ww, uint64_t live_token, int32_t frame_idx,
                                                   float dt, const OndrixWhitewaterDesc* desc);
/* Emission weight in [0, 1] that each query point would get, from the whitewater, the fluid
 * of the live token, or both (each may be NULL / 0, not both). Steps and changes nothing.
 * query_count 0 returns 0 at once. */
ONDRIX_API OndrixResult ondrix_ww_eval_emission_preview(
    OndrixWhitewaterHandle optional_ww, uint64_t optional_live_token, const float* query_pos_xyz,
    const float* query_vel_xyz, const float* query_emit_mask, int32_t query_count, const float* origin_xyz,
    int32_t nx, int32_t ny, int32_t nz, float dx, float time, const OndrixWhitewaterDesc* desc,
    const OndrixWWEmitControlDesc* emit_ctrl, float* out_emit_weights);

/* ------------------------------------------------------------------------------------------
 * Frame cache: .oxc frame files, their read-back view and the cache's status and settings.
 * ------------------------------------------------------------------------------------------ */

/* What a cache does with .oxc frames (32-bit signed). */
typedef enum OndrixCacheMode {
  ONDRIX_CACHE_MODE_OFF = 0,
  ONDRIX_CACHE_MODE_WRITE = 1,
  ONDRIX_CACHE_MODE_READ = 2,
  ONDRIX_CACHE_MODE_AUTO = 3
} OndrixCacheMode;

/* Settings of a cache object (72 bytes). */
typedef struct OndrixCacheDesc {
  uint32_t struct_size;       /* 72 */
  uint32_t api_version;       /* ONDRIX_API_VERSION */
  uint32_t async_export;      /* nonzero: PLY exports run on the cache's export worker */
  uint32_t reserved_12;
  uint32_t reserved_16;
  uint32_t reserved_20;
  float velocity_quantum;     /* compact PLY velocity step (m/s per unit) */
  float age_quantum;          /* compact PLY age step (s per unit) */
  float pscale_quantum;       /* compact PLY pscale step (m per unit) */
  int32_t mode;               /* OndrixCacheMode, clamped to 0..3 */
  const char* directory_utf8; /* folder of the .oxc frames */
  const char* prefix_utf8;    /* file name prefix; NULL or "" means "ondrix" */
  uint32_t cache_flip;        /* write FLIP particles */
  uint32_t cache_ww;          /* write whitewater particles */
  uint32_t cache_mesh;        /* write the surface mesh */
  int32_t ring_slots;         /* staging slots of the asynchronous writer (2 to 4) */
} OndrixCacheDesc;

/* Counters of a cache's writers (72 bytes). */
typedef struct OndrixCacheStatus {
  uint32_t struct_size;       /* 72 */
  int32_t queued;
  int32_t written;
  int32_t failed;
  int32_t last_result;
  int32_t oxc_queued;         /* .oxc frames accepted and not yet written */
  double last_write_ms;
  uint64_t last_frame_bytes;
  int32_t oxc_written;        /* .oxc frames written */
  int32_t oxc_last_result;    /* result of the last finished .oxc write */
  double last_read_ms;
  double last_enqueue_ms;
  uint64_t total_bytes;       /* .oxc bytes written since creation or the last change of folder */
} OndrixCacheStatus;

/* One frame read back from an .oxc file (320 bytes). Positions are in world space. The
 * pointers of an absent channel are NULL and its counts 0; the arrays belong to the object
 * that read the frame and stay valid until its next read or its destruction. */
typedef struct OndrixCacheFrameView {
  uint32_t struct_size;       /* 320 */
  uint32_t version;
  int32_t frame_idx;
  float time;
  float dx;
  int32_t nx, ny, nz;
  float origin[3];
  float extent[3];
  uint32_t flags;
  float particle_radius;
  float ww_particle_radius;
  double read_ms;
  uint64_t file_size;

  uint64_t flip_count;
  const float* flip_px;
  const float* flip_py;
  const float* flip_pz;
  const float* flip_vx;
  const float* flip_vy;
  const float* flip_vz;
  const uint64_t* flip_id;
  const float* flip_age;      /* NULL without ages */
  const float* flip_pscale;   /* NULL without pscales */

  uint64_t ww_count;
  const float* ww_px;
  const float* ww_py;
  const float* ww_pz;
  const float* ww_vx;
  const float* ww_vy;
  const float* ww_vz;
  const uint8_t* ww_state;    /* 0 bubble, 1 foam, 2 spray */
  const float* ww_life_left;
  const float* ww_life;
  const uint64_t* ww_id;
  const float* ww_pscale;     /* NULL without the extra channels */
  const float* ww_density;

  uint32_t mesh_vertex_count;
  uint32_t mesh_triangle_count;
  const float* mesh_positions_xyz;
  const float* mesh_normals_xyz;    /* NULL without normals */
  const float* mesh_velocities_xyz; /* NULL without velocities */
  const float* mesh_speeds;         /* NULL without velocities */
  const uint32_t* mesh_tri_indices;
} OndrixCacheFrameView;

/* Cache objects. A cache writes .oxc frames in the background (a ring of staging slots and a
 * writer thread, started by its first write) and reads them back; it also runs a PLY export
 * worker, started at creation when async_export is nonzero. Failures of the background writes
 * reach the caller through the status and ondrix_cache_flush. */

/* The defaults: mode off, empty folder, prefix "ondrix", every channel on, 3 ring slots,
 * asynchronous export. NULL does nothing. */
ONDRIX_API void ondrix_default_cache_desc(OndrixCacheDesc* desc);
/* A NULL descriptor means the defaults. A prefix holding a path separator (or "..") is
 * refused with ONDRIX_ERR_INVALID_ARG. */
ONDRIX_API OndrixResult ondrix_create_cache(OndrixContextHandle ctx, const OndrixCacheDesc* desc,
                                            OndrixCacheHandle* out_cache);
/* Applies new settings; a change waits for the frames in flight. A refused descriptor leaves
 * the cache as it was. */
ONDRIX_API OndrixResult ondrix_set_cache_config(OndrixCacheHandle cache, const OndrixCacheDesc* desc);
/* Writes every queued frame and runs every queued export first. NULL or a destroyed handle is
 * ignored. */
ONDRIX_API void ondrix_destroy_cache(OndrixCacheHandle cache);

/* Queues one .oxc frame of a fluid (with its bound whitewater and, when its mesher output mode
 * is not 0, its surface mesh) and/or of a whitewater object, and returns without waiting for
 * the copies or the disk; the fluid may be stepped at once. Modes off and read write nothing
 * and return 0, as does auto for a frame on disk. A fluid that lost its simulation (see
 * ondrix_flip_step_frame) has no frame to write: ONDRIX_ERR_NOT_INITIALIZED, nothing written.
 * Holds the interface's lock while it waits for a free ring slot. */
ONDRIX_API OndrixResult ondrix_cache_write_frame(OndrixCacheHandle cache, OndrixFluidHandle fluid,
                                                 OndrixWhitewaterHandle optional_ww, int32_t frame_idx, float time);
/* As ondrix_cache_write_frame, the frame's header carrying `signature`: the caller's 32-bit
 * mark of what the frame was made from (0: none, as in frames written by the call above),
 * read back by ondrix_cache_frame_signature. */
ONDRIX_API OndrixResult ondrix_cache_write_frame_signed(OndrixCacheHandle cache, OndrixFluidHandle fluid,
                                                        OndrixWhitewaterHandle optional_ww, int32_t frame_idx,
                                                        float time, uint32_t signature);
/* Queues a frame holding only `mesh_view` (host memory, world space; copied before the call
 * returns). domain_origin and domain_size (three floats each, or NULL) and dx become the
 * frame's grid header. A view with non-finite values or a triangle index at or above its
 * vertex count is refused with ONDRIX_ERR_INVALID_ARG. */
ONDRIX_API OndrixResult ondrix_cache_write_mesh_frame(OndrixCacheHandle cache, const OndrixMeshHostView* mesh_view,
                                                      const float* domain_origin, const float* domain_size,
                                                      int32_t frame_idx, float dx, float time);
/* As ondrix_cache_write_mesh_frame, the frame's header carrying `signature` as
 * ondrix_cache_write_frame_signed does. */
ONDRIX_API OndrixResult ondrix_cache_write_mesh_frame_signed(OndrixCacheHandle cache,
                                                             const OndrixMeshHostView* mesh_view,
                                                             const float* domain_origin, const float* domain_size,
                                                             int32_t frame_idx, float dx, float time,
                                                             uint32_t signature);

/* The .oxc writer's counters. */
ONDRIX_API OndrixResult ondrix_cache_get_status(OndrixCacheHandle cache, OndrixCacheStatus* out);
/* The same, except that once the export worker has queued, written or failed anything,
 * queued, written, failed, last_result, last_write_ms and last_frame_bytes are the export
 * worker's. */
ONDRIX_API OndrixResult ondrix_cache_poll_status(OndrixCacheHandle cache, OndrixCacheStatus* out);
/* Waits until no frame write and no export is pending. Returns the .oxc writer's first
 * failure not yet returned by a flush (else its last result) when that is negative, and then
 * stores that failure's message as the last-error text: for a frame write, the frame's path and
 * the system's reason, as in "Failed writing .oxc file: <path> (No space left on device)".
 * Else returns the export worker's first failure not yet returned, else its last result, and
 * leaves the last-error text as it was. */
ONDRIX_API OndrixResult ondrix_cache_flush(OndrixCacheHandle cache);
/* 1 when the frame's file is on disk (after waiting for a write of that frame in flight),
 * else 0; 0 without any last-error text for an invalid handle. */
ONDRIX_API int32_t ondrix_cache_frame_exists(OndrixCacheHandle cache, int32_t frame_idx);
/* The signature in the header of the cache's frame frame_idx (0 for a frame written without
 * one), after waiting for a write of that frame in flight; only the header is read. A missing
 * file or a header that is not a frame's fails with ONDRIX_ERR_IO_FAILURE and the reader's
 * text. */
ONDRIX_API OndrixResult ondrix_cache_frame_signature(OndrixCacheHandle cache, int32_t frame_idx,
                                                     uint32_t* out_signature);
/* Read the cache's own frame, or any .oxc file, after waiting for pending writes. The view's
 * arrays stay valid until the next read on this cache or its destruction. */
ONDRIX_API OndrixResult ondrix_cache_read_frame(OndrixCacheHandle cache, int32_t frame_idx,
                                                OndrixCacheFrameView* out_view);
ONDRIX_API OndrixResult ondrix_cache_read_file(OndrixCacheHandle cache, const char* oxc_path_utf8,
                                               OndrixCacheFrameView* out_view);
/* The per-vertex smooth mask of the mesh of the last frame read on this cache (NULL and 0
 * when it had none); valid until the next read. */
ONDRIX_API OndrixResult ondrix_cache_get_last_mesh_smooth_mask(OndrixCacheHandle cache, const float** out_mask,
                                                               uint32_t* out_count);

/* PLY export and reload. An export copies particles into one of the cache's two staging slots
 * and writes binary little-endian PLY files, on the cache's export worker (async_export
 * nonzero) or inside the call; its outcome shows in ondrix_cache_poll_status and
 * ondrix_cache_flush. Positions are in world space. */

/* What an export writes (32-bit unsigned). */
typedef enum OndrixCacheTarget {
  ONDRIX_CACHE_TARGET_FLIP = 0,    /* the fluid's FLIP particles into output_path_utf8 */
  ONDRIX_CACHE_TARGET_WW = 1,      /* every captured whitewater particle into output_path_utf8 */
  ONDRIX_CACHE_TARGET_FLIP_WW = 2  /* into a folder: flip_NNNN.ply (when the fluid has particles),
                                      ww_NNNN.ply (foam), bubbles_NNNN.ply, spray_mist_NNNN.ply */
} OndrixCacheTarget;

/* Vertex layout of the files (32-bit unsigned). */
typedef enum OndrixCacheFormat {
  ONDRIX_CACHE_FORMAT_PLY_COMPACT = 0, /* 22 bytes: float x, y, z; short vx_q, vy_q, vz_q; ushort
                                          age_q, pscale_q in the cache's quantum steps */
  ONDRIX_CACHE_FORMAT_PLY_FLOAT = 1    /* 32 bytes: float x, y, z, vx, vy, vz, age, pscale */
} OndrixCacheFormat;

/* One export (72 bytes), filled by ondrix_default_cache_write_request. */
typedef struct OndrixCacheWriteRequest {
  uint32_t struct_size;            /* 72 */
  uint32_t target;                 /* OndrixCacheTarget; 3 and 4 are not implemented */
  const char* output_path_utf8;    /* the file; for target 2 the folder (a path ending in ".ply"
                                      stands for its parent) */
  uint32_t format;                 /* OndrixCacheFormat; 2 and 3 are not implemented */
  uint32_t reserved_20;
  uint32_t reserved_24;
  int32_t frame_idx;               /* frame number in the file names of target 2 */
  double default_age;              /* age written for FLIP particles when the solver keeps none */
  uint32_t reserved_40;
  OndrixFluidHandle fluid;         /* required by target 0, optional for target 2 */
  OndrixWhitewaterHandle ww;       /* required by targets 1 and 2 */
  uint64_t reserved_64;
} OndrixCacheWriteRequest;

/* The defaults: FLIP target, compact layout, frame 0, no path and no handles. NULL does
 * nothing. */
ONDRIX_API void ondrix_default_cache_write_request(OndrixCacheWriteRequest* request);
/* Starts one export and returns once it is queued (asynchronous export) or written; a file
 * that cannot be written fails the job, not the call. A target above 4 is refused with
 * ONDRIX_ERR_UNSUPPORTED. A fluid that lost its simulation (see ondrix_flip_step_frame) is
 * refused with ONDRIX_ERR_NOT_INITIALIZED and nothing is exported. The caller must not step the
 * named fluid or whitewater object from another thread while the call runs. */
ONDRIX_API OndrixResult ondrix_cache_write_async(OndrixCacheHandle cache, const OndrixCacheWriteRequest* request);
/* Reads a binary little-endian PLY file (fields found by name: x, y, z, and vx, vy, vz, age or
 * their quantised forms vx_q, vy_q, vz_q, age_q, scaled by the steps the file records or else
 * by the cache's quanta) and appends its particles to the fluid. Only target 0 is supported.
 * A file that cannot be trusted (another format, a list property among the vertices, a vertex
 * count beyond its bytes, a non-finite value) is refused with ONDRIX_ERR_IO_FAILURE and nothing
 * is appended; so is a fluid that lost its simulation, with ONDRIX_ERR_NOT_INITIALIZED. */
ONDRIX_API OndrixResult ondrix_cache_read_ply_frame(OndrixCacheHandle cache, const char* input_path_utf8,
                                                    int32_t target, OndrixFluidHandle optional_fluid);

/* ---------------------------------- end of frame cache ------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* ONDRIX_CORE_H */
