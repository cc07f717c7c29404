// Helpers shared by the backend's families: interrupts, strings handed out,
// handles, model files, available memory and default sizes (tokenizing is in
// vocab_pieces.cpp).
#include "common.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tmb {

// ------------------------------------------------------------ interrupts

namespace {

// The host's check and the thread it was registered on. Only that thread
// writes or reads the function and its data; other threads compare their id
// with the owner (published last, atomically) and read only the flag.
int (*g_check)(void*) = nullptr;
void* g_check_data = nullptr;
std::atomic<std::thread::id> g_check_owner{std::thread::id()};
std::chrono::steady_clock::time_point g_last_poll;

// Set once the check answered non-zero; cleared by the outermost
// InterruptScope on entry and on exit.
std::atomic<bool> g_interrupted{false};
thread_local int t_scope_depth = 0;
// InterruptsHeld scopes open now: while one is, nothing is interrupted.
std::atomic<int> g_held{0};

// Polling more often buys nothing (a person's reaction is slower than this)
// and would make the engine's compute threads wait at their barrier while
// the host is asked on every graph node.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

bool on_owner_thread() {
    return std::this_thread::get_id() == g_check_owner.load() && g_check != nullptr;
}

}  // namespace

bool interrupt_requested() {
    if (g_held.load(std::memory_order_relaxed) > 0) return false;
    if (g_interrupted.load(std::memory_order_relaxed)) return true;
    if (!on_owner_thread()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - g_last_poll < kPollInterval) return false;
    g_last_poll = now;
    if (g_check(g_check_data) != 0) g_interrupted.store(true);
    return g_interrupted.load();
}

InterruptScope::InterruptScope() {
    if (t_scope_depth++ == 0) {
        g_interrupted.store(false);
        // The first poll of a call asks the host at once.
        if (on_owner_thread()) g_last_poll = std::chrono::steady_clock::time_point();
    }
}

InterruptScope::~InterruptScope() {
    if (--t_scope_depth == 0) g_interrupted.store(false);
}

int interrupt_scope_depth() { return t_scope_depth; }

void restore_interrupt_scope_depth(int depth) {
    t_scope_depth = depth;
    if (depth == 0) g_interrupted.store(false);
}

InterruptsHeld::InterruptsHeld() { g_held.fetch_add(1); }

InterruptsHeld::~InterruptsHeld() { g_held.fetch_sub(1); }

bool engine_abort_callback(void*) { return interrupt_requested(); }

bool engine_progress_callback(float, void*) { return !interrupt_requested(); }

int32_t interrupted(const char** err) {
    return fail(err, ERR_INTERRUPTED, "interrupted");
}

char* dup_string(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

int64_t file_size(const std::string& path) {
    platform::FileKind kind;
    uint64_t size = 0;
    if (!platform::file_status(path, kind, size)) return -1;
    return static_cast<int64_t>(size);
}


int32_t hand_out_string(const std::string& s, char** out, const char** err) {
    char* p = dup_string(s);
    if (!p) return fail(err, ERR_MEMORY, "out of memory");
    *out = p;
    return OK;
}

int32_t hand_out_ids(const std::vector<llama_token>& ids, int32_t** ids_out, size_t* count_out,
                     const char** err) {
    auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(1, ids.size()) * sizeof(int32_t)));
    if (!out) return fail(err, ERR_MEMORY, "out of memory");
    if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
    *ids_out = out;
    *count_out = ids.size();
    return OK;
}

bool clear_pair_outputs(char*** keys_out, char*** values_out, int32_t* count_out) {
    if (!keys_out || !values_out || !count_out) return false;
    *keys_out = nullptr;
    *values_out = nullptr;
    *count_out = 0;
    return true;
}

int32_t hand_out_pairs(const string_pairs& pairs, char*** keys_out, char*** values_out,
                       int32_t* count_out, const char** err) {
    const auto n = static_cast<int32_t>(pairs.size());
    if (n <= 0) return OK;
    auto** keys = static_cast<char**>(std::calloc(pairs.size(), sizeof(char*)));
    auto** vals = static_cast<char**>(std::calloc(pairs.size(), sizeof(char*)));
    bool ok = keys && vals;
    for (int32_t i = 0; ok && i < n; ++i) {
        keys[i] = dup_string(pairs[static_cast<size_t>(i)].first);
        vals[i] = dup_string(pairs[static_cast<size_t>(i)].second);
        ok = keys[i] && vals[i];
    }
    if (!ok) {
        tormaven_free_string_array(keys, n);
        tormaven_free_string_array(vals, n);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    *keys_out = keys;
    *values_out = vals;
    *count_out = n;
    return OK;
}

Model* as_model(void* p) {
    auto* m = static_cast<Model*>(p);
    if (!m || m->magic != Model::MAGIC) return nullptr;
    return m;
}

Context* as_context(void* p) {
    auto* c = static_cast<Context*>(p);
    if (!c || c->magic != Context::MAGIC) return nullptr;
    return c;
}

void record_file_identity(Model* m) {
    m->file.file.open(m->path, m->file.loaded);
}

bool model_file_unchanged(const Model* m, std::string& why) {
    platform::FileStamp now;
    if (!m || !m->file.file.stamp(now)) return true;
    const platform::FileStamp& then = m->file.loaded;
    const bool shrunk = now.size < then.size;
    if (!shrunk && now.size == then.size && now.mtime_sec == then.mtime_sec &&
        now.mtime_nsec == then.mtime_nsec)
        return true;
    why = "the model file '" + m->path + "' was " +
          (shrunk ? std::string("truncated") : std::string("rewritten")) +
          " after it was loaded; the engine reads the model's weights from the file itself "
          "(use_mmap = TRUE), so the model cannot be used any more: load it again "
          "(or load with use_mmap = FALSE to read it into memory)";
    return false;
}

bool model_usable(const Model* m, std::string& why) {
    if (!model_file_unchanged(m, why)) return false;
    if (!m || m->memory_only || m->loaded_by == platform::process_id()) return true;
    why = "the model was loaded by process " + std::to_string(m->loaded_by) +
          " and this is process " + std::to_string(platform::process_id()) +
          ", made from it by fork() (parallel::mclapply, for example); the model's layers are on "
          "devices (a GPU or RPC servers) whose handles and connections do not carry over to a "
          "forked process: load the model again in this process";
    return false;
}

void model_release(Model* m) {
    if (!m) return;
    if (m->refs.fetch_sub(1) == 1) {
        embed_state_free(m->embed);
        m->embed = nullptr;
        chat_templates_free(m->chat);
        m->chat = nullptr;
        llama_model_free(m->model);
        m->magic = 0;
        delete m;
    }
}

// Checks that path names a readable file that starts with the GGUF magic.
int32_t check_model_file(const char* path, const char** err) {
    if (!path || !*path) return fail(err, ERR_ARGUMENT, "model path is empty");
    platform::FileKind kind;
    uint64_t size = 0;
    if (!platform::file_status(path, kind, size))
        return fail(err, ERR_IO, std::string("model file '") + path +
                                     "' cannot be opened: " + std::strerror(errno));
    if (kind != platform::FileKind::regular)
        return fail(err, ERR_IO, std::string("model path '") + path + "' is not a regular file");
    FILE* f = platform::open_file(path, "rb");
    if (!f)
        return fail(err, ERR_IO, std::string("model file '") + path +
                                     "' cannot be read: " + std::strerror(errno));
    char magic[4] = {0, 0, 0, 0};
    size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    if (got != 4 || std::memcmp(magic, "GGUF", 4) != 0)
        return fail(err, ERR_MODEL, std::string("'") + path + "' is not a GGUF model file");
    return OK;
}

uint64_t mem_available_bytes(bool& ok) { return platform::memory_available(ok); }

std::string memory_unreadable() { return std::string("cannot read ") + platform::memory_source(); }

int32_t default_n_ctx(int32_t n_ctx_train) {
    if (n_ctx_train > 0 && n_ctx_train < 2048) return n_ctx_train;
    return 2048;
}

}  // namespace tmb

extern "C" {

void tormaven_set_interrupt_check(int (*check)(void* data), void* data) {
    // Unpublish first, so no other thread takes the caller's id while the
    // function and its data change.
    tmb::g_check_owner.store(std::thread::id());
    tmb::g_check = check;
    tmb::g_check_data = data;
    tmb::g_last_poll = std::chrono::steady_clock::time_point();
    if (check != nullptr) tmb::g_check_owner.store(std::this_thread::get_id());
}

void tormaven_free_tokens(int32_t* ids) { std::free(ids); }

void tormaven_free_string(char* text) { std::free(text); }

void tormaven_free_string_array(char** texts, int32_t count) {
    if (!texts) return;
    for (int32_t i = 0; i < count; ++i) std::free(texts[i]);
    std::free(texts);
}

}  // extern "C"
