#include "cli/early_arguments.h"

#include "cli/command_line.h"

namespace zarvo::cli {
namespace {

std::vector<std::string>* taken_arguments = nullptr;

void TakeArgumentsAtStart(int argc, char** argv, char**) {
  taken_arguments = new std::vector<std::string>(TakeArguments(argc, argv));
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kTakeArgumentsAtStart)(int, char**, char**) = &TakeArgumentsAtStart;

}  // namespace

std::vector<std::string> ArgumentsTakenAtStart(int argc, char** argv) {
  return taken_arguments ? *taken_arguments : TakeArguments(argc, argv);
}

}  // namespace zarvo::cli
