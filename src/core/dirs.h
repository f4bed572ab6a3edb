// Creating the directories the agent writes into (log, lock).
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace qv {

// Creates `dir` and every missing parent with `mode` (less the umask); directories that
// already exist keep their modes. The error names the directory that could not be made.
Status MakeDirectories(const std::string& dir, mode_t mode);

}  // namespace qv
