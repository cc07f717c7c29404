# llama.cpp's RPC backend (TORMAVEN_RPC_MODULE, a dynamically loaded ggml backend)
# and its rpc-server, compiled from the pinned engine source against the
# engine libraries in use, so the prebuilt route needs only these two small
# targets. Included by the backend's CMakeLists.txt when TORMAVEN_BUILD_RPC
# is ON; TORMAVEN_LLAMA_SOURCE names the llama.cpp source tree.
if(NOT EXISTS "${TORMAVEN_LLAMA_SOURCE}/ggml/src/ggml-rpc/ggml-rpc.cpp")
  message(FATAL_ERROR "TORMAVEN_LLAMA_SOURCE must name a llama.cpp source tree (got '${TORMAVEN_LLAMA_SOURCE}')")
endif()
set(RPC_SRC "${TORMAVEN_LLAMA_SOURCE}/ggml/src/ggml-rpc")

# The client reports a failed exchange with a server through
# RPC_STATUS_ASSERT, which aborts the process; on the client's dispatcher
# thread nothing can catch that. The copy compiled here reports it to
# rpc_guard.cpp instead: the exchange completes empty, the failure is
# remembered, and the backend turns it into an error once the engine call
# has returned. The build stops if the line is not found.
set(RPC_CLIENT "${CMAKE_BINARY_DIR}/rpc/ggml-rpc.cpp")
file(READ "${RPC_SRC}/ggml-rpc.cpp" rpc_text)
set(rpc_line "#define RPC_STATUS_ASSERT(x) if (!(x)) GGML_ABORT(\"Remote RPC server crashed or returned malformed response\")")
string(FIND "${rpc_text}" "${rpc_line}" rpc_at)
if(rpc_at EQUAL -1)
  message(FATAL_ERROR "ggml-rpc.cpp no longer defines RPC_STATUS_ASSERT as expected; review rpc-client-patches/rpc.cmake")
endif()
string(REPLACE "${rpc_line}" "#define RPC_STATUS_ASSERT(x) if (!(x)) tormaven_rpc_exchange_failed()" rpc_text "${rpc_text}")
file(WRITE "${RPC_CLIENT}.new" "${rpc_text}")
configure_file("${RPC_CLIENT}.new" "${RPC_CLIENT}" COPYONLY)

add_library(ggml-rpc MODULE "${RPC_CLIENT}" "${RPC_SRC}/transport.cpp"
            "${CMAKE_CURRENT_LIST_DIR}/rpc_guard.cpp")
target_include_directories(ggml-rpc PRIVATE "${TORMAVEN_LLAMA_SOURCE}/ggml/include"
                           "${TORMAVEN_LLAMA_SOURCE}/ggml/src" "${RPC_SRC}")
# rpc_guard.h comes first in every file: it declares the failure hook. The
# socket code also gets rpc_nosigpipe.h, so that its sends never raise
# SIGPIPE (R turns SIGPIPE into an R error, which must never happen on the
# client's own threads).
target_compile_options(ggml-rpc PRIVATE -include "${CMAKE_CURRENT_LIST_DIR}/rpc_guard.h")
set_source_files_properties("${RPC_SRC}/transport.cpp" PROPERTIES
  COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/rpc_nosigpipe.h")
target_compile_definitions(ggml-rpc PRIVATE GGML_BACKEND_DL GGML_BACKEND_BUILD
                           GGML_BACKEND_SHARED GGML_SHARED)
target_link_libraries(ggml-rpc PRIVATE "${LIB_GGML_BASE}" Threads::Threads)
set_target_properties(ggml-rpc PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME "${TORMAVEN_RPC_MODULE}"
  LIBRARY_OUTPUT_DIRECTORY "${OUT_LIB}"
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${ORIGIN_DIR}")

add_executable(rpc-server "${TORMAVEN_LLAMA_SOURCE}/tools/rpc/rpc-server.cpp")
target_include_directories(rpc-server PRIVATE "${TORMAVEN_LLAMA_SOURCE}/ggml/include")
target_link_libraries(rpc-server PRIVATE "${LIB_GGML}" "${LIB_GGML_BASE}" Threads::Threads)
# The server lives beside the engine libraries: the engine looks for its
# compute backends (the CPU variants, the RPC backend) in the executable's
# own folder.
set_target_properties(rpc-server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${OUT_LIB}"
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${ORIGIN_DIR}")

install(TARGETS ggml-rpc LIBRARY DESTINATION lib)
install(TARGETS rpc-server RUNTIME DESTINATION lib)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/rpc-server \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/rpc-server\" SYMBOLIC)")
