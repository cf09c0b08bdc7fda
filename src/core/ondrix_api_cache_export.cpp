// The cache object's PLY export side: the worker thread that runs queued export jobs one at a
// time in queue order, the end of a job with its status record (counts, last result, first
// unreported failure), and the cache flush that reports the frame-file engine's and the export
// side's failures without losing either.
#include <chrono>

#include "core/ondrix_cache_object.h"

namespace {

// Writes the PLY files of one job and adds their sizes to `bytes`; 0 or ONDRIX_ERR_IO_FAILURE.
// The PLY writers are not part of the library yet, so no job can be queued and none is
// written.
int32_t write_export_files(OndrixCache_t* cache, StagingSlot& slot, uint64_t& bytes) {
  (void)cache;
  (void)slot;
  (void)bytes;
  return ONDRIX_ERR_IO_FAILURE;
}

}  // namespace

void cache_worker_loop(OndrixCache_t* cache) {
  std::unique_lock<std::mutex> lock(cache->mutex);
  for (;;) {
    cache->work_cv.wait(lock, [cache] { return !cache->job_queue.empty() || cache->stop != 0; });
    if (cache->job_queue.empty()) return;  // stopped, and every queued job has run
    const int32_t index = cache->job_queue.front();
    cache->job_queue.erase(cache->job_queue.begin());
    lock.unlock();
    if (index >= 0 && index < 2) execute_cache_slot(cache, cache->slots[index]);
    lock.lock();
  }
}

void execute_cache_slot(OndrixCache_t* cache, StagingSlot& slot) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  int32_t result = ONDRIX_ERR_IO_FAILURE;
  try {
    result = write_export_files(cache, slot, bytes);
  } catch (const std::exception&) {
    result = ONDRIX_ERR_IO_FAILURE;  // no caller to reach: the job counts as failed
  }
  end_export_job(cache, slot, result, bytes, oxc::ms_since(start));
}

void end_export_job(OndrixCache_t* cache, StagingSlot& slot, int32_t result, uint64_t bytes, double ms) {
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    OndrixCacheStatus& st = cache->export_status;
    slot.busy = 0;
    if (st.queued > 0) --st.queued;
    if (result == 0) {
      ++st.written;
      st.last_frame_bytes = bytes;
    } else {
      ++st.failed;
      if (cache->export_unreported_failure == 0) cache->export_unreported_failure = result;
    }
    st.last_result = result;
    st.last_write_ms = ms;
  }
  cache->done_cv.notify_all();
}

OndrixResult flush_cache(OndrixCache_t* cache) {
  const int engine_result = cache->engine.flush();
  std::unique_lock<std::mutex> lock(cache->mutex);
  cache->done_cv.wait(lock, [cache] { return cache->export_status.queued == 0; });
  if (engine_result < 0) return static_cast<OndrixResult>(engine_result);
  // An export failure not returned here stays for the next flush.
  if (cache->export_unreported_failure != 0) {
    const int32_t failure = cache->export_unreported_failure;
    cache->export_unreported_failure = 0;
    return static_cast<OndrixResult>(failure);
  }
  return static_cast<OndrixResult>(cache->export_status.last_result);
}

void destroy_cache_object(OndrixCache_t* cache) noexcept {
  if (cache == nullptr) return;
  try {
    cache->engine.shutdown();  // pending frames are written first
  } catch (...) {
    // A failing lock leaves nothing to do but finish the teardown.
  }
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->stop = 1;
  }
  cache->work_cv.notify_all();
  if (cache->worker.joinable()) cache->worker.join();  // runs every queued job first
  delete cache;  // the staging slots free their host buffers
  discard_cuda_error();
}
