# llama.cpp's llama-server with its chat page: the sub-project in this
# folder, configured and built with the backend (as an external project, so
# that llama.cpp's own CMake lists keep their targets and install rules to
# themselves), against the engine libraries found by the backend's list.
# Included by the backend's CMakeLists.txt when TORMAVEN_BUILD_SERVER is ON;
# TORMAVEN_UI_DIST names the chat page that build.sh built with npm.
# TORMAVEN_SERVER_CACHE (optional) a folder of the build cache for the
# server's build (below).
include(ExternalProject)
if(NOT EXISTS "${TORMAVEN_UI_DIST}/index.html")
  message(FATAL_ERROR "TORMAVEN_UI_DIST must name the built chat page (got '${TORMAVEN_UI_DIST}')")
endif()
# The server's build folder is shared by every copy of these sources (the
# repository, each R library the package is installed into) built against
# the same engine: build.sh names a folder of the build cache for the engine
# (TORMAVEN_SERVER_CACHE), and in it each version of the server's list has
# its build folder, configured from a copy of the list kept beside it (CMake
# ties a build folder to one source folder). So the long compile is done
# once per machine, not once per copy.
if(TORMAVEN_SERVER_CACHE)
  file(SHA256 "${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt" list_digest)
  string(SUBSTRING "${list_digest}" 0 16 list_digest)
  set(SERVER_SOURCE "${TORMAVEN_SERVER_CACHE}/${list_digest}/src")
  set(SERVER_BUILD "${TORMAVEN_SERVER_CACHE}/${list_digest}/build")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt" "${SERVER_SOURCE}/CMakeLists.txt" COPYONLY)
else()
  set(SERVER_SOURCE "${CMAKE_CURRENT_LIST_DIR}")
  set(SERVER_BUILD "${CMAKE_BINARY_DIR}/llama-server")
endif()
ExternalProject_Add(llama_server
  SOURCE_DIR "${SERVER_SOURCE}"
  BINARY_DIR "${SERVER_BUILD}"
  CMAKE_CACHE_ARGS
    -DCMAKE_BUILD_TYPE:STRING=Release
    -DTORMAVEN_LLAMA_SOURCE:PATH=${TORMAVEN_LLAMA_SOURCE}
    -DTORMAVEN_ENGINE_INC:PATH=${ENGINE_INC}
    -DTORMAVEN_LIB_LLAMA:FILEPATH=${LIB_LLAMA}
    -DTORMAVEN_LIB_GGML:FILEPATH=${LIB_GGML}
    -DTORMAVEN_LIB_GGML_BASE:FILEPATH=${LIB_GGML_BASE}
    -DTORMAVEN_UI_DIST:PATH=${TORMAVEN_UI_DIST}
    -DTORMAVEN_ORIGIN_DIR:STRING=${ORIGIN_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${SERVER_BUILD}/bin/llama-server")

# Installed beside the engine libraries (the engine looks for its CPU
# variants in the program's folder), with bin/llama-server pointing to it.
install(PROGRAMS "${SERVER_BUILD}/bin/llama-server" DESTINATION lib)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/llama-server \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/llama-server\" SYMBOLIC)")
