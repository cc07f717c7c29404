# Tokenizer, vocabulary and chat templates through the real backend with the
# tiny model (a SentencePiece llama vocabulary: 32000 tokens, BOS 1, EOS 2).

test_that("tokenize and detokenize round-trip ASCII and UTF-8 text", {
  use_real_backend()
  model <- real_model()
  texts <- c(ascii = "Hello, world! 1 + 2 = 3", utf8 = "Grüße, 世界!",
             mixed = "naïve café – 日本語 ✓", empty = "")
  for (label in names(texts)) {
    text <- enc2utf8(texts[[label]])
    with_special <- tokenize(model, text, add_special = TRUE)
    plain <- tokenize(model, text, add_special = FALSE)
    expect_type(with_special, "integer")
    # The model adds BOS and no EOS.
    expect_identical(with_special, c(1L, plain), info = label)
    expect_true(all(plain >= 0L & plain < 32000L), info = label)
    for (ids in list(with_special, plain)) {
      back <- detokenize(model, ids)
      expect_identical(charToRaw(back), charToRaw(text), info = label)
      # Text that comes back is marked UTF-8 (ASCII text carries no mark).
      expect_identical(Encoding(back), if (label %in% c("ascii", "empty")) "unknown" else "UTF-8",
                       info = label)
    }
  }
  expect_identical(tokenize(model, "Hello", add_special = TRUE), c(1L, 15043L))
  expect_identical(tokenize(model, "", add_special = FALSE), integer())
  expect_identical(detokenize(model, integer()), "")
  # Special-token text becomes the special token when asked for.
  expect_identical(tokenize(model, "<s>hi</s>", add_special = FALSE, parse_special = TRUE),
                   c(1L, 7251L, 2L))
  # Numbers are truncated to ids.
  expect_identical(detokenize(model, c(15043.9, 3186)), "Hello world")
})

test_that("tokenize_test tokenizes 'H' with the model's special tokens", {
  use_real_backend()
  model <- real_model()
  expect_identical(tokenize_test(model), tokenize(model, "H", add_special = TRUE))
  expect_identical(tokenize_test(model), c(1L, 379L))
})

test_that("ids outside the vocabulary are R errors naming the id", {
  use_real_backend()
  model <- real_model()
  cases <- list(
    list(ids = c(1L, 32000L), position = 2L, id = 32000L),
    list(ids = c(-1L, 5L), position = 1L, id = -1L),
    list(ids = c(5L, 6L, NA), position = 3L, id = NA_integer_))
  for (case in cases) {
    id_text <- if (is.na(case$id)) "-2147483648" else as.character(case$id)
    # detokenize() itself refuses NA among ids in R; the routine passes it on.
    ids <- case$ids
    expect_error(if (anyNA(ids)) .Call(tormaven:::c_r_detokenize, model, ids) else detokenize(model, ids),
                 sprintf("token id %s at position %d is out of range (the vocabulary has 32000 tokens: 0..31999)",
                         id_text, case$position), fixed = TRUE)
  }
  for (id in c(32000L, -1L, .Machine$integer.max)) {
    expect_error(token_text(model, id),
                 sprintf("token id %d is out of range (the vocabulary has 32000 tokens)", id),
                 fixed = TRUE)
  }
})

test_that("special tokens and the add-token flags are the vocabulary's", {
  use_real_backend()
  model <- real_model()
  specials <- c(bos = token_bos(model), eos = token_eos(model), sep = token_sep(model),
                nl = token_nl(model), pad = token_pad(model), eot = token_eot(model),
                fim_pre = token_fim_pre(model), fim_mid = token_fim_mid(model),
                fim_suf = token_fim_suf(model))
  expect_identical(specials, c(bos = 1L, eos = 2L, sep = -1L, nl = 13L, pad = -1L, eot = -1L,
                               fim_pre = -1L, fim_mid = -1L, fim_suf = -1L))
  expect_true(add_bos_token(model))
  expect_false(add_eos_token(model))
})

test_that("token queries answer per id, and out of range with the not-found values", {
  use_real_backend()
  model <- real_model()
  # attr bits: 1 unknown, 4 normal, 8 control, 32 byte.
  cases <- data.frame(
    id      = c(0L,      1L,    2L,     13L,  100L, 31999L, 32000L, -1L),
    text    = c("<unk>", "<s>", "</s>", "\n", "a",  "给",   NA,     NA),
    attr    = c(1L,      8L,    8L,     32L,  32L,  4L,     -1L,    -1L),
    eog     = c(FALSE,   FALSE, TRUE,   FALSE, FALSE, FALSE, FALSE, FALSE),
    control = c(FALSE,   TRUE,  TRUE,   FALSE, FALSE, FALSE, FALSE, FALSE),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste("id", case$id)
    if (!is.na(case$text)) {
      expect_identical(token_text(model, case$id), enc2native(case$text), info = label)
    }
    expect_identical(token_attr(model, case$id), case$attr, info = label)
    expect_identical(token_is_eog(model, case$id), case$eog, info = label)
    expect_identical(token_is_control(model, case$id), case$control, info = label)
    expect_type(token_score(model, case$id), "double")
  }
  expect_identical(token_score(model, 32000L), 0)
  expect_identical(token_score(model, 31999L), -31740)
  # A normal token's score is a nonzero float, widened exactly.
  score <- token_score(model, 15043L)
  expect_identical(score, readBin(writeBin(score, raw(), size = 4), "double", size = 4))
})

test_that("the model's own chat template is ChatML, and a named template applies", {
  use_real_backend()
  model <- real_model()
  messages <- list(list(role = "system", content = "Be brief."),
                   c(role = "user", content = "Grüße!"))
  own <- apply_chat_template(model, messages)
  expect_identical(own, enc2native(paste0(
    "<|im_start|>system\nBe brief.<|im_end|>\n",
    "<|im_start|>user\nGrüße!<|im_end|>\n",
    "<|im_start|>assistant\n")))
  expect_identical(apply_chat_template(model, messages, add_assistant = FALSE),
                   sub("<|im_start|>assistant\n", "", own, fixed = TRUE))
  expect_identical(apply_chat_template(model, messages, template = "chatml"), own)
  llama2 <- apply_chat_template(model, messages, template = "llama2")
  expect_match(llama2, "[INST]", fixed = TRUE)
  expect_false(grepl("<|im_start|>", llama2, fixed = TRUE))
  # A name that is neither the model's nor a built-in format is an R error.
  expect_error(apply_chat_template(model, messages, template = "chatlm"),
               "chat template not recognised", fixed = TRUE)
  # The formatted prompt tokenizes with the ChatML markers as text pieces.
  expect_gt(length(tokenize(model, own)), 10L)
})

release_real_handles()
