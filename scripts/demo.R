# A first session with tormaven on the small model installed with the
# backend. Its weights are random, so the generated text is gibberish; what
# matters is that every step runs through the real engine.
library(tormaven)

model <- model_load(tiny_model_path())
print(model)

cat("\n== metadata (first entries)\n")
print(head(model_metadata(model), 8))

cat("\n== tokenization\n")
ids <- tokenize(model, "Hello, world! Grüße.")
print(ids)
cat("round trip:", detokenize(model, ids), "\n")

cat("\n== chat template\n")
prompt <- apply_chat_template(model, list(
  list(role = "system", content = "You are a helpful assistant."),
  list(role = "user", content = "Say hello in three words.")
))
cat(prompt, "\n")

cat("\n== generation\n")
context <- context_create(model, n_ctx = 512L)
text <- generate(context, tokenize(model, prompt), max_tokens = 24L, seed = 7L)
cat("generated:", text, "\n")

cat("\n== parallel generation\n")
texts <- generate_parallel(context, c("Once upon a time", "The capital of France is",
                                      "1, 2, 3,"), max_tokens = 12L, temperature = 0)
for (i in seq_along(texts)) cat(sprintf("[%d] %s\n", i, texts[[i]]))
