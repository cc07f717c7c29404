// What the backend's families share, by concern: failures and their codes
// (errors.hpp), the host's stop requests (interrupt.hpp), the model and
// context records (handles.hpp), strings handed out (handout.hpp) and the
// engine as the families use it (engine.hpp).
#pragma once

#include "errors.hpp"
#include "interrupt.hpp"
#include "handles.hpp"
#include "handout.hpp"
#include "engine.hpp"

#include <cstdlib>
#include <cstring>
