// Threads of a context: the default count, the engine thread pool attached
// to each context, and the choice of how many of its threads to use while
// the machine's load changes.
//
// The engine's threads meet at a spinning barrier after every operation of
// the compute graph. When another process takes a core from one of them, the
// others spin until it is scheduled again, and a token that takes 15 ms on
// one thread can take 800 ms on two. So the context starts with as many
// threads as there are free cores and then watches each decode: the CPU time
// the process got against the wall time it took tells whether its threads
// were being pushed off their cores. A context whose thread count was given
// explicitly keeps that count.
#include "common.hpp"
#include "platform.hpp"

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace tmb {

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using pool_new_fn = ggml_threadpool* (*)(ggml_threadpool_params*);
using pool_free_fn = void (*)(ggml_threadpool*);

// The CPU backend's own functions: the prebuilt engine loads its CPU code as
// a module at run time, so they are reached through the backend registry.
void* cpu_function(const char* name) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!dev) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

// Threads that can start now without taking a core from another process:
// the machine's hardware threads minus what other processes are running.
int32_t free_threads(int32_t max) {
    const int32_t others = platform::others_running();
    if (others < 0) return max;
    const int32_t hw = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min(max, hw - others));
}

void use_threads(Context* c, int32_t n) {
    c->threads.now = n;
    llama_set_n_threads(c->ctx, n, n);
}

// Longest span a measurement window needs before it is judged; the
// windows are short so a bad setting is left quickly.
constexpr double WINDOW_SECONDS = 0.02;
// A context idle this long starts again from the machine's current load.
constexpr double IDLE_RESTART_SECONDS = 1.0;
// Calm windows before one more thread is tried; doubled after every try
// that was slower, up to the cap.
constexpr int32_t CALM_FIRST = 4;
constexpr int32_t CALM_CAP = 4096;

void judge_window(Context* c) {
    ThreadControl& t = c->threads;
    const double share = t.window_cpu / t.window_wall;  // cores the process got
    const double per_token = t.window_wall / std::max<int64_t>(1, t.window_tokens);
    t.window_wall = t.window_cpu = 0;
    t.window_tokens = 0;

    if (t.trying) {
        // First window after adding a thread: keep it only when it was
        // faster per token and the threads kept their cores.
        t.trying = false;
        if (per_token < 0.95 * t.before_per_token && share > t.now - 0.75) {
            t.calm_needed = CALM_FIRST;
        } else {
            t.calm_needed = std::min(CALM_CAP, t.calm_needed * 2);
            use_threads(c, t.now - 1);
        }
        t.calm = 0;
        return;
    }
    if (t.now > 1 && share < t.now - 0.75) {
        // Threads lost their cores: keep only as many as had one.
        use_threads(c, std::max(1, static_cast<int32_t>(std::floor(share + 0.25))));
        t.calm = 0;
        return;
    }
    if (t.now < t.max && share > t.now - 0.1) {
        if (++t.calm >= t.calm_needed) {
            t.calm = 0;
            t.trying = true;
            t.before_per_token = per_token;
            use_threads(c, t.now + 1);
        }
    } else {
        t.calm = 0;
    }
}

}  // namespace

int32_t default_threads() { return std::max(1, platform::physical_cores()); }

int32_t free_threads_now() { return free_threads(default_threads()); }

void threads_attach(Context* c, int32_t n_threads, bool adapt) {
    ThreadControl& t = c->threads;
    t.max = t.now = n_threads;
    t.adapt = adapt && n_threads > 1;
    if (n_threads <= 1) return;
    // A pool that lives as long as the context, with polling off: between
    // decodes its workers sleep instead of spinning for work, so they take
    // no CPU from other processes (or from the sampler on this thread).
    auto make = reinterpret_cast<pool_new_fn>(cpu_function("ggml_threadpool_new"));
    auto drop = reinterpret_cast<pool_free_fn>(cpu_function("ggml_threadpool_free"));
    if (!make || !drop) return;  // the engine makes a pool per decode instead
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    params.poll = 0;
    t.pool = make(&params);
    t.pool_free = drop;
    t.pool_process = platform::process_id();
    if (t.pool) llama_attach_threadpool(c->ctx, t.pool, t.pool);
}

void threads_release(Context* c) {
    // After llama_free: the context must not outlive its pool. A pool whose
    // threads stayed in the process this one was forked from is left alone:
    // freeing it would wait for threads that do not exist here.
    ThreadControl& t = c->threads;
    if (t.pool && t.pool_free && t.pool_process == platform::process_id()) t.pool_free(t.pool);
    t.pool = nullptr;
}

namespace {

// fork() copies only the calling thread: in a forked process (a worker of
// parallel::mclapply) the context's pool still lists the parent's threads,
// and a decode would wait at the pool's barrier for them for ever. The
// context gets a pool of its own threads here instead (the parent's copy
// is left as it is, never freed).
void threads_after_fork(Context* c) {
    ThreadControl& t = c->threads;
    if (!t.pool || t.pool_process == platform::process_id()) return;
    auto make = reinterpret_cast<pool_new_fn>(cpu_function("ggml_threadpool_new"));
    ggml_threadpool_params params = ggml_threadpool_params_default(t.max);
    params.poll = 0;
    t.pool = make ? make(&params) : nullptr;
    t.pool_process = platform::process_id();
    if (t.pool) {
        llama_attach_threadpool(c->ctx, t.pool, t.pool);
        use_threads(c, t.now);
    } else {
        llama_detach_threadpool(c->ctx);  // the engine makes a pool per decode
    }
}

}  // namespace

namespace {

int32_t decode_adapting(Context* c, const llama_batch& batch) {
    ThreadControl& t = c->threads;
    if (!t.adapt) return llama_decode(c->ctx, batch);
    const double w0 = wall_seconds();
    if (t.last_end == 0 || w0 - t.last_end > IDLE_RESTART_SECONDS) {
        t.window_wall = t.window_cpu = 0;
        t.window_tokens = 0;
        t.calm = 0;
        t.trying = false;
        use_threads(c, free_threads(t.max));
    }
    const double c0 = platform::process_cpu_seconds();
    const int32_t rc = llama_decode(c->ctx, batch);
    const double w1 = wall_seconds();
    t.window_cpu += platform::process_cpu_seconds() - c0;
    t.window_wall += w1 - w0;
    t.window_tokens += batch.n_tokens;
    t.last_end = w1;
    if (t.window_wall >= std::max(WINDOW_SECONDS, 20 * platform::process_cpu_tick()))
        judge_window(c);
    return rc;
}

}  // namespace

int32_t decode(Context* c, const llama_batch& batch) {
    threads_after_fork(c);
    const int32_t rc = decode_adapting(c, batch);
    std::string why;
    return rpc_exchange_failed(why) ? DECODE_RPC_FAILED : rc;
}

}  // namespace tmb
