// The program's arguments, taken before anything else in the process runs.
#pragma once

#include <string>
#include <vector>

namespace zarvo::cli {

// The arguments as given, with the secret option values already cleared from
// the process's own argument memory (see TakeArguments). They are taken by a
// pre-initialisation function, which the dynamic loader runs before any
// library's initialisation, so a secret leaves the process list as early as
// a program can manage. Linking this module into a program is what installs
// that function; `argc`/`argv` serve only where it did not run.
std::vector<std::string> ArgumentsTakenAtStart(int argc, char** argv);

}  // namespace zarvo::cli
