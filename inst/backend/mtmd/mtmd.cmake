# llama.cpp's multimodal library mtmd (image projectors: CLIP and the vision
# towers of tools/mtmd, with stb_image for decoding), compiled from the
# pinned engine source into the object library tormaven_mtmd, which the
# backend links. Included by the backend's CMakeLists.txt;
# TORMAVEN_LLAMA_SOURCE names the source tree. The sources are compiled as
# they are but one change to mtmd.cpp (below): the file list is tools/mtmd's
# own library list (every .cpp of the folder and of models/ but its
# programs), with video off (no child processes), as in the server's build.
set(LLAMA_MTMD_SRC "${TORMAVEN_LLAMA_SOURCE}/tools/mtmd")
set(LLAMA_VENDOR_SRC "${TORMAVEN_LLAMA_SOURCE}/vendor")
if(NOT EXISTS "${LLAMA_MTMD_SRC}/mtmd.h" OR NOT EXISTS "${LLAMA_VENDOR_SRC}/stb/stb_image.h")
  message(FATAL_ERROR "TORMAVEN_LLAMA_SOURCE must name a llama.cpp source tree with tools/mtmd (got '${TORMAVEN_LLAMA_SOURCE}')")
endif()
enable_language(C)
file(GLOB MTMD_SOURCES LIST_DIRECTORIES false
     "${LLAMA_MTMD_SRC}/*.cpp" "${LLAMA_MTMD_SRC}/models/*.cpp")
list(FILTER MTMD_SOURCES EXCLUDE REGEX "/(mtmd-cli|deprecation-warning)\\.cpp$")
# mtmd.cpp, copied with one change: its context's constructor loads the
# projector's towers and then checks them against the text model; a check
# that throws (a projector made for another model) left the towers and
# their compute buffers allocated, some hundred MB a try. A guard frees them
# when the constructor throws. The build stops when the line moved.
file(READ "${LLAMA_MTMD_SRC}/mtmd.cpp" MTMD_CPP)
set(MTMD_TOWERS_SET "        ctx_gen_a = res.ctx_gen_a;\n")
string(FIND "${MTMD_CPP}" "${MTMD_TOWERS_SET}" MTMD_AT)
if(MTMD_AT EQUAL -1)
  message(FATAL_ERROR "tools/mtmd/mtmd.cpp no longer contains the line setting ctx_gen_a; review mtmd/mtmd.cmake")
endif()
string(REPLACE "${MTMD_TOWERS_SET}" "${MTMD_TOWERS_SET}\
        struct tormaven_free_on_throw {\
            mtmd_context * self;\
            int pending = std::uncaught_exceptions();\
            ~tormaven_free_on_throw() {\
                if (std::uncaught_exceptions() > pending) {\
                    clip_free(self->ctx_v);\
                    clip_free(self->ctx_a);\
                    clip_free(self->ctx_gen_a);\
                }\
            }\
        } tormaven_towers_guard{this};\n" MTMD_CPP "${MTMD_CPP}")
set(MTMD_PATCHED "${CMAKE_BINARY_DIR}/mtmd-patched/mtmd.cpp")
file(WRITE "${MTMD_PATCHED}.new" "#include <exception>\n${MTMD_CPP}")
configure_file("${MTMD_PATCHED}.new" "${MTMD_PATCHED}" COPYONLY)
list(FILTER MTMD_SOURCES EXCLUDE REGEX "/mtmd\\.cpp$")
list(APPEND MTMD_SOURCES "${MTMD_PATCHED}")
# The hashes mtmd's helper uses (vendor/hash), as llama.cpp's own list builds
# them. SHA-256 is C there (hash.cpp declares it extern "C"), but the hub
# code (hf/hf.cmake) compiles the same file as C++ into the backend: the C
# build is made from a copy, so each gets the linkage it declares.
set(MTMD_SHA256 "${CMAKE_BINARY_DIR}/mtmd-vendor/sha256.c")
configure_file("${LLAMA_VENDOR_SRC}/hash/sha256/sha256.c" "${MTMD_SHA256}" COPYONLY)
set(MTMD_HASH_SOURCES "${LLAMA_VENDOR_SRC}/hash/xxhash/xxhash.c"
    "${LLAMA_VENDOR_SRC}/hash/sha1/sha1.c" "${MTMD_SHA256}")
set_source_files_properties(${MTMD_HASH_SOURCES} PROPERTIES COMPILE_OPTIONS -w)
set_source_files_properties("${LLAMA_VENDOR_SRC}/hash/sha1/sha1.c" PROPERTIES LANGUAGE CXX)
add_library(tormaven_mtmd OBJECT ${MTMD_SOURCES} "${LLAMA_VENDOR_SRC}/hash/hash.cpp" ${MTMD_HASH_SOURCES})
set_target_properties(tormaven_mtmd PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  C_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(tormaven_mtmd PRIVATE "${LLAMA_MTMD_SRC}" "${LLAMA_VENDOR_SRC}"
  "${LLAMA_VENDOR_SRC}/hash" "${LLAMA_VENDOR_SRC}/hash/sha256" "${ENGINE_INC}")
# The backend includes mtmd's headers and stb_image's (vision.cpp reads image
# files with the decoder compiled into mtmd's helper).
target_include_directories(tormaven_mtmd INTERFACE "${LLAMA_MTMD_SRC}" "${LLAMA_VENDOR_SRC}")
target_compile_options(tormaven_mtmd PRIVATE -Wno-cast-qual ${SAN_FLAGS})
# mtmd's audio code uses M_PI, which MinGW's math.h defines only on request.
if(WIN32)
  target_compile_definitions(tormaven_mtmd PRIVATE _USE_MATH_DEFINES)
endif()
