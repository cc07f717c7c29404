# Images for vision models: the projector a model is loaded with
# (model_load(mmproj =)) and the images generate() and chat() take, each
# turned into what the backend reads: an image file's bytes, or RGB pixels
# (three bytes a pixel, row after row from the top) with their width and
# height in the attribute "size".

#' Images for vision models
#'
#' A vision model is a language model with a *projector* (a GGUF "mmproj"
#' file made for it), which turns images into embeddings the model reads
#' like tokens. Load both with `model_load(path, mmproj = "mmproj.gguf")`;
#' [generate()] and [chat()] then take `images =`.
#'
#' An image can be given as
#' - a file path (PNG, JPEG, BMP or GIF, read by the backend's decoder);
#' - a raw vector with the bytes of such a file;
#' - an array of height x width x channels (1 grey, 2 grey and alpha, 3 RGB
#'   or 4 RGBA; alpha is dropped): doubles in \[0, 1\] as `png::readPNG()`
#'   and `jpeg::readJPEG()` return them, or integers in 0..255; a matrix is
#'   a grey image;
#' - a raster (`as.raster()`), whose colours are used without their alpha.
#'
#' Several images are a character vector of paths or a list of any of
#' these. In [generate()] each image stands where the prompt has the media
#' marker (`model_media_marker()`), in order; images beyond the prompt's
#' markers go before its text. [generate_parallel()] takes the images of
#' each prompt (a list with one element per prompt, or one path per prompt,
#' such as a data frame's column) and decodes the prompts side by side. In
#' [chat()] the images belong to the message and the model's chat template
#' places them; they count in the context by the positions the projector
#' gives them, and [chat_save()] keeps them with the conversation.
#'
#' An image's positions in the context come from the projector (16 for the
#' tiny test projector, a few hundred for real ones); the attribute
#' `n_prompt_tokens` of a generated text counts them.
#'
#' Images that are empty, damaged, of another format, or larger than 2^25
#' (33.5 million) pixels are refused with an error. The backend needs the
#' `model_set_projector` extension (our own backend has it).
#'
#' Encoding an image through a real projector can take seconds. Ctrl-C
#' (Esc in RStudio) stops it within a fraction of a second, also in the
#' middle of an image, with R's usual interrupt; the context and the
#' projector stay usable.
#'
#' @param model A model handle loaded with `mmproj =`.
#' @return `model_media_marker()`: the text that stands for an image in a
#'   prompt, or `NA` for a model without a projector.
#' @name images
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path(), mmproj = tiny_model_path("chat-mmproj"))
#' ctx <- context_create(model, n_ctx = 256, n_threads = 1)
#' model_media_marker(model)
#' # an image as an array of height x width x RGB in [0, 1]
#' gradient <- array(seq(0, 1, length.out = 16 * 16 * 3), c(16, 16, 3))
#' generate(ctx, "Describe the picture:", images = gradient, max_tokens = 8, seed = 1)
#' # a raster and a file together, each at a marker of the prompt
#' png_file <- tempfile(fileext = ".png")
#' grDevices::png(png_file, 24, 24)
#' graphics::par(mar = c(0, 0, 0, 0))
#' graphics::plot.new()
#' graphics::rect(0, 0, 1, 1, col = "orange")
#' grDevices::dev.off()
#' marker <- model_media_marker(model)
#' generate(ctx, paste("first", marker, "then", marker, "compare:"),
#'          images = list(as.raster(matrix(c("red", "blue"), 2, 2)), png_file),
#'          max_tokens = 8, seed = 1)
#' # a column of image files, one prompt each, decoded side by side
#' photos <- data.frame(file = c(png_file, png_file), question = c("Colour?", "Shape?"))
#' photos$answer <- generate_parallel(ctx, photos$question, images = photos$file,
#'                                    max_tokens = 8, seed = 1)
#' photos
NULL

#' @rdname images
#' @export
model_media_marker <- function(model) {
  require_handle(model)
  entry <- projector_markers[[handle_address(model)]]
  marker <- if (is.null(entry)) NULL else rlang::wref_value(entry)
  if (is.null(marker) || !identical(rlang::wref_key(entry), model)) NA_character_ else marker
}

# The media marker of each model loaded with a projector, keyed by the
# handle's address, as weak references from the model (see context_models).
projector_markers <- new.env(parent = emptyenv())

# Loads the projector at `mmproj` for `model` (NULL: none) and remembers its
# marker.
with_projector <- function(model, mmproj) {
  if (is.null(mmproj)) return(model)
  marker <- mark_utf8(.Call(c_r_model_set_projector, model, mmproj))
  for (key in ls(projector_markers, all.names = TRUE)) {
    if (is.null(rlang::wref_key(projector_markers[[key]]))) rm(list = key, envir = projector_markers)
  }
  assign(handle_address(model), rlang::new_weakref(model, marker), envir = projector_markers)
  model
}

check_mmproj <- function(mmproj) {
  if (is.null(mmproj)) return(NULL)
  check_path(mmproj, "mmproj")
}

# The images of one request as the backend reads them: NULL for none, else
# a list of raw vectors.
image_inputs <- function(images, arg = "images") {
  if (is.null(images)) return(NULL)
  items <- if (inherits(images, "raster")) list(images)
           else if (is.character(images)) as.list(images)
           else if (is.list(images)) images
           else list(images)
  if (length(items) == 0L) return(NULL)
  lapply(seq_along(items), function(i) one_image(items[[i]], image_name(arg, i, length(items))))
}

# The images of each of n prompts (generate_parallel()'s `images`): a list
# with one element per prompt, each NULL or as image_inputs() gives them.
prompt_images <- function(images, n) {
  if (is.null(images)) return(vector("list", n))
  if (is.character(images) && length(images) == n) {
    return(lapply(seq_len(n), function(i) {
      if (is.na(images[i])) NULL else image_inputs(images[i], sprintf("images[%d]", i))
    }))
  }
  if (!is.list(images) || inherits(images, "raster") || length(images) != n) {
    argument_error("images", sprintf(paste(
      "a list with one element per prompt (%d), each NULL or that prompt's images,",
      "or a character vector of one image path per prompt"), n), images)
  }
  lapply(seq_len(n), function(i) image_inputs(images[[i]], sprintf("images[[%d]]", i)))
}

# The request fields images and image_counts for the images of some prompts
# (a list as prompt_images() gives): all images in prompt order, and how
# many each prompt has; a single prompt's images need no counts.
image_fields <- function(media) {
  counts <- lengths(media)
  if (sum(counts) == 0L) return(list(NULL, integer()))
  list(unlist(media, recursive = FALSE), if (length(media) == 1L) integer() else counts)
}

image_name <- function(arg, i, n) if (n == 1L) arg else sprintf("%s[[%d]]", arg, i)

one_image <- function(x, arg) {
  if (is.raw(x)) {
    if (length(x) == 0L) argument_error(arg, "an image (a raw vector of an image file's bytes), not empty", x)
    # Pixels made here before (a chat turn's images) keep their size.
    attributes(x) <- if (is.null(attr(x, "size"))) NULL else list(size = attr(x, "size"))
    return(x)
  }
  if (inherits(x, "raster")) return(raster_pixels(x, arg))
  if (is.character(x)) return(read_image_file(x, arg))
  if (is.numeric(x) && length(dim(x)) %in% 2:3) return(array_pixels(x, arg))
  argument_error(arg, "an image: a file path, a raw vector of an image file, an array or a raster", x)
}

# The bytes of an image file (the backend decodes them).
read_image_file <- function(path, arg) {
  if (length(path) != 1L || is.na(path) || !nzchar(path)) argument_error(arg, "an image file path", path)
  path <- path.expand(path)
  size <- file.size(path)
  if (is.na(size) || dir.exists(path)) {
    stop(sprintf("`%s`: cannot read the image file '%s' (no such file)", arg, path), call. = FALSE)
  }
  if (size == 0) stop(sprintf("`%s`: the image file '%s' is empty", arg, path), call. = FALSE)
  if (size > 2^30) stop(sprintf("`%s`: the image file '%s' is larger than 1 GiB", arg, path), call. = FALSE)
  readBin(path, "raw", size)
}

# RGB bytes, row after row from the top, with the size attribute.
pixels <- function(rgb_array, width, height) {
  # rgb_array: height x width x 3 of integers 0..255
  bytes <- as.raw(aperm(rgb_array, c(3L, 2L, 1L)))
  attr(bytes, "size") <- c(as.integer(width), as.integer(height))
  bytes
}

array_pixels <- function(x, arg) {
  d <- dim(x)
  if (length(d) == 2L) d <- c(d, 1L)
  if (!d[3] %in% 1:4 || d[1] == 0L || d[2] == 0L) {
    argument_error(arg, "an array of height x width x 1, 2, 3 or 4 channels", x)
  }
  if (as.double(d[1]) * d[2] > 2^25) {
    stop(sprintf("`%s` has %d x %d pixels, more than the %d an image may have", arg, d[2], d[1], 2^25),
         call. = FALSE)
  }
  v <- as.vector(x)
  if (anyNA(v)) argument_error(arg, "an image array without NA", x)
  if (is.double(v)) {
    if (any(v < 0 | v > 1)) argument_error(arg, "an image array of doubles in [0, 1] (or integers in 0..255)", x)
    v <- round(v * 255)
  } else if (any(v < 0L | v > 255L)) {
    argument_error(arg, "an image array of integers in 0..255 (or doubles in [0, 1])", x)
  }
  a <- array(as.integer(v), d)
  channels <- if (d[3] <= 2L) c(1L, 1L, 1L) else 1:3
  pixels(a[, , channels, drop = FALSE], d[2], d[1])
}

raster_pixels <- function(x, arg) {
  m <- as.matrix(x)
  if (length(m) == 0L) argument_error(arg, "a raster with pixels", x)
  if (as.double(nrow(m)) * ncol(m) > 2^25) {
    stop(sprintf("`%s` has %d x %d pixels, more than the %d an image may have", arg, ncol(m), nrow(m), 2^25),
         call. = FALSE)
  }
  rgb <- tryCatch(grDevices::col2rgb(as.vector(m)),
                  error = function(e) argument_error(arg, "a raster of valid colours", x))
  # col2rgb gives 3 x pixels in column order of the matrix: reorder to rows.
  a <- array(t(rgb), c(nrow(m), ncol(m), 3L))
  pixels(a, ncol(m), nrow(m))
}
