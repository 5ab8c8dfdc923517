#pragma once
// The shared test helpers (TempDir, test_context, run) under their older include path.
#include "unit/support/temp_dir.hpp"
