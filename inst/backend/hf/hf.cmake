# llama.cpp's own code for model references on a Hugging Face hub (the -hf
# option of its tools): common/download.cpp (which file of a repository a
# quantisation names, split files, the offline lookup) and common/hf-cache.cpp
# (the hub's API and its cache layout), compiled into the backend from the
# pinned source. Included by the backend's CMakeLists.txt; adds to the
# tormaven_backend target.
#
# Both files are compiled from copies in the build folder, beside hf/http.h,
# which their #include "http.h" then finds instead of llama.cpp's: it puts
# the backend's libcurl transfer where cpp-httplib was, so the backend has
# one HTTP stack. hf/hf_glue.hpp, included first in each, renames the few
# helpers they take from llama.cpp's common library to the backend's own
# (hf/hf_glue.cpp). One change to hf-cache.cpp: its cache folder comes from
# the backend (read on every call, and inside the package's cache unless
# the user names the hub's); the build stops if that line is not found.
set(HF_COPY "${CMAKE_BINARY_DIR}/hf")
file(MAKE_DIRECTORY "${HF_COPY}")
foreach(name download.cpp hf-cache.cpp)
  if(NOT EXISTS "${LLAMA_COMMON}/${name}")
    message(FATAL_ERROR "${LLAMA_COMMON}/${name} not found; review hf/hf.cmake")
  endif()
endforeach()
configure_file("${LLAMA_COMMON}/download.cpp" "${HF_COPY}/download.cpp" COPYONLY)
file(READ "${LLAMA_COMMON}/hf-cache.cpp" hf_text)
set(hf_line "static fs::path get_cache_directory() {")
string(FIND "${hf_text}" "${hf_line}" hf_at)
if(hf_at EQUAL -1)
  message(FATAL_ERROR "hf-cache.cpp no longer defines get_cache_directory() as expected; review hf/hf.cmake")
endif()
string(REPLACE "${hf_line}"
  "static fs::path get_cache_directory() { return tmb_hf_cache_directory(); }\n[[maybe_unused]] static fs::path llama_cpp_cache_directory() {"
  hf_text "${hf_text}")
file(WRITE "${HF_COPY}/hf-cache.cpp.new" "${hf_text}")
configure_file("${HF_COPY}/hf-cache.cpp.new" "${HF_COPY}/hf-cache.cpp" COPYONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/http.h" "${HF_COPY}/http.h" COPYONLY)

# SHA-256 (public domain) from llama.cpp's vendor folder, compiled as C++
# like the rest of the backend: downloads from the hub are checked against
# the digest the hub lists.
set(HF_SHA256 "${TORMAVEN_LLAMA_SOURCE}/vendor/hash/sha256/sha256.c")
set_source_files_properties("${HF_SHA256}" PROPERTIES LANGUAGE CXX)

set(HF_LLAMA_SOURCES "${HF_COPY}/download.cpp" "${HF_COPY}/hf-cache.cpp")
target_sources(tormaven_backend PRIVATE ${HF_LLAMA_SOURCES} "${CMAKE_CURRENT_LIST_DIR}/hf_glue.cpp"
               "${HF_SHA256}")
target_include_directories(tormaven_backend PRIVATE "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_CURRENT_LIST_DIR}/../src"
                           "${TORMAVEN_LLAMA_SOURCE}/vendor/hash")
set_source_files_properties(${HF_LLAMA_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/hf_glue.hpp;-Wno-unused-function"
  COMPILE_DEFINITIONS "TMB_LLAMA_COMMON_HTTP_H=\"${LLAMA_COMMON}/http.h\"")
set_source_files_properties("${HF_SHA256}" PROPERTIES COMPILE_OPTIONS "-w")
