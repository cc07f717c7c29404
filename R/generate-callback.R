# The function the native side calls with each piece: fn(piece) for
# generate(), fn(piece, index) for generate_parallel(); it stops that
# prompt's generation when it returns FALSE. Only what the user's callback
# cannot do itself is wrapped around it: printing for `stream`, and the
# prompt's index as the caller numbered the prompts. The native side lets
# the callback's errors, interrupts and other jumps travel on to the caller
# once the backend has stopped and released everything.
piece_handler <- function(callback, stream, with_index, state) {
  if (!stream) {
    if (is.null(callback) || !with_index) return(callback)
    return(function(piece, index) callback(piece, state$index_map[index]))
  }
  function(piece) {
    cat(piece)
    utils::flush.console()
    state$printed <- TRUE
    if (is.null(callback)) TRUE else callback(piece)
  }
}
