// Helpers shared by the backend's families: strings handed out, handles,
// tokenizing, model files, available memory and default sizes.
#include "common.hpp"
#include "platform.hpp"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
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

// Polling more often buys nothing (a person's reaction is slower than this)
// and would make the engine's compute threads wait at their barrier while
// the host is asked on every graph node.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

bool on_owner_thread() {
    return std::this_thread::get_id() == g_check_owner.load() && g_check != nullptr;
}

}  // namespace

bool interrupt_requested() {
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

#ifndef _WIN32
Model::~Model() {
    if (file.fd >= 0) ::close(file.fd);
}

void record_file_identity(Model* m) {
    // Kept open so that fstat() sees the mapped file itself, even after it
    // was renamed or deleted.
    m->file.fd = ::open(m->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (m->file.fd >= 0 && ::fstat(m->file.fd, &st) == 0) {
        m->file.mapped = true;
        m->file.size = st.st_size;
        m->file.mtime_sec = st.st_mtim.tv_sec;
        m->file.mtime_nsec = st.st_mtim.tv_nsec;
    }
}

bool model_file_unchanged(const Model* m, std::string& why) {
    if (!m || !m->file.mapped) return true;
    struct stat st;
    if (::fstat(m->file.fd, &st) != 0) return true;
    const bool shrunk = st.st_size < m->file.size;
    if (!shrunk && st.st_size == m->file.size && st.st_mtim.tv_sec == m->file.mtime_sec &&
        st.st_mtim.tv_nsec == m->file.mtime_nsec)
        return true;
    why = "the model file '" + m->path + "' was " +
          (shrunk ? std::string("truncated") : std::string("rewritten")) +
          " after it was loaded; the engine reads the model's weights from the file itself "
          "(use_mmap = TRUE), so the model cannot be used any more: load it again "
          "(or load with use_mmap = FALSE to read it into memory)";
    return false;
}
#else
Model::~Model() = default;
void record_file_identity(Model*) {}
bool model_file_unchanged(const Model*, std::string&) { return true; }
#endif

void model_release(Model* m) {
    if (!m) return;
    if (m->refs.fetch_sub(1) == 1) {
        embed_state_free(m->embed);
        m->embed = nullptr;
        llama_model_free(m->model);
        m->magic = 0;
        delete m;
    }
}

namespace {

// One call of the engine's tokenizer on text.
bool tokenize_once(const Model* m, const std::string& text, bool add_special, bool parse_special,
                   std::vector<llama_token>& out, std::string& why) {
    const int32_t len = static_cast<int32_t>(text.size());
    // Tokenizing runs on this thread only: an assertion of the engine's
    // vocabulary code becomes a failure of this call.
    CatchEngineAborts scope;
    // At most one token per byte, plus the specials add_special puts around.
    out.assign(text.size() + 8, 0);
    int32_t n = llama_tokenize(m->vocab, text.data(), len, out.data(),
                               static_cast<int32_t>(out.size()), add_special, parse_special);
    if (n < 0 && n != INT32_MIN) {
        out.assign(static_cast<size_t>(-static_cast<int64_t>(n)), 0);
        n = llama_tokenize(m->vocab, text.data(), len, out.data(),
                           static_cast<int32_t>(out.size()), add_special, parse_special);
    }
    if (n < 0) {
        why = with_engine_error("the tokenizer failed on this text");
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

// Where a long text may be cut so that tokenizing the pieces one after the
// other gives exactly the ids of the whole text, for the engine's
// SentencePiece-style (SPM) tokenizer. That tokenizer escapes spaces as
// U+2581 and merges neighbouring symbols only into texts that are tokens of
// the vocabulary, so no symbol ever spans a point where no token's text
// does: a cut just before a space, between ASCII letters or digits X and Y,
// is exact when no token's text holds X followed by U+2581, and no special
// token (matched on the raw text before tokenizing) contains a space, ends
// with X or starts with Y. The piece after the cut leaves out that space
// when the tokenizer puts a space before every text it starts on (its
// add_space_prefix setting, found by tokenizing one letter), so the engine
// puts it back; otherwise the piece starts with it.
struct CutRule {
    bool usable = false;
    bool drop_space = false;
    bool bad_before[128] = {};
    bool bad_after[128] = {};

    bool allows(const std::string& t, size_t at) const {
        if (at == 0 || at + 1 >= t.size() || t[at] != ' ') return false;
        const auto x = static_cast<unsigned char>(t[at - 1]);
        const auto y = static_cast<unsigned char>(t[at + 1]);
        return x < 128 && y < 128 && std::isalnum(x) && std::isalnum(y) && !bad_before[x] &&
               !bad_after[y];
    }
};

CutRule cut_rule(const Model* m) {
    CutRule r;
    const llama_vocab* v = m->vocab;
    if (llama_vocab_type(v) != LLAMA_VOCAB_TYPE_SPM) return r;
    static const std::string kSpace = "\xE2\x96\x81";  // U+2581, the escaped space
    const int32_t attr_special = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED |
                                 LLAMA_TOKEN_ATTR_UNKNOWN;
    for (int32_t id = 0; id < m->n_vocab; ++id) {
        const char* p = llama_vocab_get_text(v, id);
        if (!p || !*p) continue;
        const std::string t(p);
        for (size_t at = t.find(kSpace, 1); at != std::string::npos; at = t.find(kSpace, at + 1)) {
            const auto x = static_cast<unsigned char>(t[at - 1]);
            if (x < 128) r.bad_before[x] = true;
        }
        if (llama_vocab_get_attr(v, id) & attr_special) {
            if (t.find(' ') != std::string::npos) return r;
            const auto first = static_cast<unsigned char>(t.front());
            const auto last = static_cast<unsigned char>(t.back());
            if (first < 128) r.bad_after[first] = true;
            if (last < 128) r.bad_before[last] = true;
        }
    }
    // One letter alone shows whether the tokenizer puts a space before it.
    std::vector<llama_token> probe;
    std::string why;
    if (!tokenize_once(m, "a", false, false, probe, why)) return r;
    std::string seen;
    for (llama_token id : probe) {
        const char* p = llama_vocab_get_text(v, id);
        seen += p ? p : "";
    }
    if (seen == kSpace + "a") {
        r.drop_space = true;
    } else if (seen != "a") {
        return r;  // spelt with byte tokens: cannot tell
    }
    r.usable = true;
    return r;
}

// Texts up to twice this size are tokenized in one engine call; longer ones
// in pieces of about this size, with a check for an interrupt between them.
constexpr size_t kTokenizePiece = size_t(256) << 10;

}  // namespace

bool tokenize_text(const Model* m, const std::string& text, bool add_special,
                   std::vector<llama_token>& out, std::string& why, bool parse_special) {
    // The engine's tokenizer needs about 80 bytes of memory per byte of text
    // at its peak: a text above this size is refused (with advice to split
    // it) rather than tried.
    if (text.size() > kMaxTokenizeBytes) {
        why = "text is " + std::to_string(text.size()) + " bytes; at most " +
              std::to_string(kMaxTokenizeBytes) +
              " bytes are tokenized at once (the tokenizer needs about 80 bytes of memory per "
              "byte of text): split the text into pieces";
        return false;
    }
    bool known = false;
    const uint64_t avail = mem_available_bytes(known);
    const uint64_t need = static_cast<uint64_t>(text.size()) * 96u;
    if (known && text.size() > (1u << 20) && need > avail) {
        why = "text is " + std::to_string(text.size()) + " bytes; tokenizing it needs about " +
              std::to_string(need >> 20) + " MiB of memory and " + std::to_string(avail >> 20) +
              " MiB are available: split the text into pieces";
        return false;
    }
    // A long text goes in pieces cut where the ids stay exactly those of the
    // whole text (see CutRule), so that an interrupt is seen between them. A
    // tokenizer without such a rule takes the text in one call, which cannot
    // be stopped; so does a text without a place to cut (one piece).
    const CutRule rule = text.size() > 2 * kTokenizePiece ? cut_rule(m) : CutRule();
    if (!rule.usable) return tokenize_once(m, text, add_special, parse_special, out, why);
    out.clear();
    if (add_special && llama_vocab_get_add_bos(m->vocab)) out.push_back(llama_vocab_bos(m->vocab));
    std::vector<llama_token> part;
    size_t start = 0;
    while (start < text.size()) {
        if (interrupt_requested()) {
            why = "interrupted";
            return false;
        }
        size_t end = start + kTokenizePiece;
        while (end < text.size() && !rule.allows(text, end)) ++end;
        end = std::min(end, text.size());
        const size_t from = (start > 0 && rule.drop_space) ? start + 1 : start;
        if (!tokenize_once(m, text.substr(from, end - from), false, parse_special, part, why))
            return false;
        out.insert(out.end(), part.begin(), part.end());
        start = end;
    }
    if (add_special && llama_vocab_get_add_eos(m->vocab)) out.push_back(llama_vocab_eos(m->vocab));
    return true;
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
