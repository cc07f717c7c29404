// Saved state: what a context's cache holds, written to a file and read
// back into a context later (in another process too), so a long prompt is
// decoded once.
//
// The file holds the engine's own state (llama_state_get_data: the
// model's architecture and the KV cache), the tokens each sequence's cells
// were computed from (so generation reuses them as it reuses a live cache),
// what the state only fits (the model, the context size, the LoRA
// adapters), the caller's own bytes, and a SHA-256 of all of it. A file
// that is damaged, or that was saved with another model, context size or
// adapters, is refused with what differs before the engine sees it; what the
// engine still refuses leaves the context empty, never half restored.
//
//   "TMVSTATE" version(u32)
//   facts: count(u32), then key and value (u32 length + bytes each)
//   sequences: count(u32), then batched(u8) tokens(u64 count + i32 each)
//   caller's bytes (u64 length + bytes), engine state (u64 length + bytes)
//   SHA-256 of everything before it (32 bytes)
#include "common.hpp"
#include "platform.hpp"

#include "sha256/sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace tmb;

namespace {

// An array of exactly eight chars with no terminating NUL, so sizeof gives the number of bytes
// written and compared.
constexpr char kMagic[8] = {'T', 'M', 'V', 'S', 'T', 'A', 'T', 'E'};
// parse() accepts this number and no other, so a change to the layout or to the meaning of a field
// needs a new one.
constexpr uint32_t kVersion = 1;
// 67108864 bytes. Hashing, writing and reading all go in steps of this size, so an interrupt waits
// for one step at most, not for a state of several gigabytes.
constexpr size_t kChunk = size_t(64) << 20;  // bytes between interrupt checks

// Two lower-case digits per byte, high half first: the byte 0x3f becomes "3f".
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The text is compared as a whole on load, so the same adapters in another order, under another
// path or at another scale count as different. An empty list gives "none", which keeps the fact
// readable in a mismatch message.
std::string lora_text(const std::vector<LoraUse>& adapters) {
    std::string s;
    for (const LoraUse& l : adapters) s += (s.empty() ? "" : ", ") + l.path + " (scale " + scale_text(l.scale) + ")";
    return s.empty() ? "none" : s;
}

// A key the model lacks gives an empty string, which is stored and compared like any other value:
// two models that both lack a name agree on that fact.
std::string meta_value(const Model* m, const char* key) {
    for (const auto& kv : m->metadata)
        if (kv.first == key) return kv.second;
    return "";
}

// What a state fits, in the order a mismatch is reported.
string_pairs state_facts(const Context* c) {
    const Model* m = c->owner;
    // The digest runs over "key=value" lines in the order the model lists them, so it covers the
    // metadata that have no fact of their own. A changed order changes the digest too.
    sha256_t digest;
    sha256_init(&digest);
    for (const auto& kv : m->metadata) {
        const std::string line = kv.first + "=" + kv.second + "\n";
        sha256_update(&digest, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    }
    unsigned char d[SHA256_DIGEST_SIZE];
    sha256_final(&digest, d);
    // save() writes these pairs and load() looks them up by key and compares the values as exact
    // text. Renaming a key makes files saved before read as "(not recorded)" and be refused.
    // load() also tests for "model metadata" by name. The digest comes after the readable model
    // facts, so a difference in one of those is reported first.
    return {
        {"architecture", meta_value(m, "general.architecture")},
        {"model name", meta_value(m, "general.name")},
        {"parameters", std::to_string(llama_model_n_params(m->model))},
        {"model size", std::to_string(llama_model_size(m->model))},
        {"vocabulary", std::to_string(m->n_vocab)},
        {"model metadata", hex(d, sizeof d)},
        {"context size", std::to_string(c->n_ctx)},
        {"LoRA adapters", lora_text(c->lora)},
    };
}

// ------------------------------------------------------------ writing

struct Writer {
    // Borrowed: save() opens and closes it.
    FILE* f;
    sha256_t digest;
    // Once false it stays false and put() does nothing more, so save() can issue all its writes
    // and check the outcome once at the end.
    bool ok = true;
    // Tells an interrupt from a failed write, since both clear ok.
    bool stopped = false;
    // Each byte that goes through here enters the digest as well as the file. With n at 0 the loop
    // doesn't run, so a null pointer with size 0 is fine. 150 MiB go out as steps of 64, 64 and
    // 22.
    void put(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (ok && n > 0) {
            if (interrupt_requested()) {
                stopped = true;
                ok = false;
                return;
            }
            const size_t step = std::min(n, kChunk);
            sha256_update(&digest, p, step);
            ok = std::fwrite(p, 1, step, f) == step;
            p += step;
            n -= step;
        }
    }
    // Numbers are written as they lie in memory, in the machine's byte order, and Reader::number()
    // copies them back the same way.
    void u32(uint32_t v) { put(&v, sizeof v); }
    void u64(uint64_t v) { put(&v, sizeof v); }
    // The length comes first and no NUL follows: "none" takes 4 + 4 = 8 bytes.
    void text(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        put(s.data(), s.size());
    }
};

int32_t save(Context* c, const std::string& path, const void* extra, size_t extra_size,
             const char** err) {
    // The engine's state is copied whole into memory before any file is created, so running out of
    // memory here leaves nothing on disk to remove.
    const size_t size = llama_state_get_size(c->ctx);
    std::vector<uint8_t> state;
    try {
        state.resize(size);
    } catch (const std::bad_alloc&) {
        return fail(err, ERR_MEMORY, "not enough memory to save the context's state (" + std::to_string(size) + " bytes)");
    }
    // Drops a message left by an earlier call, so the one added to the error below belongs to this
    // save.
    take_engine_error();
    const size_t written = llama_state_get_data(c->ctx, state.data(), state.size());
    if (written == 0) return fail(err, ERR_CONTEXT, with_engine_error("the engine could not save the context's state"));
    // The engine reports how much it really wrote. The length stored in the file must be that
    // number, because load() requires the engine to read back exactly as many bytes.
    state.resize(written);

    std::string tmp, why;
    // The new contents go to a temporary file beside the target, which keeps both in one folder
    // for the final replacement. Until that step a file already at path is untouched.
    FILE* f = platform::create_temp_file(path + ".part-", tmp, why);
    if (!f) return fail(err, ERR_IO, "cannot write '" + path + "': " + why);
    Writer w{f, {}};
    sha256_init(&w.digest);
    w.put(kMagic, sizeof kMagic);
    w.u32(kVersion);
    const string_pairs facts = state_facts(c);
    w.u32(static_cast<uint32_t>(facts.size()));
    for (const auto& kv : facts) {
        w.text(kv.first);
        w.text(kv.second);
    }
    // The sequences up to the last that holds something.
    size_t n_seq = c->cached.size();
    while (n_seq > 0 && c->cached[n_seq - 1].tokens.empty()) --n_seq;
    // Only empty sequences at the end are dropped, since a sequence is known by its position. With
    // token counts 5, 0, 3, 0 three are written, and the empty one in the middle keeps the third
    // in its place.
    w.u32(static_cast<uint32_t>(n_seq));
    for (size_t k = 0; k < n_seq; ++k) {
        const CachedSeq& cs = c->cached[k];
        const uint8_t batched = cs.batched ? 1 : 0;
        w.put(&batched, 1);
        w.u64(cs.tokens.size());
        w.put(cs.tokens.data(), cs.tokens.size() * sizeof(llama_token));
    }
    w.u64(extra_size);
    w.put(extra, extra_size);
    w.u64(state.size());
    w.put(state.data(), state.size());
    unsigned char d[SHA256_DIGEST_SIZE];
    sha256_final(&w.digest, d);
    // The digest is written directly rather than through put(), as it can't cover itself. fflush()
    // has to come before sync_file(): it hands the stream's buffer to the system, which can then
    // bring it to disk before the file takes the target's name.
    const bool done = w.ok && std::fwrite(d, 1, sizeof d, f) == sizeof d && std::fflush(f) == 0 &&
                      platform::sync_file(f);
    // Kept now because fclose() and remove_file() may change errno before the message is made.
    const int write_errno = errno;
    std::fclose(f);
    // Must be tested before done: an interrupt clears w.ok too and would otherwise be reported as
    // a write error.
    if (w.stopped) {
        platform::remove_file(tmp);
        return interrupted(err);
    }
    if (!done) {
        platform::remove_file(tmp);
        return fail(err, ERR_IO, "writing '" + path + "' failed: " + std::strerror(write_errno));
    }
    if (!platform::replace_file(tmp, path, why)) {
        platform::remove_file(tmp);
        return fail(err, ERR_IO, "cannot write '" + path + "': " + why);
    }
    return OK;
}

// ------------------------------------------------------------ reading

// Reads from a whole file in memory; a read past its end marks it damaged.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    // Comparing n with what is left, rather than moving the pointer first, keeps a huge n from
    // overflowing. After one failure every later take fails too. take(0) on a good reader returns
    // a non-null pointer, so an empty field differs from a missing one.
    const uint8_t* take(size_t n) {
        if (!ok || n > left) {
            ok = false;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        left -= n;
        return at;
    }
    // Gives 0 when the data ran out, so callers must look at ok before they rely on it. memcpy is
    // needed because fields follow each other without padding and may be unaligned.
    template <typename T>
    T number() {
        T v{};
        if (const uint8_t* at = take(sizeof v)) std::memcpy(&v, at, sizeof v);
        return v;
    }
    std::string text() {
        const uint32_t n = number<uint32_t>();
        const uint8_t* at = take(n);
        return at ? std::string(reinterpret_cast<const char*>(at), n) : std::string();
    }
};

int32_t read_file(const std::string& path, std::vector<uint8_t>& data, const char** err) {
    uint64_t size = 0;
    std::string why;
    FILE* f = platform::open_regular_file(path, size, why);
    if (!f) return fail(err, ERR_IO, "cannot open the state file '" + path + "': " + why);
    bool have = false;
    const uint64_t avail = mem_available_bytes(have);
    // The first test makes the cast to size_t below lossless. The second applies only if the
    // available memory could be determined.
    if (size > SIZE_MAX / 2 || (have && size > avail)) {
        std::fclose(f);
        return fail(err, ERR_MEMORY, "the state file '" + path + "' (" + std::to_string(size) +
                                         " bytes) is larger than the memory available");
    }
    try {
        data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return fail(err, ERR_MEMORY, "not enough memory to read the state file '" + path + "'");
    }
    size_t at = 0;
    while (at < data.size()) {
        if (interrupt_requested()) {
            std::fclose(f);
            return interrupted(err);
        }
        const size_t step = std::min(kChunk, data.size() - at);
        // A file that shrank after its size was taken ends here as a short read.
        if (std::fread(data.data() + at, 1, step, f) != step) {
            std::fclose(f);
            return fail(err, ERR_IO, "reading the state file '" + path + "' failed");
        }
        at += step;
    }
    std::fclose(f);
    return OK;
}

// A state file, checked and taken apart (pointing into its bytes).
struct Parsed {
    // extra and state point into this buffer, so it must not be resized after parsing, and a copy
    // of a Parsed would still point into the original.
    std::vector<uint8_t> data;
    string_pairs facts;
    std::vector<CachedSeq> cached;
    const uint8_t* extra = nullptr;
    uint64_t n_extra = 0;
    const uint8_t* state = nullptr;
    uint64_t n_state = 0;
};

// Reads path whole, checks its checksum and structure; the tokens are
// checked against the vocabulary later, by load().
int32_t parse(const std::string& path, Parsed& p, const char** err) {
    if (int32_t rc = read_file(path, p.data, err); rc != OK) return rc;
    const std::vector<uint8_t>& data = p.data;
    const std::string damaged = "the state file '" + path + "' is damaged";
    // The smallest length let through is 8 + 4 + 32 = 44 bytes. Testing it first keeps the memcmp
    // in bounds and the subtraction for body from wrapping around.
    if (data.size() < sizeof kMagic + 4 + SHA256_DIGEST_SIZE || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        return fail(err, ERR_IO, "'" + path + "' is not a state file saved by tormaven");
    const size_t body = data.size() - SHA256_DIGEST_SIZE;
    sha256_t digest;
    sha256_init(&digest);
    for (size_t at = 0; at < body; at += kChunk) {
        if (interrupt_requested()) return interrupted(err);
        sha256_update(&digest, data.data() + at, std::min(kChunk, body - at));
    }
    unsigned char d[SHA256_DIGEST_SIZE];
    sha256_final(&digest, d);
    if (std::memcmp(d, data.data() + body, sizeof d) != 0)
        return fail(err, ERR_IO, damaged + " (its checksum does not match its contents)");

    // The reader ends where the checksum starts, so no length in the file can reach into it.
    Reader r{data.data() + sizeof kMagic, body - sizeof kMagic};
    const uint32_t version = r.number<uint32_t>();
    if (version != kVersion)
        return fail(err, ERR_IO, "the state file '" + path + "' has version " + std::to_string(version) +
                                     ", this backend reads version " + std::to_string(kVersion));
    const uint32_t n_facts = r.number<uint32_t>();
    // Stopping on r.ok bounds the loop by the data, however large the stored count is.
    for (uint32_t i = 0; i < n_facts && r.ok; ++i) {
        std::string key = r.text();
        std::string value = r.text();
        p.facts.emplace_back(std::move(key), std::move(value));
    }
    const uint32_t n_seq = r.number<uint32_t>();
    // The limit comes before the resize, so a wild count can't cause a huge allocation.
    if (!r.ok || n_seq > 256) return fail(err, ERR_IO, damaged);
    p.cached.resize(n_seq);
    for (CachedSeq& cs : p.cached) {
        const uint8_t* batched = r.take(1);
        const uint64_t n = r.number<uint64_t>();
        // Dividing what is left avoids overflow in n times the token size: with 100 bytes left, at
        // most 25 four-byte tokens pass.
        const uint8_t* ids = r.ok && n <= r.left / sizeof(llama_token) ? r.take(static_cast<size_t>(n) * sizeof(llama_token)) : nullptr;
        if (!batched || !ids) return fail(err, ERR_IO, damaged);
        cs.batched = *batched != 0;
        cs.tokens.resize(static_cast<size_t>(n));
        std::memcpy(cs.tokens.data(), ids, cs.tokens.size() * sizeof(llama_token));
    }
    p.n_extra = r.number<uint64_t>();
    p.extra = r.ok && p.n_extra <= r.left ? r.take(static_cast<size_t>(p.n_extra)) : nullptr;
    p.n_state = r.number<uint64_t>();
    // The state must fill the rest exactly, so surplus bytes are refused as well as missing ones.
    p.state = r.ok && p.n_state == r.left ? r.take(static_cast<size_t>(p.n_state)) : nullptr;
    if (!p.extra || !p.state) return fail(err, ERR_IO, damaged);
    return OK;
}

// All checks on the file come before forget_cache(), so a refused file leaves the context as it
// was. Past that point a failure leaves it empty.
int32_t load(Context* c, const std::string& path, std::string& extra, const char** err) {
    Parsed p;
    if (int32_t rc = parse(path, p, err); rc != OK) return rc;
    const std::string misfit = "the state in '" + path + "' does not fit this context: ";
    // Goes through this context's facts, so an extra fact in the file is ignored and a missing one
    // is a mismatch. Sizes 4096 in the file and 8192 here give "context size 4096, this context
    // has 8192".
    for (const auto& here : state_facts(c)) {
        auto it = std::find_if(p.facts.begin(), p.facts.end(), [&](const auto& kv) { return kv.first == here.first; });
        const std::string there = it == p.facts.end() ? "(not recorded)" : it->second;
        if (there != here.second) {
            const bool digest_only = here.first == "model metadata";
            return fail(err, ERR_ARGUMENT,
                        misfit + "it was saved with " +
                            (digest_only ? "a model whose metadata differ from this one's"
                                         : here.first + " " + there + ", this context has " + here.second));
        }
    }
    if (p.cached.size() > static_cast<size_t>(c->n_seq_max))
        return fail(err, ERR_ARGUMENT, misfit + "it holds " + std::to_string(p.cached.size()) +
                                           " sequences, this context at most " + std::to_string(c->n_seq_max) +
                                           " (n_seq_max)");
    // Later code takes these ids as real tokens of the model, so each must lie from 0 to n_vocab -
    // 1.
    for (const CachedSeq& cs : p.cached) {
        if (cs.tokens.size() > static_cast<size_t>(c->n_ctx))
            return fail(err, ERR_IO, "the state file '" + path + "' is damaged");
        for (llama_token t : cs.tokens)
            if (t < 0 || t >= c->owner->n_vocab) return fail(err, ERR_IO, "the state file '" + path + "' is damaged");
    }

    // Emptied before the engine is called, so the token record never describes cells that are
    // being overwritten. The two calls after it discard old messages.
    forget_cache(c);
    take_engine_error();
    take_engine_abort();
    size_t read = 0;
    {
        CatchEngineAborts scope;
        read = llama_state_set_data(c->ctx, p.state, static_cast<size_t>(p.n_state));
    }
    // Reading fewer bytes than stored counts as failure, and cells restored so far are cleared
    // again. An abort message is preferred to an ordinary engine error.
    if (read != p.n_state) {
        forget_cache(c);
        std::string why = take_engine_abort();
        if (why.empty()) why = take_engine_error();
        return fail(err, ERR_CONTEXT, "the engine could not restore the state in '" + path + "'" +
                                          (why.empty() ? "" : " (" + why + ")"));
    }
    // Only grows the list: entries beyond the file's sequences stay, already emptied by
    // forget_cache().
    if (c->cached.size() < p.cached.size()) c->cached.resize(p.cached.size());
    for (size_t k = 0; k < p.cached.size(); ++k) c->cached[k] = std::move(p.cached[k]);
    // Copied, because p and the bytes it points into are gone on return.
    extra.assign(reinterpret_cast<const char*>(p.extra), static_cast<size_t>(p.n_extra));
    return OK;
}

// Hands text out as a NUL-terminated malloc'd copy with its size.
int32_t hand_out_bytes(const std::string& text, char** out, size_t* size_out, const char** err) {
    // The bytes may contain NULs themselves, so the size, which leaves out the added terminator,
    // is what tells the length.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return fail(err, ERR_MEMORY, "out of memory");
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *out = copy;
    *size_out = text.size();
    return OK;
}

}  // namespace

namespace tmb {

// The engine's cells and the token record must be emptied together, or generation would reuse
// tokens whose cells are gone. The list keeps its length.
void forget_cache(Context* c) {
    llama_memory_clear(llama_get_memory(c->ctx), true);
    for (CachedSeq& cs : c->cached) {
        cs.tokens.clear();
        cs.batched = false;
    }
}

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_context_save(void* context, const char* path, const void* extra,
                                          size_t extra_size, const char** err) {
    TM_GUARD_BEGIN
    Context* c = as_context(context);
    if (!c || !c->ctx) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (!path || !*path) return fail(err, ERR_ARGUMENT, "path is empty");
    // A null extra is accepted with size 0 and is saved as an empty field.
    if (extra_size > 0 && !extra) return fail(err, ERR_ARGUMENT, "extra is NULL");
    InterruptScope scope;
    return save(c, path, extra, extra_size, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_context_load(void* context, const char* path, char** extra_out,
                                          size_t* extra_size_out, const char** err) {
    TM_GUARD_BEGIN
    if (!extra_out || !extra_size_out) return fail(err, ERR_ARGUMENT, "an output pointer is NULL");
    *extra_out = nullptr;
    *extra_size_out = 0;
    Context* c = as_context(context);
    if (!c || !c->ctx) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (!path || !*path) return fail(err, ERR_ARGUMENT, "path is empty");
    InterruptScope scope;
    std::string extra;
    if (int32_t rc = load(c, path, extra, err); rc != OK) return rc;
    // The context is already restored here. It is emptied again so that an error never leaves a
    // loaded state behind.
    if (int32_t rc = hand_out_bytes(extra, extra_out, extra_size_out, err); rc != OK) {
        forget_cache(c);
        return rc;
    }
    return OK;
    TM_GUARD_END(err)
}

// Needs no model or context: the file is read whole and its checksum verified, but whether it fits
// a context isn't checked.
tormaven_error_code tormaven_state_text(const char* path, char** text_out, size_t* size_out,
                                        const char** err) {
    TM_GUARD_BEGIN
    if (!text_out || !size_out) return fail(err, ERR_ARGUMENT, "an output pointer is NULL");
    *text_out = nullptr;
    *size_out = 0;
    if (!path || !*path) return fail(err, ERR_ARGUMENT, "path is empty");
    InterruptScope scope;
    Parsed p;
    if (int32_t rc = parse(path, p, err); rc != OK) return rc;
    return hand_out_bytes(std::string(reinterpret_cast<const char*>(p.extra), static_cast<size_t>(p.n_extra)),
                          text_out, size_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
