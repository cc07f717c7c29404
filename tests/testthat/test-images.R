# Images as the backend receives them, on the fake backend (which logs the
# request's images): files and raw vectors as their bytes, arrays and
# rasters as RGB pixels row after row with their width and height; and a
# backend without the projector extension refuses `mmproj`.

rgb_bytes <- function(values, width, height) {
  bytes <- as.raw(values)
  attr(bytes, "size") <- c(as.integer(width), as.integer(height))
  bytes
}

test_that("every kind of image reaches the backend as bytes or RGB pixels", {
  fresh_fake()
  context <- fake_context()
  file <- tempfile(fileext = ".png")
  writeBin(as.raw(c(0x89, 0x50, 0x4e, 0x47, 1:6)), file)
  a <- array(0:11, c(2, 2, 3))            # height 2, width 2, RGB
  by_rows <- c(0, 4, 8, 2, 6, 10, 1, 5, 9, 3, 7, 11)
  cases <- list(
    list(images = file, expected = list(readBin(file, "raw", 10))),
    list(images = as.raw(1:5), expected = list(as.raw(1:5))),
    list(images = a, expected = list(rgb_bytes(by_rows, 2, 2))),
    list(images = a / 255, expected = list(rgb_bytes(by_rows, 2, 2))),
    list(images = array(c(a, rep(99L, 4)), c(2, 2, 4)), expected = list(rgb_bytes(by_rows, 2, 2))),
    list(images = matrix(c(0, 1), 1, 2), expected = list(rgb_bytes(c(0, 0, 0, 255, 255, 255), 2, 1))),
    list(images = array(c(0L, 255L, 7L, 7L), c(1, 2, 2)), expected = list(rgb_bytes(c(0, 0, 0, 255, 255, 255), 2, 1))),
    list(images = as.raster(matrix(c("red", "green", "blue", "white"), 2, 2)),
         expected = list(rgb_bytes(c(255, 0, 0, 0, 0, 255, 0, 255, 0, 255, 255, 255), 2, 2))),
    list(images = c(file, file), expected = rep(list(readBin(file, "raw", 10)), 2)),
    list(images = list(as.raw(1:2), matrix(1, 1, 1)),
         expected = list(as.raw(1:2), rgb_bytes(c(255, 255, 255), 1, 1))),
    list(images = NULL, expected = NULL),
    list(images = list(), expected = NULL)
  )
  for (case in cases) {
    fake_reset()
    generate(context, "p", images = case$images, seed = 1L)
    expect_identical(fake_log("generate_with")[[1]]$request$images, case$expected)
  }
})

test_that("a backend without the projector extension refuses mmproj", {
  fresh_fake()
  expect_error(model_load("model.gguf", mmproj = "mmproj.gguf"),
               "images \\(a vision model's projector\\)")
})

test_that("generate_parallel() sends each prompt's images in order with their counts", {
  fresh_fake()
  context <- fake_context()
  a <- as.raw(1:3)
  b <- as.raw(4:6)
  file <- tempfile(fileext = ".png")
  writeBin(as.raw(7:9), file)
  cases <- list(
    list(prompts = c("x", "y", "z"), images = list(a, NULL, list(b, a)),
         expected = list(a, b, a), counts = c(1L, 0L, 2L)),
    list(prompts = c("x", "y"), images = c(file, NA), expected = list(as.raw(7:9)), counts = c(1L, 0L)),
    # NA prompts are not sent, nor their images.
    list(prompts = c("x", NA, "z"), images = list(a, b, NULL), expected = list(a), counts = c(1L, 0L)),
    # One prompt: its images need no counts.
    list(prompts = "x", images = list(list(a, b)), expected = list(a, b), counts = integer()),
    list(prompts = c("x", "y"), images = list(NULL, NULL), expected = NULL, counts = integer()),
    list(prompts = c("x", "y"), images = NULL, expected = NULL, counts = integer()))
  for (case in cases) {
    fake_reset()
    generate_parallel(context, case$prompts, images = case$images, seed = 1L)
    request <- fake_log("generate_with")[[1]]$request
    expect_identical(request$images, case$expected)
    expect_identical(request$image_counts, case$counts)
  }
  # A backend whose request record ends before the counts (128 bytes on
  # 64-bit platforms) runs one prompt with images, but not several.
  fake_reset()
  fake_script("generation_record_sizes", request = 128)
  backend_load(fake_library("full"))
  expect_identical(as.vector(generate_parallel(context, "x", images = list(a), seed = 1L)), "out:x")
  expect_error(generate_parallel(context, c("x", "y"), images = list(a, NULL), seed = 1L),
               "too old for images in several prompts (image_counts)", fixed = TRUE)
})
