// The backend's text functions on the tiny model: tokenize and detokenize,
// the vocabulary, chat templates, and the UTF-8 assembly of generated text.
#include "fixture.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Utf8, PiecesAssembleIntoWholeCharacters) {
    // Bytes of one character arriving in three tokens come out whole.
    std::string text;
    // None of the three middle pieces is valid UTF-8 alone; only joined do they form one
    // character. The trim must then leave the finished text as it is.
    for (const char* piece : {"a", "\xE4", "\xB8", "\x96", "b"}) text += piece;
    tmb::trim_partial_utf8(text);
    EXPECT_EQ(text, "a\xE4\xB8\x96" "b");
    // F0 announces four bytes and only three are there, so all three go and the space before them
    // stays.
    std::string cut = "ok \xF0\x9F\x99";  // stopped inside a 4-byte character
    tmb::trim_partial_utf8(cut);
    EXPECT_EQ(cut, "ok ");
    std::string cut2 = "x\xC3";
    tmb::trim_partial_utf8(cut2);
    EXPECT_EQ(cut2, "x");
    // The same character with its fourth byte present, so nothing is cut.
    std::string whole = "smile \xF0\x9F\x99\x82";
    tmb::trim_partial_utf8(whole);
    EXPECT_EQ(whole, "smile \xF0\x9F\x99\x82");
    // Continuation bytes with no lead byte before them do not form a character that was cut short,
    // so there is nothing to trim.
    std::string stray = "\x80\x80";  // not UTF-8: left alone
    tmb::trim_partial_utf8(stray);
    EXPECT_EQ(stray, "\x80\x80");
    std::string empty;
    tmb::trim_partial_utf8(empty);
    EXPECT_EQ(empty, "");
}

// Unlike the trim, this repair works on the whole text and replaces bad bytes with U+FFFD instead
// of dropping them; only NUL is removed.
TEST(Utf8, GeneratedTextIsMadeValid) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A sequence that was valid until it broke off gives one U+FFFD: E4 B8 before "y" counts once.
    // Where the second byte can never follow the first, each byte counts alone, so E0 80 AF gives
    // three. Literals are split as in "a\x80" "b" because a hex escape would swallow the "b" as
    // another digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96 \xF0\x9F\x99\x82", "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96 \xF0\x9F\x99\x82"},
        {"a\x80" "b", "a" + r + "b"},                      // stray continuation byte
        {"\xC0\xAF", r + r},                             // overlong slash
        {"\xE0\x80\xAF", r + r + r},                     // overlong, 3 bytes
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
        {"x\xE4\xB8" "y", "x" + r + "y"},                  // cut short: one U+FFFD for the sequence
        {"x\xE4\xB8", "x" + r},                          // cut short at the end
        {"\xFF\xFE", r + r},
        {std::string("a\0b", 3), "ab"},                  // NUL cannot live in an R string
        {"", ""},
    };
    for (const auto& c : cases) {
        // The repair changes its argument in place, so it works on a copy of the table entry.
        std::string s = c.first;
        tmb::make_valid_utf8(s);
        // Reports the length only, as many of the inputs are not printable text.
        EXPECT_EQ(s, c.second) << "input of " << c.first.size() << " bytes";
    }
}

TEST_F(Fixture, TokenizeRoundTripAscii) {
    const std::string text = "Hello world, this is a test.";
    auto plain = tokenize(text, false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(detokenize(plain), text);
    auto with_bos = tokenize(text, true);
    // The flag adds exactly one id, at the front, and detokenizing shows no trace of it: both id
    // lists give back the same text.
    ASSERT_EQ(with_bos.size(), plain.size() + 1);
    EXPECT_EQ(with_bos[0], tormaven_token_bos(model));
    EXPECT_EQ(detokenize(with_bos), text);
}

TEST_F(Fixture, TokenizeRoundTripUtf8) {
    // Holds characters of two, three and four bytes, so the round trip covers each multi-byte
    // length.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82 caf\xC3\xA9";
    auto ids = tokenize(text, false);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(detokenize(ids), text);
}

TEST_F(Fixture, TokenizeEmptyGivesRealBlock) {
    int32_t* ids = nullptr;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    size_t n = 99;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_tokenize(model, "", false, &ids, &n, &err), 0);
    EXPECT_EQ(n, 0u);
    tormaven_free_tokens(ids);
    // Freeing null must be accepted too.
    tormaven_free_tokens(nullptr);
}

TEST_F(Fixture, VocabularyFunctions) {
    // The ids and flags expected here belong to the tiny model's vocabulary; another model would
    // need other values.
    EXPECT_EQ(tormaven_token_bos(model), 1);
    EXPECT_EQ(tormaven_token_eos(model), 2);
    EXPECT_TRUE(tormaven_add_bos_token(model));
    EXPECT_FALSE(tormaven_add_eos_token(model));
    EXPECT_TRUE(tormaven_token_is_eog(model, 2));
    EXPECT_TRUE(tormaven_token_is_control(model, 1));
    EXPECT_FALSE(tormaven_token_is_control(model, 1000));
    EXPECT_GT(tormaven_token_get_attr(model, 1000), 0);
    Str piece;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_token_get_text(model, 1, &piece.p, &err), 0);
    EXPECT_EQ(piece.s(), "<s>");
    // Out-of-range ids never crash.
    EXPECT_EQ(tormaven_token_get_attr(model, -5), -1);
    // 1 << 30 still fits in int32_t but lies far above the vocabulary, so both ends of the range
    // are tried. Attributes report a bad id as -1, scores as 0.0 and the yes/no questions as
    // false.
    EXPECT_EQ(tormaven_token_get_attr(model, 1 << 30), -1);
    EXPECT_EQ(tormaven_token_get_score(model, -1), 0.0f);
    EXPECT_FALSE(tormaven_token_is_eog(model, 1 << 30));
    EXPECT_FALSE(tormaven_token_is_control(model, -1));
    EXPECT_EQ(tormaven_token_bos(nullptr), -1);
    EXPECT_FALSE(tormaven_add_bos_token(nullptr));
}

TEST_F(Fixture, BadIdsFail) {
    const char* err = nullptr;
    Str s;
    // The first id is valid and the second is not, so one bad id has to fail the whole call.
    std::vector<int32_t> ids = {1, 50000};
    EXPECT_NE(tormaven_detokenize(model, ids.data(), ids.size(), &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("out of range"), std::string::npos) << err;
    // Cleared so that the next message cannot be the one from the detokenize call.
    err = nullptr;
    EXPECT_NE(tormaven_token_get_text(model, -1, &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("out of range"), std::string::npos);
}

TEST_F(Fixture, ChatTemplate) {
    chat_message msgs[] = {{"system", "You are terse."}, {"user", "Hi"}};
    Str out;
    const char* err = nullptr;
    // A null template takes the model's own. The true flag adds the opening of an assistant turn
    // after the last message, for the model to continue.
    ASSERT_EQ(tormaven_apply_chat_template(model, nullptr, msgs, 2, true, &out.p, &err), 0) << (err ? err : "");
    EXPECT_EQ(out.s(),
              "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n");
    Str named;
    // With false the text ends after the last message, with no assistant turn opened.
    ASSERT_EQ(tormaven_apply_chat_template(model, "chatml", msgs, 2, false, &named.p, &err), 0);
    EXPECT_EQ(named.s(), "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n");
    Str bad;
    err = nullptr;
    EXPECT_NE(tormaven_apply_chat_template(model, "no such template {{ x }}", msgs, 2, true, &bad.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("template"), std::string::npos);
}

TEST_F(Fixture, DetokenizeRefusesANulByte) {
    Str s;
    const char* err = nullptr;
    // Id 3 stands between two ordinary ids; the message counts positions from 1, so index 1 is
    // reported as position 2.
    const int32_t ids[] = {15043, 3, 3186};
    EXPECT_NE(tormaven_detokenize(model, ids, 3, &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "token id 3 at position 2 stands for a NUL byte, which an R string cannot hold");
}

TEST_F(Fixture, TokenizeSpecialReadsSpecialTextOnlyWhenAsked) {
    struct Case {
        const char* text;
        bool parse_special;
        bool has_eos;
    };
    // The first two cases share one text and differ only in the flag: without it "</s>" is split
    // like ordinary characters, with it the end token's id appears.
    const Case cases[] = {{"a</s>", false, false}, {"a</s>", true, true}, {"</s>", true, true}};
    const int32_t eos = tormaven_token_eos(model);
    for (const Case& c : cases) {
        int32_t* ids = nullptr;
        size_t n = 0;
        const char* err = nullptr;
        ASSERT_EQ(tormaven_tokenize_special(model, c.text, false, c.parse_special, &ids, &n, &err), 0)
            << (err ? err : "");
        // Copies the ids so that the backend's block can be freed before the checks.
        std::vector<int32_t> got(ids, ids + n);
        tormaven_free_tokens(ids);
        EXPECT_EQ(std::find(got.begin(), got.end(), eos) != got.end(), c.has_eos) << c.text;
        // parse_special = true is what tormaven_tokenize does.
        if (c.parse_special) {
            EXPECT_EQ(got, tokenize(c.text, false)) << c.text;
        }
    }
    int32_t* ids = nullptr;
    size_t n = 0;
    const char* err = nullptr;
    // A null model and a null text must each return an error.
    EXPECT_NE(tormaven_tokenize_special(nullptr, "a", false, false, &ids, &n, &err), 0);
    EXPECT_NE(tormaven_tokenize_special(model, nullptr, false, false, &ids, &n, &err), 0);
}

}  // namespace
