// Long texts are tokenized in pieces (with a check for an interrupt between
// them) where the ids stay exactly those of the whole text. For a tiny model
// made from each vocabulary in llama.cpp's models/ folder: the backend's ids
// of a long mixed text equal the engine's ids of the whole text in one call,
// and an interrupt stops the tokenizing where the vocabulary allows pieces.
#include "greedy.hpp"
#include "host_check.hpp"
#include "test_system.hpp"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Whether the backend tokenizes long texts of a vocabulary in pieces. Files
// not listed are still checked for exact ids.
const std::map<std::string, bool> kPieces = {
    // SentencePiece
    {"llama-spm", true}, {"baichuan", true}, {"phi-3", true},
    // WordPiece
    {"bert-bge", true},
    // byte-level BPE with pre-tokenizers that split before " word"
    {"aquila", true}, {"gpt-neox", true}, {"gpt-2", true}, {"mpt", true}, {"falcon", true},
    {"starcoder", true}, {"refact", true}, {"command-r", true}, {"llama-bpe", true},
    {"qwen2", true}, {"qwen35", true}, {"deepseek-llm", true}, {"deepseek-coder", true},
    // BPE over whole lines with escaped spaces; Unigram
    {"gemma-4", false}, {"nomic-bert-moe", false},
};

// Bytes of mixed text per vocabulary (TORMAVEN_TEST_PIECES_BYTES overrides,
// e.g. for a quicker run under a sanitizer); at least three pieces. The
// first 640 KiB of it (three pieces) are enough for the settings other than
// tokenize()'s own.
constexpr size_t kShortBytes = size_t(640) << 10;
size_t text_bytes() {
    const char* env = std::getenv("TORMAVEN_TEST_PIECES_BYTES");
    const size_t n = env ? std::strtoull(env, nullptr, 10) : 0;
    return n >= kShortBytes ? n : size_t(2) << 20;
}

std::vector<std::string> vocab_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(VOCAB_FILE_PATH).parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ggml-vocab-", 0) == 0 && e.path().extension() == ".gguf")
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// "ggml-vocab-llama-bpe.gguf" -> "llama-bpe"
std::string vocab_name(const std::string& path) {
    std::string stem = fs::path(path).stem().string();
    return stem.substr(std::string("ggml-vocab-").size());
}

// About `bytes` of mixed text: prose, code, digits, punctuation, runs of
// spaces, tabs, newlines, CRLF, accented, Cyrillic, Greek, CJK and Hangul
// letters, emoji, the escaped-space characters of SentencePiece and
// byte-level BPE, and the text of special tokens.
std::string mixed_text(size_t bytes, const std::vector<std::string>& specials) {
    static const char* words[] = {
        "Once", "upon", "a", "time", "don't", "It's", "THE", "quick", "brown", "fox", "jumps",
        "x1", "42", "123456789", "3.14159", "1,000", "for (int i = 0; i < n; ++i) {",
        "return x->y;", "}", "def f(a, b):", "#include <stdio.h>", "snake_case", "CamelCase",
        "Gr\xC3\xBC\xC3\x9F" "e", "na\xC3\xAFve", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
        "\xCE\xB1\xCE\xB2\xCE\xB3", "\xE4\xB8\x96\xE7\x95\x8C", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
        "\xE2\x96\x81x", "a\xE2\x96\x81", "\xC4\xA0y", "z\xC4\xA0", "(ok)", "\"quoted\"", "e.g.",
        "...", "--", "http://x.org/a?b=c", "I'll", "we've"};
    static const char* gaps[] = {" ", " ", " ", " ", " ", " ", "  ", "    ", "\t", "\n",
                                 "\n\n", "\r\n", " \n", ", ", ". "};
    const size_t n_words = sizeof words / sizeof words[0];
    const size_t n_gaps = sizeof gaps / sizeof gaps[0];
    std::string text;
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>(state >> 33);
    };
    while (text.size() < bytes) {
        const size_t pick = next();
        if (!specials.empty() && pick % 40 == 0) {
            text += specials[pick / 40 % specials.size()];
        } else {
            text += words[pick % n_words];
        }
        text += gaps[next() % n_gaps];
    }
    return text;
}

// Texts of the vocabulary's special tokens: BOS, EOS, separator and the
// first few control tokens, and some used by other vocabularies.
std::vector<std::string> special_texts(const llama_vocab* v) {
    std::vector<std::string> out = {"<s>", "</s>", "<unk>", "[CLS]", "[SEP]", "<|endoftext|>",
                                    "<|im_start|>"};
    std::vector<llama_token> ids = {llama_vocab_bos(v), llama_vocab_eos(v), llama_vocab_sep(v)};
    const int32_t n = llama_vocab_n_tokens(v);
    for (int32_t id = 0, taken = 0; id < n && taken < 5; ++id) {
        if (llama_vocab_get_attr(v, id) & LLAMA_TOKEN_ATTR_CONTROL) {
            ids.push_back(id);
            ++taken;
        }
    }
    for (llama_token id : ids) {
        const char* t = id >= 0 && id < n ? llama_vocab_get_text(v, id) : nullptr;
        if (t && *t) out.push_back(t);
    }
    return out;
}

std::vector<llama_token> engine_tokenize(const llama_vocab* vocab, const std::string& text,
                                         bool add_special, bool parse_special) {
    std::vector<llama_token> out(text.size() + 8);
    const int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                     static_cast<int32_t>(out.size()), add_special, parse_special);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// The backend's ids, or its message.
std::vector<int32_t> backend_tokenize(void* model, const std::string& text, bool add_special,
                                      bool parse_special, std::string& message) {
    int32_t* ids = nullptr;
    size_t n = 0;
    const char* err = nullptr;
    message.clear();
    if (tormaven_tokenize_special(model, text.c_str(), add_special, parse_special, &ids, &n, &err) != 0)
        message = err ? err : "failed";
    std::vector<int32_t> out(ids, ids + n);
    tormaven_free_tokens(ids);
    return out;
}

struct PiecesTest : ::testing::TestWithParam<std::string> {
    static void SetUpTestSuite() {
        tormaven_set_verbosity(0);
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
    }
};

}  // namespace

TEST_P(PiecesTest, LongTextGivesTheEnginesIdsOfTheWholeText) {
    const std::string vocab_path = GetParam();
    const std::string name = vocab_name(vocab_path);
    // The engine's tokenizer of the vocabulary file tells which model the
    // tool makes: a BERT encoder for WordPiece, a llama model otherwise.
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    llama_model* vocab_only = llama_model_load_from_file(vocab_path.c_str(), mp);
    ASSERT_NE(vocab_only, nullptr) << name;
    const bool wpm = llama_vocab_type(llama_model_get_vocab(vocab_only)) == LLAMA_VOCAB_TYPE_WPM;
    llama_model_free(vocab_only);

    testsys::TempDir dir;
    const std::string model_path = (fs::path(dir.path) / "model.gguf").string();
    std::vector<std::string> args = {MAKE_TINY_MODEL_PATH, vocab_path, model_path, "1",
                                     "--no-chat-template"};
    if (wpm) args.push_back("--bert");
    ASSERT_EQ(testsys::run_program(args), 0) << name;
    void* model = nullptr;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_model_load(model_path.c_str(), 0, true, false, &model, &err), 0)
        << name << ": " << (err ? err : "");
    // The reference: the engine's tokenizer of the same file, in one call.
    llama_model* engine = llama_model_load_from_file(model_path.c_str(), mp);
    ASSERT_NE(engine, nullptr) << name;
    const llama_vocab* vocab = llama_model_get_vocab(engine);
    const std::string text = mixed_text(text_bytes(), special_texts(vocab));

    std::string message;
    const auto listed = kPieces.find(name);
    {
        // Stopped at the second check: between the first two pieces.
        HostCheck h;
        h.stop_at = 2;
        Registered r(h);
        const auto ids = backend_tokenize(model, text, true, true, message);
        if (listed != kPieces.end() && listed->second) {
            EXPECT_EQ(message, "interrupted") << name;
            EXPECT_TRUE(ids.empty()) << name;
            EXPECT_GE(h.calls.load(), 2) << name;
        } else if (listed != kPieces.end()) {
            EXPECT_EQ(message, "") << name << ": tokenized in one call, which cannot be stopped";
        }
    }
    // A check that never stops: nothing of the stop is left for these calls.
    HostCheck quiet;
    Registered r(quiet);
    // tokenize()'s settings (add_special and parse_special) on the whole
    // text, the other three on its start.
    const std::string start = text.substr(0, std::min(text.size(), kShortBytes));
    for (bool add_special : {true, false}) {
        for (bool parse_special : {true, false}) {
            const std::string& t = add_special && parse_special ? text : start;
            const auto got = backend_tokenize(model, t, add_special, parse_special, message);
            ASSERT_EQ(message, "") << name;
            const auto want = engine_tokenize(vocab, t, add_special, parse_special);
            ASSERT_FALSE(want.empty()) << name;
            if (got == want) continue;
            size_t at = 0;
            while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
            ADD_FAILURE() << name << ", add_special " << add_special << ", parse_special "
                          << parse_special << ": " << got.size() << " vs " << want.size()
                          << " ids, first difference at id " << at;
        }
    }
    // Spans (a chat template's messages) stay plain text: a text of the
    // vocabulary's special tokens with plain text between them, some of it
    // holding special-token text. Where that text is outside the spans the
    // ids are the engine's for the whole text; inside, each span's ids are
    // the engine's for it as plain text.
    std::vector<std::string> specials;
    for (const std::string& s : special_texts(vocab)) {
        const auto one = engine_tokenize(vocab, s, false, true);
        if (one.size() == 1 && engine_tokenize(vocab, s, false, false) != one) specials.push_back(s);
    }
    if (!specials.empty()) {
        const std::vector<std::string> contents = {"Hello, world", "x = f(a, b); y", "caf\xC3\xA9 42",
                                                   "end. " + specials.back() + " start",
                                                   specials.front() + "text" + specials.back()};
        for (bool dirty : {false, true}) {
            std::string prompt;
            std::vector<int32_t> spans;
            std::vector<int32_t> want;
            for (size_t i = 0; i < contents.size(); ++i) {
                const std::string& special = specials[i % specials.size()];
                prompt += special;
                want.push_back(engine_tokenize(vocab, special, false, true)[0]);
                const std::string content = dirty || i < 3 ? contents[i] : contents[i % 3];
                spans.push_back(static_cast<int32_t>(prompt.size()));
                prompt += content;
                spans.push_back(static_cast<int32_t>(prompt.size()));
                const auto plain = engine_tokenize(vocab, content, false, false);
                want.insert(want.end(), plain.begin(), plain.end());
            }
            prompt += specials.front();
            want.push_back(engine_tokenize(vocab, specials.front(), false, true)[0]);
            int32_t* ids = nullptr;
            size_t n = 0;
            err = nullptr;
            ASSERT_EQ(tormaven_tokenize_spans(model, prompt.c_str(), spans.data(), spans.size() / 2,
                                              false, &ids, &n, &err),
                      0)
                << name << ": " << (err ? err : "");
            const std::vector<int32_t> got(ids, ids + n);
            tormaven_free_tokens(ids);
            EXPECT_EQ(got, want) << name << (dirty ? ", special text in spans" : "");
            if (!dirty) EXPECT_EQ(got, engine_tokenize(vocab, prompt, false, true)) << name;
            // Without spans, and with add_special, it is tokenize.
            ASSERT_EQ(tormaven_tokenize_spans(model, prompt.c_str(), nullptr, 0, true, &ids, &n, &err), 0);
            EXPECT_EQ(std::vector<int32_t>(ids, ids + n), engine_tokenize(vocab, prompt, true, true)) << name;
            tormaven_free_tokens(ids);
        }
    }
    llama_model_free(engine);
    tormaven_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, PiecesTest, ::testing::ValuesIn(vocab_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string id = vocab_name(info.param);
                             for (char& ch : id)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return id;
                         });
