// Reading a GGUF header with every count and length bounded; see
// gguf_check.hpp.
#include "gguf_check.hpp"

#include "ggml.h"
#include "gguf.h"
#include "platform.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace tmb {

// The test subtracts rather than adds, so it cannot wrap itself. read_entries() relies on the
// stuck value: an offset and size whose sum overflows must compare as too large, not as a small
// number.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Zero is handled first, as b is a divisor below. It also means that a zero dimension after a
// product that got stuck still gives 0, the true product.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Bool is left out although its value is also kept in i, so a bool is refused where an integer is
// expected.
bool GgufKv::is_int() const {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16:
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64:
            return true;
        default:
            return false;
    }
}

bool GgufKv::is_float() const { return type == GGUF_TYPE_FLOAT32 || type == GGUF_TYPE_FLOAT64; }

// The pointer is into kv and lasts only while that vector is not resized or replaced. Once
// read_entries() has succeeded the keys are unique, so the first match is the only one.
const GgufKv* GgufHeader::find(const std::string& key) const {
    for (const auto& k : kv)
        if (k.key == key) return &k;
    return nullptr;
}

namespace {

// Size in the file of one scalar of type t; 0 for strings, arrays and
// unknown types.
uint64_t scalar_size(uint32_t t) {
    // Keep this list and the one in read_scalar() alike. read_kv() takes a size of 0 as an unknown
    // type, and any failure of read_scalar() after that as the end of the file.
    switch (t) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

// Lets unique_ptr close the file on each return path of read_gguf_header().
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Sequential reader whose every read is bounded by the bytes left. It keeps
// its own 1 MiB buffer: a vocabulary is tens of thousands of tiny reads.
class Reader {
public:
    // The file must stand at its beginning, as pos_ starts at 0. The Reader does not close it, so
    // the owner must outlive the Reader.
    Reader(FILE* f, uint64_t size) : f_(f), size_(size), buf_(1 << 20) {}
    uint64_t pos() const { return pos_; }
    // bytes() and skip() compare with this before they move. view() does not when the bytes are
    // buffered, so its caller compares first.
    uint64_t left() const { return size_ - pos_; }

    // Copies what the buffer has and refills it as often as needed, so a value may straddle two
    // fills. A request for more than is left fails without moving; if the file itself gives out
    // early, dst is partly written and pos_ has moved.
    bool bytes(void* dst, uint64_t n) {
        if (n > left()) return false;
        char* out = static_cast<char*>(dst);
        while (n > 0) {
            if (at_ == have_ && !fill()) return false;
            const uint64_t k = std::min<uint64_t>(n, have_ - at_);
            std::memcpy(out, buf_.data() + at_, k);
            at_ += k;
            out += k;
            pos_ += k;
            n -= k;
        }
        return true;
    }
    // The next n bytes without copying when they are in the buffer.
    bool view(uint64_t n, std::string& scratch, const char*& p) {
        // p then points into the buffer, which the next fill overwrites: use the bytes before
        // reading on.
        if (n <= have_ - at_) {
            p = buf_.data() + at_;
            at_ += n;
            pos_ += n;
            return true;
        }
        // The bytes run past the end of the buffer, so they are gathered in scratch, and p lasts
        // until scratch changes.
        scratch.resize(n);
        p = scratch.data();
        return bytes(&scratch[0], n);
    }
    bool skip(uint64_t n) {
        if (n > left()) return false;
        if (n <= have_ - at_) {
            at_ += n;
            pos_ += n;
            return true;
        }
        // The file's own position is ahead of pos_, by what was buffered, so the seek is from the
        // start of the file. Emptying the buffer makes the next read fill it from the new place.
        pos_ += n;
        at_ = have_ = 0;
        return std::fseek(f_, static_cast<long>(pos_), SEEK_SET) == 0;
    }
    // Takes the bytes as they stand in the file, sizeof v of them, so T must be a plain type of
    // exactly the width stored there.
    template <typename T>
    bool get(T& v) { return bytes(&v, sizeof v); }

    // A length-prefixed string of at most max bytes.
    bool str(std::string& s, uint64_t max, std::string& why, const std::string& what) {
        uint64_t n = 0;
        if (!get(n)) return eof(why, what);
        // Both tests come before the resize, so a false length costs no memory. A length that
        // fails both is reported as past the end.
        if (n > left()) {
            why = what + " has a length of " + std::to_string(n) + " bytes, past the end of the file";
            return false;
        }
        if (n > max) {
            why = what + " has a length of " + std::to_string(n) + " bytes (at most " +
                  std::to_string(max) + " allowed)";
            return false;
        }
        s.resize(n);
        return bytes(&s[0], n) || eof(why, what);
    }
    // Returns false in every case, so that callers can report and fail in one expression:
    // read(...) || eof(...).
    bool eof(std::string& why, const std::string& what) {
        why = "ends inside " + what + " (at byte " + std::to_string(pos_) + ")";
        return false;
    }

private:
    // Called only with the buffer used up, since it overwrites it. An end of file and a read error
    // both give false.
    bool fill() {
        have_ = std::fread(buf_.data(), 1, buf_.size(), f_);
        at_ = 0;
        return have_ > 0;
    }
    FILE* f_;
    uint64_t size_;
    // The offset in the file of the next byte to hand out, not of the next byte to load.
    uint64_t pos_ = 0;
    std::vector<char> buf_;
    // The unread bytes of buf_ are those from at_ up to have_; at_ does not pass have_, so their
    // difference cannot wrap.
    size_t at_ = 0, have_ = 0;
};

// Unsigned types fill both u and i; signed ones fill i and is_signed and leave u alone. kv should
// be fresh, because fields that its type does not use are not reset.
bool read_scalar(Reader& r, uint32_t t, GgufKv& kv) {
    switch (t) {
        case GGUF_TYPE_UINT8: { uint8_t v; if (!r.get(v)) return false; kv.u = v; kv.i = v; return true; }
        case GGUF_TYPE_INT8: { int8_t v; if (!r.get(v)) return false; kv.i = v; kv.is_signed = true; return true; }
        case GGUF_TYPE_UINT16: { uint16_t v; if (!r.get(v)) return false; kv.u = v; kv.i = v; return true; }
        case GGUF_TYPE_INT16: { int16_t v; if (!r.get(v)) return false; kv.i = v; kv.is_signed = true; return true; }
        case GGUF_TYPE_UINT32: { uint32_t v; if (!r.get(v)) return false; kv.u = v; kv.i = v; return true; }
        case GGUF_TYPE_INT32: { int32_t v; if (!r.get(v)) return false; kv.i = v; kv.is_signed = true; return true; }
        case GGUF_TYPE_UINT64: {
            uint64_t v; if (!r.get(v)) return false;
            // For 2^63, u keeps the exact value and i becomes INT64_MAX, so code that reads i sees
            // a huge number and not a negative one.
            kv.u = v; kv.i = v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v; return true;
        }
        case GGUF_TYPE_INT64: { int64_t v; if (!r.get(v)) return false; kv.i = v; kv.is_signed = true; return true; }
        case GGUF_TYPE_FLOAT32: { float v; if (!r.get(v)) return false; kv.f = v; return true; }
        case GGUF_TYPE_FLOAT64: { double v; if (!r.get(v)) return false; kv.f = v; return true; }
        case GGUF_TYPE_BOOL: { uint8_t v; if (!r.get(v)) return false; kv.i = v; return true; }
        default: return false;
    }
}

// An entry is its key, a type, then the value. For an array the value begins with the element type
// and the element count.
bool read_kv(Reader& r, GgufKv& kv, std::string& why) {
    if (!r.str(kv.key, GGUF_MAX_KEY_BYTES, why, "a metadata key")) return false;
    const std::string what = "the value of " + quoted(kv.key);
    if (!r.get(kv.type)) return r.eof(why, what);
    if (kv.type == GGUF_TYPE_STRING) return r.str(kv.s, GGUF_MAX_VALUE_BYTES, why, what);
    if (kv.type != GGUF_TYPE_ARRAY) {
        // Unknown types are caught first, so that a failure of read_scalar() below can only mean
        // that the bytes ran out.
        if (scalar_size(kv.type) == 0) {
            why = what + " has an unknown type " + std::to_string(kv.type);
            return false;
        }
        return read_scalar(r, kv.type, kv) || r.eof(why, what);
    }
    if (!r.get(kv.arr_type) || !r.get(kv.arr_n)) return r.eof(why, what);
    if (kv.arr_type == GGUF_TYPE_STRING) {
        // Each element takes at least its 8-byte length.
        if (kv.arr_n > r.left() / 8) {
            why = what + " claims " + std::to_string(kv.arr_n) + " strings, more than the file holds";
            return false;
        }
        const bool tokens = kv.key == "tokenizer.ggml.tokens";
        // Repeated tokens are found by sorting 64-bit hashes of the tokens
        // (two different tokens of one vocabulary sharing a hash is a
        // chance of about n^2 / 2^65, below 10^-8 for 2^20 tokens).
        std::vector<uint64_t> hashes;
        // The count was checked against the bytes left, 8 for each string, so these 8-byte hashes
        // take no more memory than the rest of the file has bytes.
        if (tokens) hashes.reserve(kv.arr_n);
        std::string s;
        const char* p = nullptr;
        for (uint64_t j = 0; j < kv.arr_n; ++j) {
            uint64_t n = 0;
            if (!r.get(n)) return r.eof(why, what);
            if (n > r.left()) {
                why = "element " + std::to_string(j) + " of " + what + " has a length of " +
                      std::to_string(n) + " bytes, past the end of the file";
                return false;
            }
            if (n > GGUF_MAX_VALUE_BYTES) {
                why = "element " + std::to_string(j) + " of " + what + " is too long (" +
                      std::to_string(n) + " bytes)";
                return false;
            }
            // Strings of other arrays are not kept, but each length must still be read to find the
            // next one. A token is hashed at once, while p is valid.
            if (tokens) {
                if (!r.view(n, s, p)) return r.eof(why, what);
                hashes.push_back(std::hash<std::string_view>()(std::string_view(p, n)));
            } else if (!r.skip(n)) {
                return r.eof(why, what);
            }
        }
        // Sorting puts equal hashes side by side, which unique() needs: {7, 3, 7} becomes {3, 7,
        // 7} and counts 2. For other arrays the list is empty and distinct is 0.
        std::sort(hashes.begin(), hashes.end());
        kv.distinct = static_cast<uint64_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
        return true;
    }
    const uint64_t elt = scalar_size(kv.arr_type);
    // An array of arrays ends here as well, because scalar_size() gives 0 for the array type.
    if (elt == 0) {
        why = what + " is an array of unknown or nested type " + std::to_string(kv.arr_type);
        return false;
    }
    // Dividing the bytes left avoids a product that could wrap, and makes arr_n * elt below fit.
    if (kv.arr_n > r.left() / elt) {
        why = what + " claims " + std::to_string(kv.arr_n) + " elements, more than the file holds";
        return false;
    }
    // Long arrays leave nums empty while arr_n keeps the count; check_model_header() tells them by
    // that difference.
    if (kv.arr_n > 4096) return r.skip(kv.arr_n * elt) || r.eof(why, what);
    kv.nums.reserve(kv.arr_n);
    for (uint64_t j = 0; j < kv.arr_n; ++j) {
        // A new entry for each element, so nothing is carried over from the one before.
        GgufKv e;
        if (!read_scalar(r, kv.arr_type, e)) return r.eof(why, what);
        const bool flt = kv.arr_type == GGUF_TYPE_FLOAT32 || kv.arr_type == GGUF_TYPE_FLOAT64;
        kv.nums.push_back(flt ? e.f : (kv.arr_type == GGUF_TYPE_UINT64 ? (double)e.u : (double)e.i));
    }
    return true;
}

// Checks what one tensor can show by itself. Whether its data fits in the file waits for
// read_entries(), as the data begins after the last tensor entry.
bool read_tensor(Reader& r, GgufTensor& t, uint64_t alignment, std::string& why) {
    // One byte less than ggml's fixed name field, which also holds the terminating zero.
    if (!r.str(t.name, GGML_MAX_NAME - 1, why, "a tensor name")) return false;
    const std::string what = "tensor " + quoted(t.name);
    if (t.name.empty()) {
        why = "a tensor has an empty name";
        return false;
    }
    if (!r.get(t.n_dims)) return r.eof(why, what);
    // This must come before the loop, which writes into the fixed array ne. Dimensions not given
    // in the file keep their default of 1.
    if (t.n_dims < 1 || t.n_dims > GGML_MAX_DIMS) {
        why = what + " has " + std::to_string(t.n_dims) + " dimensions (1 to " +
              std::to_string(GGML_MAX_DIMS) + " allowed)";
        return false;
    }
    uint64_t n_elements = 1;
    for (uint32_t j = 0; j < t.n_dims; ++j) {
        if (!r.get(t.ne[j])) return r.eof(why, what);
        if (t.ne[j] < 0) {
            why = what + " has a negative dimension";
            return false;
        }
        n_elements = sat_mul(n_elements, static_cast<uint64_t>(t.ne[j]));
    }
    // A product stuck at UINT64_MAX is caught here too.
    if (n_elements > static_cast<uint64_t>(INT64_MAX)) {
        why = what + " has more elements than fit a 64-bit count";
        return false;
    }
    if (!r.get(t.type) || !r.get(t.offset)) return r.eof(why, what);
    // The range is tested first, because ggml looks the type up by its number. Refusing a block
    // size of 0 also keeps the remainder and the division below from dividing by zero.
    if (t.type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(t.type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(t.type)) == 0) {
        why = what + " has an unknown data type " + std::to_string(t.type);
        return false;
    }
    const auto type = static_cast<ggml_type>(t.type);
    const int64_t blck = ggml_blck_size(type);
    if (t.ne[0] % blck != 0) {
        why = what + " has a first dimension of " + std::to_string(t.ne[0]) +
              ", not a multiple of its type's block size " + std::to_string(blck);
        return false;
    }
    // For example 4096 elements of Q4_0, whose blocks hold 32 elements in 18 bytes, are 128 blocks
    // and 2304 bytes.
    t.nbytes = sat_mul(n_elements / static_cast<uint64_t>(blck), ggml_type_size(type));
    if (t.offset % alignment != 0) {
        why = what + " has an offset not aligned to " + std::to_string(alignment) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

static bool read_entries(Reader& r, GgufHeader& h, uint64_t n_kv, uint64_t n_tensors, std::string& why);

// On failure h may hold the entries read so far, so use it only after true. why then completes a
// sentence about the file.
bool read_gguf_header(const std::string& path, GgufHeader& h, std::string& why) {
    platform::FileKind kind;
    uint64_t size = 0;
    if (!platform::file_status(path, kind, size)) {
        why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    std::unique_ptr<FILE, FileCloser> f(platform::open_file(path, "rb"));
    if (!f) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    // Clears what an earlier read left in h, and sets the alignment back to its default for files
    // that do not give one.
    h = GgufHeader();
    h.file_size = size;
    Reader r(f.get(), h.file_size);

    char magic[4];
    uint64_t n_tensors = 0, n_kv = 0;
    if (!r.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) {
        why = "is not a GGUF file";
        return false;
    }
    // The order is the file's: the tensor count stands before the key count.
    if (!r.get(h.version) || !r.get(n_tensors) || !r.get(n_kv)) return r.eof(why, "the file header");
    if (h.version < 2 || h.version > GGUF_VERSION) {
        why = "has GGUF version " + std::to_string(h.version) + " (2 to " +
              std::to_string(GGUF_VERSION) + " supported)";
        return false;
    }
    // Counts are refused from the first 24 bytes, before anything is read:
    // a key takes at least 13 bytes in the file and a tensor 29.
    if (n_kv > GGUF_MAX_KV || n_kv > r.left() / 13) {
        why = "claims " + std::to_string(n_kv) + " metadata keys (at most " +
              std::to_string(GGUF_MAX_KV) + " allowed, and no more than the file can hold)";
        return false;
    }
    if (n_tensors > GGUF_MAX_TENSORS || n_tensors > r.left() / 29) {
        why = "claims " + std::to_string(n_tensors) + " tensors (at most " +
              std::to_string(GGUF_MAX_TENSORS) + " allowed, and no more than the file can hold)";
        return false;
    }

    if (!read_entries(r, h, n_kv, n_tensors, why)) {
        // Messages about one entry start with the entry; say what it is.
        if (why.rfind("ends ", 0) != 0) why = "is damaged: " + why;
        return false;
    }
    return true;
}

// The keys come first in the file, and the tensors need them: general.alignment decides which
// offsets read_tensor() accepts. The caller has bounded both counts, which keeps the two resizes
// small.
static bool read_entries(Reader& r, GgufHeader& h, uint64_t n_kv, uint64_t n_tensors, std::string& why) {
    h.kv.resize(n_kv);
    std::unordered_set<std::string> keys;
    for (uint64_t k = 0; k < n_kv; ++k) {
        if (!read_kv(r, h.kv[k], why)) return false;
        if (!keys.insert(h.kv[k].key).second) {
            why = "the metadata key " + quoted(h.kv[k].key) + " appears twice";
            return false;
        }
    }
    if (const GgufKv* a = h.find("general.alignment")) {
        // A power of 2 has a single bit set: 32 & 31 is 0, while 48 & 47 is 32. Zero would pass
        // that test, and would later be a divisor, so it is refused separately.
        if (a->type != GGUF_TYPE_UINT32 || a->u == 0 || (a->u & (a->u - 1)) != 0) {
            why = "general.alignment is invalid (it must be a power of 2 stored as uint32)";
            return false;
        }
        h.alignment = a->u;
    }

    h.tensors.resize(n_tensors);
    std::unordered_set<std::string> names;
    for (uint64_t t = 0; t < n_tensors; ++t) {
        if (!read_tensor(r, h.tensors[t], h.alignment, why)) return false;
        if (!names.insert(h.tensors[t].name).second) {
            why = "the tensor " + quoted(h.tensors[t].name) + " appears twice";
            return false;
        }
    }
    // Rounds up to the alignment: at byte 1000 with 32 the padding is 24 and the data begins at
    // 1024. The outer remainder makes the padding 0, not 32, when the position is already aligned.
    h.data_offset = sat_add(r.pos(), (h.alignment - r.pos() % h.alignment) % h.alignment);
    // A file without tensors may end before the padding does.
    if (n_tensors > 0 && h.data_offset > h.file_size) {
        why = "the file ends before its tensor data begins";
        return false;
    }
    // In that case data_offset can exceed the file size; min() then gives 0 bytes instead of a
    // wrapped difference.
    const uint64_t data_bytes = h.file_size - std::min(h.file_size, h.data_offset);
    for (const auto& t : h.tensors) {
        // Tensor offsets count from data_offset, not from the start of the file, so they are
        // compared with the bytes after it.
        if (sat_add(t.offset, t.nbytes) > data_bytes) {
            why = "the data of tensor " + quoted(t.name) + " (" +
                  std::to_string(t.nbytes) + " bytes at offset " + std::to_string(t.offset) +
                  ") lies past the end of the file (truncated?)";
            return false;
        }
    }
    return true;
}

}  // namespace tmb
