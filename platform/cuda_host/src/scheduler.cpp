// Deferred execution: queued work runs only when a host thread waits for it. The waiting
// thread takes the execution lock and runs, in queue order, exactly the items it needs,
// first running whatever those items depend on in other streams (event waits and the legacy
// stream's implicit ordering). Work nobody waited for stays queued, so a missing
// synchronisation shows up deterministically as stale data.
#include <tbb/task_arena.h>

#include "runtime_state.h"

namespace cuda_host::detail {
namespace {

bool done(const Dependency& d) { return d.stream->completed >= d.seq; }

}  // namespace

void run_until(State& st, const Dependency& target) {
  std::vector<Dependency> todo{target};
  while (!todo.empty()) {
    const Dependency cur = todo.back();
    Work work;
    cudaError_t sticky = cudaSuccess;
    int device = 0;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (done(cur) || cur.stream->queue.empty()) {
        todo.pop_back();
        continue;
      }
      QueuedItem& item = cur.stream->queue.front();
      const Dependency* blocker = nullptr;
      for (const Dependency& d : item.deps) {
        if (!done(d)) {
          blocker = &d;
          break;
        }
      }
      if (blocker != nullptr) {
        todo.push_back(*blocker);
        continue;
      }
      work = std::move(item.work);
      device = cur.stream->device;
      if (device < static_cast<int>(st.devices.size())) sticky = st.devices[device].sticky;
    }

    // A device with a sticky error runs nothing more until it is reset.
    cudaError_t result = cudaSuccess;
    if (sticky == cudaSuccess && work) {
      ThreadState& t = thread_state();
      t.running_work = true;
      try {
        // Isolated, so that a thread waiting inside the work's parallel loops never picks up
        // an unrelated outer task that would wait on the execution lock it holds.
        result = tbb::this_task_arena::isolate([&work] { return work(); });
      } catch (...) {
        result = cudaErrorLaunchFailure;
      }
      t.running_work = false;
    }
    work = nullptr;  // release captured buffers outside the state lock

    std::lock_guard<std::mutex> lock(st.mu);
    cur.stream->queue.pop_front();
    ++cur.stream->completed;
    if (result != cudaSuccess && device < static_cast<int>(st.devices.size()) &&
        st.devices[device].sticky == cudaSuccess) {
      st.devices[device].sticky = result;
    }
  }
}

void run_device(State& st, int device) {
  std::vector<Dependency> targets;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (int d = 0; d < static_cast<int>(st.devices.size()); ++d) {
      if (device != -1 && d != device) continue;
      Device& dev = st.devices[d];
      targets.push_back({dev.legacy, dev.legacy->enqueued});
      for (auto& s : dev.streams) targets.push_back({s, s->enqueued});
    }
  }
  for (const Dependency& t : targets) run_until(st, t);
  // Destroyed streams whose work has all run are dropped.
  std::lock_guard<std::mutex> lock(st.mu);
  for (Device& dev : st.devices) {
    auto& v = dev.streams;
    for (size_t i = 0; i < v.size();) {
      if (v[i]->destroyed && v[i]->completed >= v[i]->enqueued) {
        v[i] = v.back();
        v.pop_back();
      } else {
        ++i;
      }
    }
  }
}

namespace {
cudaError_t sticky_of(State& st, int device) {
  std::lock_guard<std::mutex> lock(st.mu);
  if (device >= 0 && device < static_cast<int>(st.devices.size())) return st.devices[device].sticky;
  return cudaSuccess;
}
}  // namespace

cudaError_t wait_for(const Dependency& target) {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (done(target)) {
      const int d = target.stream->device;
      return d < static_cast<int>(st.devices.size()) ? st.devices[d].sticky : cudaSuccess;
    }
  }
  if (thread_state().running_work) return cudaErrorNotPermitted;
  {
    std::lock_guard<std::mutex> exec(st.exec);
    run_until(st, target);
  }
  return sticky_of(st, target.stream->device);
}

cudaError_t wait_device(int device) {
  State& st = state();
  if (thread_state().running_work) return cudaErrorNotPermitted;
  {
    std::lock_guard<std::mutex> exec(st.exec);
    run_device(st, device);
  }
  return sticky_of(st, device);
}

}  // namespace cuda_host::detail
