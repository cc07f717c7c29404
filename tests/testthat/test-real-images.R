# Images through a vision projector on the real backend: the tiny chat model
# with its tiny projector (tiny-chat-mmproj.gguf, an "mlp" projector that
# turns each image into 16 embeddings), images in every form generate()
# takes, and the inputs that must be refused.

models_dir <- function() dirname(real_model_path())
mmproj_path <- function(which = "chat") file.path(models_dir(), paste0("tiny-", which, "-mmproj.gguf"))

vision_context <- function() {
  if (is.null(real_env$vision)) {
    model <- model_load(real_model_path(), mmproj = mmproj_path())
    real_env$vision <- list(model = model, ctx = context_create(model, n_ctx = 512, n_threads = 1))
  }
  real_env$vision$ctx
}

# An image file drawn by one of R's bitmap devices: an orange square with a
# blue corner, `w` x `h` pixels.
drawn_image <- function(device, w = 24, h = 24) {
  path <- tempfile(fileext = paste0(".", device))
  get(device, envir = asNamespace("grDevices"))(path, width = w, height = h)
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::rect(0, 0, 1, 1, col = "orange", border = NA)
  graphics::rect(0, 0, 0.3, 0.3, col = "blue", border = NA)
  grDevices::dev.off()
  path
}

# A BMP header that claims `w` x `h` pixels, with no pixels after it.
bmp_header <- function(w, h) {
  le <- function(x, n) writeBin(as.integer(x), raw(), size = n, endian = "little")
  c(charToRaw("BM"), le(54, 4), le(0, 4), le(54, 4),
    le(40, 4), le(w, 4), le(h, 4), le(1, 2), le(24, 2), le(0, 4), le(0, 4),
    le(2835, 4), le(2835, 4), le(0, 4), le(0, 4))
}

# The log-probabilities of the greedy continuation's tokens and their two
# most likely alternatives, which move with the image even where the tiny
# model's text does not.
image_logprobs <- function(images, prompt = "Describe:") {
  g <- generate(vision_context(), prompt, images = images, max_tokens = 3, temperature = 0,
                logprobs = 3L)
  as.vector(attr(g, "logprobs")$top_logprob)
}

test_that("images in every form generate() takes reach the model", {
  use_real_backend()
  png_file <- drawn_image("png")
  gradient <- array(seq(0, 1, length.out = 20 * 30 * 3), c(20, 30, 3))
  cases <- list(
    png = png_file,
    jpeg = drawn_image("jpeg"),
    bmp = drawn_image("bmp"),
    "png bytes" = readBin(png_file, "raw", file.size(png_file)),
    "double array" = gradient,
    "integer array" = array(as.integer(round(gradient * 255)), dim(gradient)),
    "grey matrix" = matrix(c(0, 0.5, 1, 0.25), 2, 2),
    "RGBA array" = array(0.5, c(8, 8, 4)),
    raster = as.raster(matrix(c("red", "green", "blue", "white"), 2, 2)),
    "one pixel" = array(1, c(1, 1, 3)),
    "wide image" = drawn_image("png", w = 200, h = 10),
    "several" = list(png_file, gradient, as.raster(matrix("red", 3, 3)))
  )
  plain <- image_logprobs(NULL)
  for (case in names(cases)) {
    lp <- image_logprobs(cases[[case]])
    expect_length(lp, 9)
    expect_true(all(is.finite(lp)), info = case)
    # The same request again gives the same numbers: nothing of the image
    # is left behind in the cache, and nothing else is reused.
    expect_equal(image_logprobs(cases[[case]]), lp, tolerance = 1e-5, info = case)
    expect_false(isTRUE(all.equal(lp, plain, tolerance = 1e-4)), info = case)
  }
  # A file, its bytes, and the same pixels as an array or raster are the
  # same image.
  expect_equal(image_logprobs(cases$png), image_logprobs(cases[["png bytes"]]), tolerance = 1e-5)
  red <- array(rep(c(1, 0, 0), each = 9), c(3, 3, 3))
  expect_equal(image_logprobs(red), image_logprobs(as.raster(matrix("red", 3, 3))), tolerance = 1e-5)
  # Different images give different numbers.
  expect_false(isTRUE(all.equal(image_logprobs(red), image_logprobs(gradient), tolerance = 1e-4)))
  release_real_handles()
})

test_that("images stand at the prompt's markers, else before the text", {
  use_real_backend()
  ctx <- vision_context()
  marker <- model_media_marker(real_env$vision$model)
  expect_identical(marker, "<__media__>")
  img <- array(0.2, c(4, 4, 3))
  expect_equal(image_logprobs(img, paste0(marker, "Describe:")), image_logprobs(img), tolerance = 1e-5)
  expect_false(isTRUE(all.equal(image_logprobs(img, paste0("Describe:", marker, " now")),
                                image_logprobs(img), tolerance = 1e-4)))
  # Text generated after images, then plain text on the same context: the
  # plain text equals a fresh context's.
  generate(ctx, "a", images = img, max_tokens = 4, seed = 1)
  fresh <- context_create(real_model(), n_ctx = 512, n_threads = 1)
  expect_identical(as.vector(generate(ctx, "Once upon a time", max_tokens = 6, temperature = 0)),
                   as.vector(generate(fresh, "Once upon a time", max_tokens = 6, temperature = 0)))
  release_real_handles()
})

test_that("chat() takes images with a message and keeps them in the conversation", {
  use_real_backend()
  vision_context()
  model <- real_env$vision$model
  png_file <- drawn_image("png")
  session <- chat_session(model, n_ctx = 512, max_tokens = 4, seed = 1, n_threads = 1)
  first <- chat(session, "What is in the picture?", images = png_file)
  expect_type(first, "character")
  turn <- session$messages[[length(session$messages) - 1L]]
  expect_identical(turn$content, "<__media__>What is in the picture?")
  expect_length(turn$images, 1)
  # The next turn still shows the model the image, and adds two more.
  expect_type(chat(session, "And now?"), "character")
  expect_type(chat(session, "Compare these:", images = list(array(0.1, c(4, 4, 3)), png_file)),
              "character")
  # The same conversation gives the same replies.
  again <- chat_session(model, n_ctx = 512, max_tokens = 4, seed = 1, n_threads = 1)
  expect_identical(chat(again, "What is in the picture?", images = png_file), first)
  # A model without a projector, bad images: errors, and the conversation
  # is as it was.
  plain <- chat_session(real_model(), n_ctx = 256, max_tokens = 2, n_threads = 1)
  expect_error(chat(plain, "What is it?", images = png_file), "need a vision model")
  expect_length(plain$messages, 0)
  n <- length(session$messages)
  expect_error(chat(session, "This?", images = as.raw(1:10)), "not an image file")
  expect_length(session$messages, n)
  release_real_handles()
})

test_that("bad images, prompts and projectors are R errors", {
  use_real_backend()
  ctx <- vision_context()
  png_file <- drawn_image("png")
  png_bytes <- readBin(png_file, "raw", file.size(png_file))
  empty_file <- tempfile(fileext = ".png")
  file.create(empty_file)
  marker <- "<__media__>"
  cases <- list(
    list(images = png_bytes[1:40], pattern = "damaged PNG"),
    list(images = c(png_bytes[1:60], as.raw(rep(0, 40))), pattern = "damaged PNG"),
    list(images = as.raw(c(0xff, 0xd8, 0xff, 0xe0, 1:20)), pattern = "damaged JPEG"),
    list(images = as.raw(1:200), pattern = "not an image file of a known format"),
    list(images = charToRaw("GIF89a"), pattern = "damaged GIF"),
    list(images = bmp_header(100000, 100000), pattern = "100000 x 100000 pixels, more than"),
    list(images = bmp_header(0, 5), pattern = "damaged BMP"),
    list(images = raw(0), pattern = "not empty"),
    list(images = empty_file, pattern = "is empty"),
    list(images = file.path(tempdir(), "no-such-image.png"), pattern = "no such file"),
    list(images = tempdir(), pattern = "no such file"),
    list(images = NA_character_, pattern = "image file path"),
    list(images = array(2, c(2, 2, 3)), pattern = "doubles in \\[0, 1\\]"),
    list(images = array(300L, c(2, 2, 3)), pattern = "integers in 0..255"),
    list(images = array(0, c(2, 2, 5)), pattern = "channels"),
    list(images = array(NA_real_, c(2, 2, 3)), pattern = "without NA"),
    list(images = as.raster(matrix("notacolour", 2, 2)), pattern = "valid colours"),
    list(images = list(png_file, 42), pattern = "images\\[\\[2\\]\\]"),
    list(images = TRUE, pattern = "`images` must be an image"),
    list(images = list(png_file), prompt = paste(marker, marker), pattern = "2 image markers but 1 image"),
    list(images = png_file, prompt = marker, pattern = "ends with an image"),
    list(images = png_file, prompt = c(1L, 2L), pattern = "text prompt")
  )
  for (case in cases) {
    prompt <- if (is.null(case$prompt)) "Describe:" else case$prompt
    expect_error(generate(ctx, prompt, images = case$images, max_tokens = 2), case$pattern,
                 info = case$pattern)
  }
  # The context still works.
  expect_type(generate(ctx, "Describe:", images = png_file, max_tokens = 2), "character")

  # A model without a projector.
  plain <- context_create(real_model(), n_ctx = 128, n_threads = 1)
  expect_error(generate(plain, "Describe:", images = png_file, max_tokens = 2), "no projector for images")
  expect_identical(model_media_marker(real_model()), NA_character_)

  # Projectors that do not fit: one made for a wider model, a model file, a
  # damaged file, no file.
  damaged <- tempfile(fileext = ".gguf")
  writeBin(readBin(mmproj_path(), "raw", 2000), damaged)
  projectors <- list(
    list(path = mmproj_path("wide"), pattern = "mismatch between text model \\(n_embd = 64\\) and mmproj \\(n_embd = 128\\)"),
    list(path = real_model_path(), pattern = "not a vision projector"),
    list(path = damaged, pattern = "corrupt, truncated"),
    list(path = file.path(tempdir(), "none.gguf"), pattern = "none.gguf")
  )
  for (p in projectors) {
    expect_error(model_load(real_model_path(), mmproj = p$path), p$pattern, info = p$path)
  }
  expect_error(model_load(real_model_path(), mmproj = 1), "`mmproj`")
  release_real_handles()
})

release_real_handles()

test_that("images do not go with a draft or a context shift, which would decode them as text", {
  ctx <- vision_context()
  image <- drawn_image("png")
  cases <- list(
    list(args = list(draft = "ngram"), error = "speculative decoding \\(draft\\) does not take images"),
    list(args = list(context_shift = TRUE), error = "context shift \\(context_shift\\) does not go with images"))
  for (case in cases) {
    expect_error(do.call(generate, c(list(ctx, "Look:", max_tokens = 4L, images = image), case$args)),
                 case$error)
  }
  # The context still works afterwards.
  expect_type(generate(ctx, "Look:", max_tokens = 2L, images = image, temperature = 0), "character")
})

test_that("special-token text in a conversation with images stops the turn and leaves it as it was", {
  vision_context()
  model <- real_env$vision$model
  png_file <- drawn_image("png")
  session <- chat_session(model, n_ctx = 512, max_tokens = 4, seed = 1, n_threads = 1)
  expect_error(chat(session, "What is </s> in the picture?", images = png_file),
               "special-token text")
  expect_equal(nrow(chat_history(session)), 0L)
  # The same text without images stays text, as in every other turn.
  expect_type(chat(session, "What is </s> here?"), "character")
  expect_error(chat(session, "And this?", images = png_file), "special-token text")
  expect_type(chat(session, "And this?"), "character")
})

test_that("generate_parallel() gives each prompt its own images, side by side or one after another", {
  ctx <- vision_context()
  png_file <- drawn_image("png")
  gradient <- array(seq(0, 1, length.out = 16 * 16 * 3), c(16, 16, 3))
  # Each prompt's log-probabilities alone, as generate() gives them.
  alone <- function(images) image_logprobs(images)
  expected <- list(alone(gradient), alone(NULL), alone(list(png_file, gradient)), alone(png_file))
  forms <- list(
    list = list(gradient, NULL, list(png_file, gradient), png_file),
    "paths, NA for none" = c(NA, NA, NA, png_file)
  )
  for (parallel in c(TRUE, FALSE)) {
    out <- generate_parallel(ctx, c(a = "Describe:", b = "Describe:", c = "Describe:", d = "Describe:"),
                             images = forms$list, max_tokens = 3, temperature = 0, logprobs = 3L,
                             parallel = parallel)
    expect_named(out, c("a", "b", "c", "d"))
    got <- lapply(attr(out, "logprobs"), function(f) as.vector(f$top_logprob))
    for (i in seq_along(expected)) expect_equal(got[[i]], expected[[i]], tolerance = 1e-4, info = paste(parallel, i))
    # A prompt's positions count its images' embeddings.
    n <- attr(out, "n_prompt_tokens")
    expect_true(n[1] > n[2] && n[3] > n[1] && n[4] == n[1])
  }
  out <- generate_parallel(ctx, c("Describe:", NA, "Describe:", "Describe:"), images = forms[[2]],
                           max_tokens = 3, temperature = 0, logprobs = 3L)
  expect_identical(is.na(out), c(FALSE, TRUE, FALSE, FALSE))
  expect_equal(as.vector(attr(out, "logprobs")[[4]]$top_logprob), expected[[4]], tolerance = 1e-4)
  expect_equal(as.vector(attr(out, "logprobs")[[1]]$top_logprob), expected[[2]], tolerance = 1e-4)

  # Errors name the argument or the prompt; with on_error = "na" only the
  # prompt with the bad image gives NA.
  cases <- list(
    list(images = list(gradient), error = "one element per prompt \\(2\\)"),
    list(images = png_file, error = "one element per prompt"),
    list(images = list(gradient, 42), error = "images\\[\\[2\\]\\]"),
    list(images = c(png_file, file.path(tempdir(), "none.png")), error = "images\\[2\\].*no such file"),
    list(images = list(gradient, as.raw(1:30)), error = "prompt 2, image 1 is not an image file"),
    list(images = list(NULL, gradient), draft = "ngram", error = "does not take images"))
  for (case in cases) {
    expect_error(generate_parallel(ctx, c("A", "B"), images = case$images, draft = case$draft, max_tokens = 2),
                 case$error, info = case$error)
  }
  expect_warning(out <- generate_parallel(ctx, c("A", "B"), images = list(gradient, as.raw(1:30)),
                                          on_error = "na", max_tokens = 2, seed = 1),
                 "prompt 2 failed: the image is not an image file")
  expect_identical(is.na(out), c(FALSE, TRUE))
  release_real_handles()
})

test_that("a chat with images fits its context by the positions the images take", {
  vision_context()
  model <- real_env$vision$model
  gradient <- array(seq(0, 1, length.out = 16 * 16 * 3), c(16, 16, 3))
  # Each turn adds an image (16 positions, more than its marker's tokens),
  # so a 256-token context fills by the fourth turn.
  turns <- function(overflow) {
    session <- chat_session(model, n_ctx = 256, overflow = overflow, max_tokens = 8, temperature = 0,
                            n_threads = 1)
    for (i in 1:6) {
      expect_no_warning(reply <- chat(session, paste("Look at picture number", i), images = gradient))
      # The session counted what the backend laid out, and the reply had
      # its room.
      expect_identical(session$prompt_tokens, attr(reply, "n_prompt_tokens"))
      expect_lte(session$prompt_tokens + 8, 256)
      expect_false(attr(reply, "stop_reason") == "context_full")
    }
    session
  }
  session <- turns("drop_oldest")
  expect_gt(session$dropped, 0)
  kept <- Filter(function(m) m$role == "user", session$messages)
  expect_true(all(lengths(lapply(kept, `[[`, "images")) == 1))
  expect_error(turns("error"), "needs [0-9]+ tokens \\(prompt [0-9]+ \\+ reply up to 8\\)")
  release_real_handles()
})

test_that("chat_save() and chat_load() keep a conversation's images", {
  vision_context()
  model <- real_env$vision$model
  png_file <- drawn_image("png")
  pixels <- array(seq(0, 1, length.out = 6 * 4 * 3), c(4, 6, 3))
  session <- chat_session(model, n_ctx = 512, max_tokens = 4, temperature = 0, n_threads = 1)
  chat(session, "What is this?", images = png_file)
  chat(session, "And these?", images = list(pixels, png_file))
  file <- tempfile(fileext = ".chat")
  chat_save(session, file)
  loaded <- chat_load(model, file, n_threads = 1)
  images <- function(s) lapply(s$messages, `[[`, "images")
  expect_identical(images(loaded), images(session))
  expect_identical(as.vector(chat(loaded, "Which is brighter?")), as.vector(chat(session, "Which is brighter?")))

  # A model without its projector cannot go on with it; tampered images are
  # refused with what is wrong.
  expect_error(chat_load(real_model(), file), "holds a conversation with images")
  saved <- jsonlite::fromJSON(.Call(tormaven:::c_r_state_text, file), simplifyVector = FALSE)
  tamper <- function(change) {
    changed <- saved
    changed$messages <- change(changed$messages)
    other <- tempfile(fileext = ".chat")
    json <- jsonlite::toJSON(changed, auto_unbox = TRUE, null = "null", digits = NA)
    .Call(tormaven:::c_r_context_save, session$context, other, as.character(json))
    other
  }
  cases <- list(
    list(change = function(m) { m[[3]]$images[[1]]$size <- list(7, 4); m }, error = "size does not match"),
    list(change = function(m) { m[[1]]$images[[1]]$bytes <- "***"; m }, error = "not base64"),
    list(change = function(m) { m[[1]]$images[[1]]$bytes <- NULL; m }, error = "without its bytes"),
    list(change = function(m) { m[[2]]$images <- m[[1]]$images; m }, error = "not a user message's"))
  for (case in cases) {
    expect_error(chat_load(model, tamper(case$change)), case$error, info = case$error)
  }
  release_real_handles()
})
