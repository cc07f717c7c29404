// Engine set-up, logging, models, contexts, the vocabulary, chat templates,
// metadata and the memory estimate.
#include "common.hpp"

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

namespace tmb {

// ---------------------------------------------------------------- errors

static thread_local std::string t_error;
// Holds the latest error line logged by the engine on this thread until take_engine_error collects
// it. Being thread-local, a line logged on another thread is not seen here.
static thread_local std::string t_engine_error;

// Copies msg into the thread's t_error and points *err at that buffer, so the caller must not free
// the text and must read it before the next failure on the same thread. err may be NULL, in which
// case just the code reports the failure. Returning code lets callers write "return fail(...)".
int32_t fail(const char** err, int32_t code, const std::string& msg) {
    t_error = msg;
    if (err) *err = t_error.c_str();
    return code;
}

// Swapping with an empty string both fetches and clears the stored line. Callers use it twice:
// before an engine call to throw away an older message, and after a failure to learn the reason.
// Trailing newlines and spaces go so the text fits inside brackets.
std::string take_engine_error() {
    std::string s;
    s.swap(t_engine_error);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The copy is made with malloc, not new, because tormaven_free_string releases it with free.
// Returns nullptr when memory runs out, which callers must check. An empty string still gives a
// real one-byte block.
char* dup_string(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Gives -1 when stat fails, so that 0 can mean an empty file.
int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------- logging

static std::atomic<int> g_verbosity{0};
// Thread-local, so a continuation is matched with the line its own thread began and not with one
// from another thread.
static thread_local bool t_last_shown = false;

int verbosity() { return g_verbosity.load(); }

// Our levels: 0 silent, 1 errors, 2 warnings, 3 info, 4 debug.
static int our_level(ggml_log_level level) {
    switch (level) {
        case GGML_LOG_LEVEL_ERROR: return 1;
        case GGML_LOG_LEVEL_WARN: return 2;
        case GGML_LOG_LEVEL_INFO: return 3;
        case GGML_LOG_LEVEL_DEBUG: return 4;
        // Levels without a case of their own count as info, so they appear from verbosity 3
        // upwards.
        default: return 3;
    }
}

// Errors are stored before the verbosity test, so a failure can be explained even at verbosity 0,
// when nothing is printed.
static void log_callback(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    if (level == GGML_LOG_LEVEL_ERROR) {
        // Keep the most recent error line so failures can say why.
        if (t_engine_error.size() > 4096) t_engine_error.clear();
        t_engine_error = text;
    }
    bool show;
    if (level == GGML_LOG_LEVEL_CONT) {
        show = t_last_shown;  // a continuation follows its first line's fate
    } else {
        // With verbosity 2, errors (1) and warnings (2) are printed and info (3) is not. The
        // lowest engine level maps to 1, so verbosity 0 prints nothing.
        show = our_level(level) <= g_verbosity.load();
        t_last_shown = show;
    }
    if (show) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

// Installed when the library is loaded so that the engine is silent from
// the very first call.
__attribute__((constructor)) static void install_log_callback() {
    llama_log_set(log_callback, nullptr);
}

// ---------------------------------------------------------------- backend

static std::mutex g_init_mutex;
// Read and written under g_init_mutex. It becomes true only once a CPU device has been found, so a
// failed set-up is tried again on the next call.
static bool g_initialized = false;

// Asks the dynamic linker which file contains tormaven_backend_init and returns that file's
// directory, for example "/a/b" for "/a/b/lib.so". An empty result means the location is unknown,
// and ensure_backend then skips the search for CPU variants.
static std::string own_directory() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&tormaven_backend_init), &info) == 0 ||
        !info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    // Resolves symbolic links, since the CPU variants lie beside the real file and not beside a
    // link to it. realpath allocates the result when given nullptr, hence the free; if it fails,
    // the linker's path is used as it is.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
        path = real;
        std::free(real);
    }
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);
}

// Looks through ggml's device registry. ensure_backend calls it before loading, to see whether
// loading is needed, and again afterwards, to see whether it worked.
static bool have_cpu_device() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) ==
            GGML_BACKEND_DEVICE_TYPE_CPU)
            return true;
    }
    return false;
}

// The lock is held for the whole set-up, so threads arriving during the first call wait for it to
// finish and then return OK at once.
int32_t ensure_backend(const char** err) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_initialized) return OK;
    llama_log_set(log_callback, nullptr);
    llama_backend_init();
    // An engine built with its CPU code linked in already has a CPU device.
    // The prebuilt engine ships the CPU code as several variants
    // (libggml-cpu-<arch>.so) next to this library; ggml scores them and
    // loads the best one for this processor.
    std::string dir = own_directory();
    if (!have_cpu_device() && !dir.empty()) {
        ggml_backend_load_all_from_path(dir.c_str());
    }
    // The load call returns no status, so the registry is checked again to find out whether a
    // usable variant turned up.
    if (!have_cpu_device()) {
        return fail(err, ERR_INTERNAL,
                    "no CPU compute backend found: expected libggml-cpu-*.so "
                    "next to the backend library in '" + dir + "'");
    }
    g_initialized = true;
    return OK;
}

// ---------------------------------------------------------------- handles

Model* as_model(void* p) {
    auto* m = static_cast<Model*>(p);
    if (!m || m->magic != Model::MAGIC) return nullptr;
    return m;
}

// The same check for context handles; a model handle passed by mistake is meant to be caught by
// the differing magic number.
Context* as_context(void* p) {
    auto* c = static_cast<Context*>(p);
    if (!c || c->magic != Context::MAGIC) return nullptr;
    return c;
}

// Drops one reference and frees the model with the last one. fetch_sub returns the count before
// the drop, so 1 marks the last holder. With a count of 2, for the handle and one context,
// tormaven_model_free leaves 1 and the later tormaven_context_free releases the model.
void model_release(Model* m) {
    if (!m) return;
    if (m->refs.fetch_sub(1) == 1) {
        llama_model_free(m->model);
        m->magic = 0;
        delete m;
    }
}

// Tokenizes into a buffer of guessed size and, if that is too small, once more with the size the
// engine asks for. On success out holds exactly the tokens; on failure the result is false, why
// has the reason and out should not be used.
bool tokenize_text(const Model* m, const std::string& text, bool add_special,
                   std::vector<llama_token>& out, std::string& why) {
    // The engine takes lengths as int32_t. The margin of 16 also leaves room for the 8 extra slots
    // added below.
    if (text.size() > static_cast<size_t>(INT32_MAX) - 16) {
        why = "text is too long to tokenize";
        return false;
    }
    const int32_t len = static_cast<int32_t>(text.size());
    // One slot per byte plus 8 for special tokens is the first guess: a text of 5 bytes gets 13
    // slots.
    out.assign(static_cast<size_t>(len) + 8, 0);
    int32_t n = llama_tokenize(m->vocab, text.data(), len, out.data(),
                               static_cast<int32_t>(out.size()), add_special,
                               /*parse_special=*/true);
    // A negative result is minus the number of tokens needed, so -20 leads to a second try with 20
    // slots. INT32_MIN is kept out because it cannot be negated in an int32_t; it falls through to
    // the failure below.
    if (n < 0 && n != INT32_MIN) {
        out.assign(static_cast<size_t>(-n), 0);
        n = llama_tokenize(m->vocab, text.data(), len, out.data(),
                           static_cast<int32_t>(out.size()), add_special, true);
    }
    if (n < 0) {
        why = "the tokenizer failed on this text";
        std::string e = take_engine_error();
        if (!e.empty()) why += " (" + e + ")";
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

// ---------------------------------------------------------------- GGUF helpers

// Reads an unsigned integer of any GGUF integer type; arrays of integers
// (per-layer values) give their maximum. Returns false when absent.
static bool gguf_uint(const gguf_context* g, const std::string& key, uint64_t& out) {
    int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) return false;
    // Negative values are raised to 0 before the cast, since an int32 of -1 would otherwise turn
    // into 18446744073709551615. Types that are not integers give false.
    auto as_u64 = [](gguf_type t, const void* p, uint64_t& v) -> bool {
        switch (t) {
            case GGUF_TYPE_UINT8: v = *static_cast<const uint8_t*>(p); return true;
            case GGUF_TYPE_INT8: v = (uint64_t)std::max<int8_t>(0, *static_cast<const int8_t*>(p)); return true;
            case GGUF_TYPE_UINT16: v = *static_cast<const uint16_t*>(p); return true;
            case GGUF_TYPE_INT16: v = (uint64_t)std::max<int16_t>(0, *static_cast<const int16_t*>(p)); return true;
            case GGUF_TYPE_UINT32: v = *static_cast<const uint32_t*>(p); return true;
            case GGUF_TYPE_INT32: v = (uint64_t)std::max<int32_t>(0, *static_cast<const int32_t*>(p)); return true;
            case GGUF_TYPE_UINT64: v = *static_cast<const uint64_t*>(p); return true;
            case GGUF_TYPE_INT64: v = (uint64_t)std::max<int64_t>(0, *static_cast<const int64_t*>(p)); return true;
            default: return false;
        }
    };
    gguf_type t = gguf_get_kv_type(g, id);
    if (t == GGUF_TYPE_ARRAY) {
        gguf_type at = gguf_get_arr_type(g, id);
        size_t n = gguf_get_arr_n(g, id);
        // An empty array has no maximum, and strings or nested arrays have no flat block of
        // numbers to read, so they are refused before the data pointer is fetched. out keeps its
        // old value when the result is false.
        if (n == 0 || at == GGUF_TYPE_STRING || at == GGUF_TYPE_ARRAY) return false;
        const char* data = static_cast<const char*>(gguf_get_arr_data(g, id));
        // Width of one element in bytes, used to step through the raw array data.
        size_t elt = 0;
        switch (at) {
            case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: elt = 1; break;
            case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: elt = 2; break;
            case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: elt = 4; break;
            case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: elt = 8; break;
            default: return false;
        }
        // For per-layer values such as 4, 8, 8 the result is 8, so an estimate built on it assumes
        // the largest layer throughout.
        uint64_t best = 0;
        for (size_t i = 0; i < n; ++i) {
            uint64_t v = 0;
            if (!as_u64(at, data + i * elt, v)) return false;
            best = std::max(best, v);
        }
        out = best;
        return true;
    }
    return as_u64(t, gguf_get_val_data(g, id), out);
}

// A missing key and a key of another type both give an empty string. The type is tested first
// because gguf_get_val_str may be used on string values only.
static std::string gguf_str(const gguf_context* g, const char* key) {
    int64_t id = gguf_find_key(g, key);
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return std::string();
    return gguf_get_val_str(g, id);
}

// Checks that path names a readable file that starts with the GGUF magic.
static int32_t check_model_file(const char* path, const char** err) {
    if (!path || !*path) return fail(err, ERR_ARGUMENT, "model path is empty");
    struct stat st;
    if (::stat(path, &st) != 0)
        return fail(err, ERR_IO, std::string("model file '") + path +
                                     "' cannot be opened: " + std::strerror(errno));
    // Tested before fopen, because opening a FIFO could block and a directory can be opened on
    // Linux though not read as a file.
    if (!S_ISREG(st.st_mode))
        return fail(err, ERR_IO, std::string("model path '") + path + "' is not a regular file");
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return fail(err, ERR_IO, std::string("model file '") + path +
                                     "' cannot be read: " + std::strerror(errno));
    char magic[4] = {0, 0, 0, 0};
    size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    // A file shorter than four bytes gives a short read and is refused here too, before the engine
    // sees it.
    if (got != 4 || std::memcmp(magic, "GGUF", 4) != 0)
        return fail(err, ERR_MODEL, std::string("'") + path + "' is not a GGUF model file");
    return OK;
}

// Scans /proc/meminfo for the kernel's figure of memory that can be used without swapping. ok
// tells a real result from a failure, since 0 is returned when the line is missing or unreadable.
static uint64_t mem_available_bytes(bool& ok) {
    ok = false;
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests just the start of the line, so it acts as a prefix check.
        if (line.rfind("MemAvailable:", 0) == 0) {
            // The label is 13 characters long and the stream skips the spaces after it. A line
            // with 16384 kB gives 16384 * 1024 = 16777216 bytes.
            std::istringstream ss(line.substr(13));
            uint64_t kb = 0;
            if (ss >> kb) {
                ok = true;
                return kb * 1024ull;
            }
        }
    }
    return 0;
}

// Formats a size for messages: 1572864 bytes become "1.5 MiB".
static std::string mib(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    return buf;
}

}  // namespace tmb

using namespace tmb;

// Fixed allowance for the compute buffers and engine bookkeeping of a small
// CPU context, added to every estimate.
static constexpr uint64_t ESTIMATE_OVERHEAD = 64ull << 20;

// Cores this process may run on (respects CPU affinity and cpusets, unlike
// the count of cores in the machine).
static int32_t usable_cores() {
    // The fixed-size set covers a limited number of CPUs. On a machine with more,
    // sched_getaffinity fails and the count below is used.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned hc = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; 4 threads are then assumed.
    return hc > 0 ? static_cast<int32_t>(hc) : 4;
}

// Picks 2048 unless the model was trained on less: 512 stays 512, while 131072 and an unknown
// length (0) both give 2048. Context creation and the memory estimate share this function, so the
// estimate must be kept in mind when it changes.
static int32_t default_n_ctx(int32_t n_ctx_train) {
    if (n_ctx_train > 0 && n_ctx_train < 2048) return n_ctx_train;
    return 2048;
}

extern "C" {

tormaven_error_code tormaven_backend_init(const char** err) {
    TM_GUARD_BEGIN
    return ensure_backend(err);
    TM_GUARD_END(err)
}

// Does nothing unless set-up has succeeded. Clearing the flag lets a later ensure_backend call
// start the engine again.
void tormaven_backend_free(void) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (!g_initialized) return;
    llama_backend_free();
    g_initialized = false;
}

// Out-of-range levels are clamped, so -5 becomes 0 and 9 becomes 4. The value is shared by all
// threads and applies from the next logged line.
void tormaven_set_verbosity(int32_t level) {
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    g_verbosity.store(level);
    llama_log_set(log_callback, nullptr);
}

tormaven_error_code tormaven_model_load(const char* path, int32_t n_gpu_layers,
                                        bool use_mmap, bool use_mlock,
                                        void** model_out, const char** err) {
    TM_GUARD_BEGIN
    if (!model_out) return fail(err, ERR_ARGUMENT, "model_out is NULL");
    *model_out = nullptr;
    // The file is checked before the engine is started, so a wrong path gets a precise message and
    // costs no set-up.
    int32_t rc = check_model_file(path, err);
    if (rc != OK) return rc;
    rc = ensure_backend(err);
    if (rc != OK) return rc;

    llama_model_params mp = llama_model_default_params();
    // A negative count leaves the engine's default in place; 0 is passed on as a real value.
    if (n_gpu_layers >= 0) mp.n_gpu_layers = n_gpu_layers;
    // Folds the two independent flags into the engine's single load mode, one mode for each of the
    // four combinations.
    mp.load_mode = use_mmap ? (use_mlock ? LLAMA_LOAD_MODE_MMAP_MLOCK : LLAMA_LOAD_MODE_MMAP)
                            : (use_mlock ? LLAMA_LOAD_MODE_MLOCK : LLAMA_LOAD_MODE_NONE);
    // Discards any older engine error, so that a reason added below comes from this load.
    take_engine_error();
    llama_model* lm = llama_model_load_from_file(path, mp);
    if (!lm) {
        std::string msg = std::string("failed to load model from '") + path +
                          "': the file is corrupt, truncated or of an unsupported kind";
        std::string e = take_engine_error();
        if (!e.empty()) msg += " (" + e + ")";
        return fail(err, ERR_MODEL, msg);
    }
    // The nothrow form returns nullptr instead of throwing, which gives the chance to free lm
    // before reporting the failure.
    auto* m = new (std::nothrow) Model();
    if (!m) {
        llama_model_free(lm);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    m->model = lm;
    m->vocab = llama_model_get_vocab(lm);
    // Kept in the handle because the token functions compare ids with it before calling the
    // engine.
    m->n_vocab = llama_vocab_n_tokens(m->vocab);
    *model_out = m;
    return OK;
    TM_GUARD_END(err)
}

// Compares the estimated need plus a reserve with the memory available now, then hands over to
// tormaven_model_load. With check_memory false it is the same as calling that function directly.
// The figure is a snapshot: other processes may take memory before the load.
tormaven_error_code tormaven_model_load_safe(const char* path, int32_t n_gpu_layers,
                                             bool use_mmap, bool use_mlock,
                                             bool check_memory, int32_t reserve_mb,
                                             void** model_out, const char** err) {
    TM_GUARD_BEGIN
    if (!model_out) return fail(err, ERR_ARGUMENT, "model_out is NULL");
    *model_out = nullptr;
    if (check_memory) {
        // Run here as well as in the estimate, so that a missing file keeps its own error code
        // instead of becoming ERR_MODEL.
        int32_t rc = check_model_file(path, err);
        if (rc != OK) return rc;
        const char* est_err = nullptr;
        uint64_t need = tormaven_estimate_model_memory(path, &est_err);
        // A successful estimate includes a fixed allowance, so 0 can stand for failure. est_err
        // points into t_error, which fail overwrites, so its text is copied into a string first.
        if (need == 0)
            return fail(err, ERR_MODEL, est_err ? std::string(est_err) : "memory estimate failed");
        // The cast comes before the shift because 2048 MiB is already 2^31 bytes, too large for an
        // int32_t. Zero or negative means no reserve.
        uint64_t reserve = reserve_mb > 0 ? static_cast<uint64_t>(reserve_mb) << 20 : 0;
        bool ok = false;
        uint64_t avail = mem_available_bytes(ok);
        if (!ok)
            return fail(err, ERR_MEMORY, "cannot read MemAvailable from /proc/meminfo");
        // A need that exactly equals the available memory is accepted.
        if (need + reserve > avail) {
            return fail(err, ERR_MEMORY,
                        "not enough memory to load '" + std::string(path) +
                            "': the model needs about " + mib(need) + " plus a reserve of " +
                            mib(reserve) + " (" + mib(need + reserve) +
                            " in all), but only " + mib(avail) + " is available");
        }
    }
    return tormaven_model_load(path, n_gpu_layers, use_mmap, use_mlock, model_out, err);
    TM_GUARD_END(err)
}

// Gives up the caller's reference. Contexts made from the model hold their own, so the model stays
// loaded until the last of them is freed. A null handle is ignored.
void tormaven_model_free(void* model) {
    Model* m = as_model(model);
    if (m) model_release(m);
}

// Creates an inference context; zero or negative sizes select the defaults. The new context holds
// a reference to the model, so the caller may free the two handles in either order.
tormaven_error_code tormaven_context_create(void* model, int32_t n_ctx, int32_t n_batch,
                                            int32_t n_threads, int32_t n_seq_max,
                                            void** context_out, const char** err) {
    TM_GUARD_BEGIN
    if (!context_out) return fail(err, ERR_ARGUMENT, "context_out is NULL");
    *context_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(n_ctx > 0 ? n_ctx : default_n_ctx(llama_model_n_ctx_train(m->model)));
    cp.n_batch = static_cast<uint32_t>(n_batch > 0 ? n_batch : 512);
    // Making the physical batch as large as the logical one lets a full batch be computed in one
    // pass.
    cp.n_ubatch = cp.n_batch;
    // The same thread count serves single-token generation and batch processing.
    int32_t threads = n_threads > 0 ? n_threads : usable_cores();
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.n_seq_max = static_cast<uint32_t>(n_seq_max > 0 ? n_seq_max : 8);
    // One KV buffer shared by all sequences: a single generation may use the
    // whole context, and parallel generation packs several sequences into it.
    cp.kv_unified = true;
    cp.no_perf = true;

    take_engine_error();
    llama_context* lc = llama_init_from_model(m->model, cp);
    if (!lc) {
        std::string msg = "failed to create a context (n_ctx " + std::to_string(cp.n_ctx) +
                          ", n_batch " + std::to_string(cp.n_batch) + ", n_seq_max " +
                          std::to_string(cp.n_seq_max) + ")";
        std::string e = take_engine_error();
        if (!e.empty()) msg += ": " + e;
        return fail(err, ERR_CONTEXT, msg);
    }
    auto* c = new (std::nothrow) Context();
    if (!c) {
        llama_free(lc);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    c->owner = m;
    c->ctx = lc;
    // The sizes are read back from the engine because it may adjust what was asked for; later code
    // should rely on these and not on the arguments.
    c->n_ctx = static_cast<int32_t>(llama_n_ctx(lc));
    c->n_batch = static_cast<int32_t>(llama_n_batch(lc));
    c->n_seq_max = static_cast<int32_t>(llama_n_seq_max(lc));
    // Taken after the last step that can fail, so the error paths above have no reference to give
    // back.
    m->refs.fetch_add(1);
    *context_out = c;
    return OK;
    TM_GUARD_END(err)
}

// The order matters: the engine context uses the model, so it must go first, and the owner must be
// read before c is deleted. The release comes last because it may free the model.
void tormaven_context_free(void* context) {
    Context* c = as_context(context);
    if (!c) return;
    llama_free(c->ctx);
    Model* m = c->owner;
    c->magic = 0;
    delete c;
    model_release(m);
}

// Returns the tokens in a malloc block that the caller releases with tormaven_free_tokens. Both
// outputs are cleared at the start, so they hold null and 0 after any later failure.
tormaven_error_code tormaven_tokenize(void* model, const char* text, bool add_special,
                                      int32_t** ids_out, size_t* count_out,
                                      const char** err) {
    TM_GUARD_BEGIN
    if (!ids_out || !count_out) return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    *ids_out = nullptr;
    *count_out = 0;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!text) return fail(err, ERR_ARGUMENT, "text is NULL");
    std::vector<llama_token> toks;
    std::string why;
    if (!tokenize_text(m, text, add_special, toks, why)) return fail(err, ERR_MODEL, why);
    // Always hand out a real block, also for zero tokens.
    auto* ids = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, toks.size()) * sizeof(int32_t)));
    if (!ids) return fail(err, ERR_MEMORY, "out of memory");
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!toks.empty()) std::memcpy(ids, toks.data(), toks.size() * sizeof(int32_t));
    *ids_out = ids;
    *count_out = toks.size();
    return OK;
    TM_GUARD_END(err)
}

// Checks the ids, drops the outer BOS and EOS, and renders the rest into a string the caller frees
// with tormaven_free_string. No ids, or nothing but a BOS that gets dropped, gives an empty string
// and not NULL.
tormaven_error_code tormaven_detokenize(void* model, const int32_t* ids, size_t count,
                                        char** text_out, const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (count > 0 && !ids) return fail(err, ERR_ARGUMENT, "ids is NULL");
    if (count > static_cast<size_t>(INT32_MAX / 2))
        return fail(err, ERR_ARGUMENT, "too many ids");
    // Every id is checked before any reaches the engine. The position in the message counts from
    // 1, while the ids count from 0.
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= m->n_vocab)
            return fail(err, ERR_ARGUMENT,
                        "token id " + std::to_string(ids[i]) + " at position " +
                            std::to_string(i + 1) + " is out of range (the vocabulary has " +
                            std::to_string(m->n_vocab) + " tokens: 0.." +
                            std::to_string(m->n_vocab - 1) + ")");
    }
    // The BOS/EOS that tokenizing with add_special put there are dropped
    // here rather than by the engine, so the space the tokenizer prefixed to
    // the text is removed as well and detokenize(tokenize(x)) gives x back.
    if (count > 0 && llama_vocab_get_add_bos(m->vocab) && ids[0] == llama_vocab_bos(m->vocab)) {
        // Moves the local pointer and count only; the caller's array is left as it was. For BOS,
        // 5, EOS, this step and the next leave just 5 when the vocabulary adds both.
        ++ids;
        --count;
    }
    // count is tested again because dropping the BOS may have left nothing.
    if (count > 0 && llama_vocab_get_add_eos(m->vocab) && ids[count - 1] == llama_vocab_eos(m->vocab))
        --count;
    std::string out;
    if (count > 0) {
        // Eight bytes per token plus 16 is the first guess, so 3 ids get 40 bytes. As with
        // tokenizing, a negative result gives the size needed for a second try.
        out.resize(count * 8 + 16);
        int32_t n = llama_detokenize(m->vocab, ids, static_cast<int32_t>(count), &out[0],
                                     static_cast<int32_t>(out.size()),
                                     /*remove_special=*/false, /*unparse_special=*/false);
        if (n < 0) {
            out.resize(static_cast<size_t>(-n));
            n = llama_detokenize(m->vocab, ids, static_cast<int32_t>(count), &out[0],
                                 static_cast<int32_t>(out.size()), false, false);
        }
        if (n < 0) return fail(err, ERR_MODEL, "detokenization failed");
        out.resize(static_cast<size_t>(n));
    }
    char* s = dup_string(out);
    if (!s) return fail(err, ERR_MEMORY, "out of memory");
    *text_out = s;
    return OK;
    TM_GUARD_END(err)
}

// Renders a single token. Unlike tormaven_detokenize, it asks for special tokens to be written
// out, so a control token gives its text instead of nothing.
tormaven_error_code tormaven_token_get_text(void* model, int32_t token, char** text_out,
                                            const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (token < 0 || token >= m->n_vocab)
        return fail(err, ERR_ARGUMENT, "token id " + std::to_string(token) +
                                           " is out of range (the vocabulary has " +
                                           std::to_string(m->n_vocab) + " tokens)");
    std::string piece(32, '\0');
    int32_t n = llama_token_to_piece(m->vocab, token, &piece[0], static_cast<int32_t>(piece.size()),
                                     0, /*special=*/true);
    // The first buffer of 32 bytes suits short pieces; a result of -40 means 40 bytes are needed,
    // and the call is repeated with that size.
    if (n < 0) {
        piece.resize(static_cast<size_t>(-n));
        n = llama_token_to_piece(m->vocab, token, &piece[0], static_cast<int32_t>(piece.size()), 0, true);
    }
    if (n < 0) return fail(err, ERR_MODEL, "cannot render token " + std::to_string(token));
    piece.resize(static_cast<size_t>(n));
    char* s = dup_string(piece);
    if (!s) return fail(err, ERR_MEMORY, "out of memory");
    *text_out = s;
    return OK;
    TM_GUARD_END(err)
}

// Formats the messages with the given template, or with the model's own when tmpl is NULL. The
// caller frees the result with tormaven_free_string.
tormaven_error_code tormaven_apply_chat_template(void* model, const char* tmpl,
                                                 const chat_message* messages, size_t count,
                                                 bool add_assistant, char** text_out,
                                                 const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    // The model handle matters only in this branch, so an explicit template works with a NULL
    // model.
    if (!tmpl) {
        if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
        tmpl = llama_model_chat_template(m->model, nullptr);
        if (!tmpl)
            return fail(err, ERR_TEMPLATE,
                        "the model has no chat template (no tokenizer.chat_template in its "
                        "metadata); pass a template explicitly");
    }
    if (count > 0 && !messages) return fail(err, ERR_ARGUMENT, "messages is NULL");
    std::vector<llama_chat_message> msgs(count);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!messages[i].role || !messages[i].content)
            return fail(err, ERR_ARGUMENT,
                        "message " + std::to_string(i + 1) + " has a NULL role or content");
        // Just the pointers are stored, so the caller's strings must stay alive until the template
        // has been applied.
        msgs[i].role = messages[i].role;
        msgs[i].content = messages[i].content;
        total += std::strlen(messages[i].role) + std::strlen(messages[i].content);
    }
    // Twice the text plus 256 leaves room for the role markers: 100 bytes of input get a buffer of
    // 456.
    std::string buf(total * 2 + 256, '\0');
    int32_t n = llama_chat_apply_template(tmpl, msgs.data(), count, add_assistant, &buf[0],
                                          static_cast<int32_t>(std::min<size_t>(buf.size(), INT32_MAX)));
    if (n < 0)
        return fail(err, ERR_TEMPLATE,
                    "chat template not recognised: only the engine's built-in template "
                    "families are supported (e.g. chatml, llama2, llama3, zephyr, gemma)");
    // This call reports the full length even when the buffer was too small, unlike the tokenizer
    // calls, which return a negative size. A length equal to the buffer size fits, since the
    // terminator is added later by dup_string.
    if (static_cast<size_t>(n) > buf.size()) {
        buf.assign(static_cast<size_t>(n), '\0');
        n = llama_chat_apply_template(tmpl, msgs.data(), count, add_assistant, &buf[0], n);
        if (n < 0) return fail(err, ERR_TEMPLATE, "chat template could not be applied");
    }
    buf.resize(static_cast<size_t>(n));
    char* s = dup_string(buf);
    if (!s) return fail(err, ERR_MEMORY, "out of memory");
    *text_out = s;
    return OK;
    TM_GUARD_END(err)
}

void tormaven_free_tokens(int32_t* ids) { std::free(ids); }

void tormaven_free_string(char* text) { std::free(text); }

// Frees the strings and then the array. Entries may be NULL, which tormaven_model_metadata relies
// on when it cleans up half-filled arrays. count must be the length the array was created with.
void tormaven_free_string_array(char** texts, int32_t count) {
    if (!texts) return;
    for (int32_t i = 0; i < count; ++i) std::free(texts[i]);
    std::free(texts);
}

// Defines one exported getter per special token; TM_VOCAB_TOKEN(token_bos, llama_vocab_bos) yields
// tormaven_token_bos. An invalid handle gives -1, which is also the engine's value for a token the
// vocabulary lacks, so callers cannot tell the two apart.
#define TM_VOCAB_TOKEN(fn, call)                      \
    int32_t tormaven_##fn(void* model) {              \
        Model* m = as_model(model);                   \
        if (!m) return -1;                            \
        return call(m->vocab);                        \
    }
TM_VOCAB_TOKEN(token_bos, llama_vocab_bos)
TM_VOCAB_TOKEN(token_eos, llama_vocab_eos)
TM_VOCAB_TOKEN(token_sep, llama_vocab_sep)
TM_VOCAB_TOKEN(token_nl, llama_vocab_nl)
TM_VOCAB_TOKEN(token_pad, llama_vocab_pad)
TM_VOCAB_TOKEN(token_eot, llama_vocab_eot)
TM_VOCAB_TOKEN(token_fim_pre, llama_vocab_fim_pre)
TM_VOCAB_TOKEN(token_fim_mid, llama_vocab_fim_mid)
TM_VOCAB_TOKEN(token_fim_suf, llama_vocab_fim_suf)
#undef TM_VOCAB_TOKEN

bool tormaven_add_bos_token(void* model) {
    Model* m = as_model(model);
    // An invalid handle gives false, just like a vocabulary that adds no BOS.
    return m ? llama_vocab_get_add_bos(m->vocab) : false;
}

bool tormaven_add_eos_token(void* model) {
    Model* m = as_model(model);
    return m ? llama_vocab_get_add_eos(m->vocab) : false;
}

// Shared gate for the per-token queries below: returns the model only if the handle is valid and 0
// <= token < n_vocab, so the engine is not asked about an id outside the vocabulary.
static Model* model_with_token(void* model, int32_t token) {
    Model* m = as_model(model);
    if (!m || token < 0 || token >= m->n_vocab) return nullptr;
    return m;
}

// The attributes are a set of bit flags, so -1 marks an invalid handle or token.
int32_t tormaven_token_get_attr(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    return m ? static_cast<int32_t>(llama_vocab_get_attr(m->vocab, token)) : -1;
}

// A score of 0 can also be genuine, so 0.0 does not prove that the arguments were wrong.
float tormaven_token_get_score(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    return m ? llama_vocab_get_score(m->vocab, token) : 0.0f;
}

// Covers every token the engine treats as ending generation, not just EOS. Invalid arguments give
// false.
bool tormaven_token_is_eog(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    return m ? llama_vocab_is_eog(m->vocab, token) : false;
}

bool tormaven_token_is_control(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    return m ? llama_vocab_is_control(m->vocab, token) : false;
}

// Adds up the tensor sizes, the KV cache of a default context and a fixed allowance, working from
// the file's header without loading the weights. Returns 0 on failure, with the reason in err. It
// has its own try block because its result is a size and not an error code.
uint64_t tormaven_estimate_model_memory(const char* path, const char** err) {
    try {
        if (check_model_file(path, err) != OK) return 0;
        gguf_init_params gp;
        // Only the header and tensor descriptions are wanted, so no tensor memory is allocated and
        // no ggml context is requested.
        gp.no_alloc = true;
        gp.ctx = nullptr;
        take_engine_error();
        gguf_context* g = gguf_init_from_file(path, gp);
        if (!g) {
            std::string msg = std::string("cannot read the GGUF header of '") + path +
                              "': the file is corrupt or truncated";
            std::string e = take_engine_error();
            if (!e.empty()) msg += " (" + e + ")";
            fail(err, ERR_MODEL, msg);
            return 0;
        }
        uint64_t weights = 0;
        const int64_t n_tensors = gguf_get_n_tensors(g);
        for (int64_t i = 0; i < n_tensors; ++i) weights += gguf_get_tensor_size(g, i);

        // KV cache of a default context: f16 K and V for every layer.
        uint64_t kv = 0;
        const std::string arch = gguf_str(g, "general.architecture");
        if (!arch.empty()) {
            // All start at 0, so a missing layer count or head size makes the KV part 0 instead of
            // failing the estimate.
            uint64_t n_layer = 0, n_ctx_train = 0, n_embd = 0, n_head = 0, n_head_kv = 0;
            uint64_t k_len = 0, v_len = 0;
            gguf_uint(g, arch + ".block_count", n_layer);
            gguf_uint(g, arch + ".context_length", n_ctx_train);
            gguf_uint(g, arch + ".embedding_length", n_embd);
            gguf_uint(g, arch + ".attention.head_count", n_head);
            // Without a separate KV head count, each attention head has its own keys and values,
            // so the full head count applies.
            if (!gguf_uint(g, arch + ".attention.head_count_kv", n_head_kv)) n_head_kv = n_head;
            // Used when the file gives no explicit key or value length: an embedding of 4096 with
            // 32 heads gives 128. The test avoids dividing by zero.
            const uint64_t head_dim = n_head > 0 ? n_embd / n_head : 0;
            if (!gguf_uint(g, arch + ".attention.key_length", k_len)) k_len = head_dim;
            if (!gguf_uint(g, arch + ".attention.value_length", v_len)) v_len = head_dim;
            // A context length that is missing or too large for int32_t is passed as 0, which
            // selects 2048.
            const uint64_t n_ctx = static_cast<uint64_t>(
                default_n_ctx(n_ctx_train > 0 && n_ctx_train < INT32_MAX ? (int32_t)n_ctx_train : 0));
            // The final 2 is the bytes in an f16 value. With 32 layers, 2048 positions, 8 KV heads
            // and lengths of 128, this is 32 * 2048 * (1024 + 1024) * 2 = 268435456 bytes, or 256
            // MiB.
            kv = n_layer * n_ctx * (k_len * n_head_kv + v_len * n_head_kv) * 2;
        }
        gguf_free(g);
        return weights + kv + ESTIMATE_OVERHEAD;
    } catch (...) {
        fail(err, ERR_INTERNAL, "internal error while estimating memory");
        return 0;
    }
}

// False means either too little memory or a figure that could not be read. Only the second case
// sets err, so a caller who needs to tell them apart should set its pointer to NULL beforehand.
bool tormaven_check_memory_available(uint64_t amount, const char** err) {
    bool ok = false;
    uint64_t avail = mem_available_bytes(ok);
    if (!ok) {
        fail(err, ERR_MEMORY, "cannot read MemAvailable from /proc/meminfo");
        return false;
    }
    return amount <= avail;
}

// Returns two parallel arrays in which entry i of each forms one key and value pair. The caller
// frees both with tormaven_free_string_array, passing the returned count. The outputs are filled
// in only after every copy has succeeded.
tormaven_error_code tormaven_model_metadata(void* model, char*** keys_out, char*** values_out,
                                            int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    if (!keys_out || !values_out || !count_out)
        return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    *keys_out = nullptr;
    *values_out = nullptr;
    *count_out = 0;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    const int32_t n = llama_model_meta_count(m->model);
    // A model without metadata is a success with NULL arrays and a count of 0.
    if (n <= 0) return OK;
    // Works for both keys and values by taking the engine's getter as a parameter. If the getter
    // fails the result is an empty string, so one unreadable entry does not fail the whole call.
    auto read = [](int32_t (*fn)(const llama_model*, int32_t, char*, size_t),
                   const llama_model* lm, int32_t i) -> std::string {
        std::string buf(256, '\0');
        int32_t len = fn(lm, i, &buf[0], buf.size());
        if (len < 0) return std::string();
        // The reported length leaves out the terminator, so a text of 256 bytes does not fit in
        // the 256-byte buffer and is fetched again with 257.
        if (static_cast<size_t>(len) >= buf.size()) {
            buf.assign(static_cast<size_t>(len) + 1, '\0');
            len = fn(lm, i, &buf[0], buf.size());
            if (len < 0) return std::string();
        }
        buf.resize(static_cast<size_t>(len));
        return buf;
    };
    // calloc sets the entries to NULL, so the arrays can be freed at any point while they are
    // being filled.
    auto** keys = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    auto** vals = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    if (!keys || !vals) {
        std::free(keys);
        std::free(vals);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    for (int32_t i = 0; i < n; ++i) {
        keys[i] = dup_string(read(llama_model_meta_key_by_index, m->model, i));
        vals[i] = dup_string(read(llama_model_meta_val_str_by_index, m->model, i));
        // Either copy may have failed, so both arrays are released in full; entries not yet
        // reached are still NULL and cause no harm.
        if (!keys[i] || !vals[i]) {
            tormaven_free_string_array(keys, n);
            tormaven_free_string_array(vals, n);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    *keys_out = keys;
    *values_out = vals;
    *count_out = n;
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
