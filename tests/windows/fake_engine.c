/* A library the FAKE_NEEDS_ENGINE backend imports from, the way a real
 * backend DLL imports from the engine DLLs installed beside it. */
#include <stdint.h>

__declspec(dllexport) int32_t fake_engine_newline_token(void) { return 4; }
