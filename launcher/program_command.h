// The program's command line and environment: the caller's arguments after
// the words the launcher was packed with, and the variables it was packed
// with set for the program. In a packed word "{DIR}" stands for the
// directory the application was unpacked into (the run's own, or the
// cached copy) and "{SELF}" for the launcher's own path.
#pragma once

#include <stddef.h>

// The vector made for a packed command, kept for the rest of the run;
// null when the caller's own vector serves.
extern char** command_vector;

// Room for the packed words and variables once {DIR} and {SELF} are put in.
inline constexpr size_t kCommandTextCapacity = 64 * 1024;

// The vector the program is started with: argv[0] (the packed one, or the
// launcher's own path), the packed words, then argv[1...] unchanged. Sets
// the packed variables. Ends the run when the words do not fit or the
// vector cannot be made. self_exe_path must be loaded.
char** xprogram_command(char** argv, const char* application_directory);
