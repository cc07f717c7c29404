#' A model's metadata
#'
#' Returns every metadata pair of the model as a character vector of values
#' named by their keys, in the backend's order; values that look like numbers
#' stay text.
#'
#' @param model A model handle from [model_load()].
#' @return A named character vector.
#' @examples
#' \dontrun{
#' model_metadata(model)[["general.name"]]
#' }
#' @export
model_metadata <- function(model) {
  .Call(c_r_model_metadata, model)
}
