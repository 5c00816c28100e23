// Whether the kernel could start a file as a program: what the main program
// must be. Judged from the bytes alone, so any file may be handed in.
#pragma once

#include <optional>
#include <string>

#include "packer/architecture.h"
#include "packer/byte_sink.h"

namespace torvel::pack {

// How many bytes of a "#!" line the kernel reads: an interpreter's name
// must end within them.
constexpr size_t kScriptHeadSize = 256;

struct ProgramVerdict {
  // Why the kernel could not run it, to follow the file's name in a
  // message ("is an object file, ..."); empty when it could.
  std::optional<std::string> refusal;
  // A script's interpreter as its "#!" line names it; empty for a program.
  std::string interpreter;
  // An ELF program's interpreter (PT_INTERP); empty when it names none.
  std::string program_interpreter;
  // The processor an ELF program is for; none for a script.
  std::optional<Architecture> architecture;
};

// A "#!" script naming an interpreter, or a 64-bit ELF program for a
// processor a launcher runs on (architecture.h):
// ET_EXEC, or ET_DYN with a program interpreter or the PIE flag, or a
// program loader (ET_DYN with an entry point and no needed library); a
// plain shared library is not one.
ProgramVerdict judge_program(Bytes file);

}  // namespace torvel::pack
