/* Dam break through the C interface: creates a context and a fluid with the default
 * descriptor (a block of water against one wall of a closed box) with a whitewater bound to
 * it, steps it frame by frame and prints one line per frame (with the spray, foam and bubble
 * counts), the size of a thinned viewport sample and a summary.
 *
 * Usage: dam_break [frames]   (default 48) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ondrix_core.h"

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int fail(const char* what, OndrixResult r) {
  fprintf(stderr, "dam_break: %s failed: %s (%s)\n", what, ondrix_result_to_string(r), ondrix_get_last_error());
  return 1;
}

int main(int argc, char** argv) {
  int frames = 48;
  if (argc > 1) {
    char* end = NULL;
    const long n = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || n < 1 || n > 100000) {
      fprintf(stderr, "usage: %s [frames]   (1 to 100000, default 48)\n", argv[0]);
      return 2;
    }
    frames = (int)n;
  }

  OndrixContextHandle ctx = NULL;
  OndrixResult r = ondrix_create_context(NULL, &ctx);
  if (r != ONDRIX_OK) return fail("ondrix_create_context", r);

  OndrixFlipSolverDesc desc;
  ondrix_default_flip_solver_desc(&desc);
  OndrixFluidHandle fluid = NULL;
  r = ondrix_create_flip_solver(ctx, &desc, &fluid);
  if (r != ONDRIX_OK) {
    ondrix_destroy_context(ctx);
    return fail("ondrix_create_flip_solver", r);
  }

  /* Spray, foam and bubbles, stepped by the fluid's own frame step. */
  OndrixWhitewaterDesc ww_desc;
  ondrix_default_whitewater_desc(&ww_desc);
  ww_desc.enable = 1;
  OndrixWhitewaterHandle ww = NULL;
  r = ondrix_create_whitewater(ctx, &ww_desc, &ww);
  if (r == ONDRIX_OK) r = ondrix_whitewater_bind_fluid(ww, fluid, NULL);
  if (r != ONDRIX_OK) {
    ondrix_destroy_whitewater(ww);
    ondrix_destroy_flip_solver(fluid);
    ondrix_destroy_context(ctx);
    return fail("whitewater creation", r);
  }

  OndrixTelemetryInfo t;
  memset(&t, 0, sizeof(t));
  t.struct_size = ONDRIX_TELEMETRY_INFO_SIZE;
  OndrixTelemetryInfo wt;
  memset(&wt, 0, sizeof(wt));
  wt.struct_size = ONDRIX_TELEMETRY_INFO_SIZE;

  int status = 0;
  r = ondrix_flip_step_frame(fluid, 0, 0.0f);
  if (r == ONDRIX_OK) r = ondrix_flip_get_telemetry(fluid, &t);
  if (r != ONDRIX_OK) {
    status = fail("frame 0", r);
  } else {
    printf("dam break on %s: grid %d x %d x %d, dx %.3f m, %lld particles\n", t.gpu_name, t.grid_nx, t.grid_ny,
           t.grid_nz, t.voxel_size, (long long)t.flip_particle_count);
  }

  double total_ms = 0.0;
  long long substeps = 0, pressure_iters = 0;
  for (int f = 1; f <= frames && status == 0; ++f) {
    const double start = now_ms();
    r = ondrix_flip_step_frame(fluid, f, 0.0f);
    const double ms = now_ms() - start;
    if (r == ONDRIX_OK) r = ondrix_flip_get_telemetry(fluid, &t);
    if (r == ONDRIX_OK) r = ondrix_whitewater_get_telemetry(ww, &wt);
    if (r != ONDRIX_OK) {
      char what[64];
      snprintf(what, sizeof(what), "frame %d", f);
      status = fail(what, r);
      break;
    }
    total_ms += ms;
    substeps += t.substeps;
    pressure_iters += t.pressure_iterations;
    printf("frame %4d  particles %9lld  substeps %2d  pressure iterations %4d  spray %7lld  foam %7lld  "
           "bubbles %7lld  %9.1f ms\n",
           f, (long long)t.flip_particle_count, t.substeps, t.pressure_iterations, (long long)wt.ww_spray_count,
           (long long)wt.ww_foam_count, (long long)wt.ww_bubble_count, ms);
    fflush(stdout);
  }

  if (status == 0) {
    /* What a viewport would draw: the default thinned sample (a tenth of the particles). */
    OndrixHostParticleView view;
    memset(&view, 0, sizeof(view));
    view.struct_size = sizeof(view);
    r = ondrix_download_viewport_thinned(fluid, NULL, &view);
    if (r != ONDRIX_OK) {
      status = fail("ondrix_download_viewport_thinned", r);
    } else {
      double top = -1e30;
      for (int64_t i = 0; i < view.count; ++i)
        if (view.pos_xyz[3 * i + 1] > top) top = view.pos_xyz[3 * i + 1];
      printf("viewport sample: %lld of %lld particles in %.1f ms, highest point y = %.3f m\n", (long long)view.count,
             (long long)view.source_count, view.download_ms, view.count > 0 ? top : 0.0);
    }
  }
  if (status == 0) {
    printf("summary: %d frames, %.3f s simulated, %lld substeps, %lld pressure iterations, %.1f ms total, "
           "%.1f ms per frame, max speed %.2f m/s, peak device memory %.1f MiB\n",
           frames, t.sim_time_s, substeps, pressure_iters, total_ms, total_ms / frames, t.max_speed,
           (double)t.vram_peak_used_bytes / (1024.0 * 1024.0));
  }

  ondrix_destroy_whitewater(ww);
  ondrix_destroy_flip_solver(fluid);
  ondrix_destroy_context(ctx);
  return status;
}
