# llama.cpp's speculative decoding (common/speculative.cpp: drafting with a
# draft model or by n-gram lookup in the text so far, with the n-gram
# helpers and the common sampler the draft model samples with), compiled
# from the pinned engine source into the backend. Included by the backend's
# CMakeLists.txt after chat/chat.cmake, whose copy of common/ supplies the
# headers; the sources compile from the source tree itself because
# speculative.cpp includes the engine's staging header ../src/llama-ext.h.
# llama_speculative_shim.cpp holds the few helpers of common.cpp they take.
set(LLAMA_SPEC_SOURCES speculative.cpp ngram-cache.cpp ngram-map.cpp ngram-mod.cpp sampling.cpp
    reasoning-budget.cpp)
foreach(name ${LLAMA_SPEC_SOURCES})
  if(NOT EXISTS "${LLAMA_COMMON_SRC}/${name}")
    message(FATAL_ERROR "${LLAMA_COMMON_SRC}/${name} not found; review speculative/speculative.cmake")
  endif()
endforeach()
list(TRANSFORM LLAMA_SPEC_SOURCES PREPEND "${LLAMA_COMMON_SRC}/")
add_library(tormaven_llama_speculative OBJECT ${LLAMA_SPEC_SOURCES}
            "${CMAKE_CURRENT_LIST_DIR}/llama_speculative_shim.cpp")
target_include_directories(tormaven_llama_speculative PRIVATE "${LLAMA_CHAT_DIR}"
                           "${TORMAVEN_LLAMA_SOURCE}/vendor" "${ENGINE_INC}")
target_compile_options(tormaven_llama_speculative PRIVATE ${SAN_FLAGS})
set_target_properties(tormaven_llama_speculative PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
