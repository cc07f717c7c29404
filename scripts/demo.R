# A first session with tormaven on the small model installed with the
# backend. Its weights are random, so the generated text is gibberish; what
# matters is that every step runs through the real engine.
library(tormaven)

show <- function(text) cat(encodeString(text, quote = '"'), "\n")

model <- model_load(tiny_model_path())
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
            estimate_model_memory(tiny_model_path()) / 2^20,
            file.size(tiny_model_path()) / 2^20))

cat("\n== tokenization\n")
ids <- tokenize(model, "Hello, world! Grüße.")
print(ids)
cat("pieces:", vapply(ids, function(id) encodeString(token_text(model, id), quote = "'"), ""), "\n")
cat("round trip: "); show(detokenize(model, ids))

cat("\n== chat template\n")
prompt <- apply_chat_template(model, list(
  list(role = "system", content = "You are a helpful assistant."),
  list(role = "user", content = "Say hello in three words.")
))
cat(prompt)

cat("\n== generation (hot sampling, seed 7, twice: the same text)\n")
context <- context_create(model, n_ctx = 512L, n_threads = 1L)
prompt_ids <- tokenize(model, prompt, parse_special = TRUE)  # the template's own markers
for (i in 1:2) {
  text <- generate(context, prompt_ids, max_tokens = 24L, top_k = 0L, top_p = 1,
                   temperature = 5, seed = 7L)
  show(text)
}

cat("\n== parallel generation (greedy)\n")
texts <- generate_parallel(context, c("Once upon a time", "The capital of France is",
                                      "1, 2, 3,"), max_tokens = 12L, temperature = 0)
for (i in seq_along(texts)) cat(sprintf("[%d] %s\n", i, encodeString(texts[[i]], quote = '"')))
