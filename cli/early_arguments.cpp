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
  if (taken_arguments == nullptr) return TakeArguments(argc, argv);
  // Handed over once, so that no second copy of a secret stays behind.
  std::vector<std::string> arguments = std::move(*taken_arguments);
  delete taken_arguments;
  taken_arguments = nullptr;
  return arguments;
}

}  // namespace zarvo::cli
