# A first session with tormaven on the demonstration model that comes with
# the package: a small model trained with finetune() on the King James
# Bible, so it writes text that reads like that book (and knows nothing
# else). Every step runs through the real engine.
library(tormaven)

show <- function(text) cat(encodeString(text, quote = '"'), "\n")

model <- model_load(demo_model_path())
print(model)

cat("\n== metadata\n")
meta <- model_metadata(model)
cat(sprintf("%d entries; a few of them:\n", length(meta)))
for (key in c("general.name", "general.architecture", "llama.context_length",
              "llama.block_count", "tokenizer.ggml.model", "tokenizer.chat_template")) {
  value <- meta[[key]]
  if (nchar(value) > 60) value <- paste0(substr(value, 1, 57), "...")
  cat(sprintf("  %-24s %s\n", key, encodeString(value)))
}
cat(sprintf("memory estimate: %.1f MiB (file: %.1f MiB)\n",
            estimate_model_memory(demo_model_path()) / 2^20,
            file.size(demo_model_path()) / 2^20))

cat("\n== tokenization\n")
ids <- tokenize(model, "Hello, world! Grüße.")
print(ids)
cat("pieces:", vapply(ids, function(id) encodeString(token_text(model, id), quote = "'"), ""), "\n")
cat("round trip: "); show(detokenize(model, ids))

cat("\n== chat template\n")
prompt <- apply_chat_template(model, list(
  list(role = "system", content = "You are a helpful assistant."),
  list(role = "user", content = "Who made the heaven and the earth?")
))
cat(prompt)

cat("\n== generation (greedy)\n")
context <- context_create(model, n_threads = 1L)
show(generate(context, "And God said,", max_tokens = 40L, temperature = 0))

cat("\n== generation (sampling at temperature 0.8, seed 7, twice: the same text)\n")
for (i in 1:2) {
  show(generate(context, "In the beginning", max_tokens = 40L, temperature = 0.8, seed = 7L))
}

cat("\n== the chat prompt above, answered\n")
show(generate(context, tokenize(model, prompt, parse_special = TRUE), max_tokens = 32L,
              temperature = 0))

cat("\n== parallel generation (greedy)\n")
texts <- generate_parallel(context, c("Blessed are the", "The LORD is my shepherd;",
                                      "And Jesus answered and said"),
                           max_tokens = 16L, temperature = 0)
for (i in seq_along(texts)) cat(sprintf("[%d] %s\n", i, encodeString(texts[[i]], quote = '"')))

cat("\n== perplexity on text it did not train on (Genesis 20 was held out; lower is better,\n")
cat("   random weights of this shape score about 9000)\n")
held_out <- c(
  "And Abraham journeyed from thence toward the south country, and dwelled between Kadesh and Shur, and sojourned in Gerar.",
  "And Abraham said of Sarah his wife, She is my sister: and Abimelech king of Gerar sent, and took Sarah.",
  "But God came to Abimelech in a dream by night, and said to him, Behold, thou art but a dead man, for the woman which thou hast taken; for she is a man's wife.",
  "But Abimelech had not come near her: and he said, LORD, wilt thou slay also a righteous nation?",
  "Said he not unto me, She is my sister? and she, even she herself said, He is my brother: in the integrity of my heart and innocency of my hands have I done this.",
  "And God said unto him in a dream, Yea, I know that thou didst this in the integrity of thy heart; for I also withheld thee from sinning against me: therefore suffered I thee not to touch her.")
print(perplexity(model, held_out, context_length = 64L, n_threads = 1L)[[1]])
