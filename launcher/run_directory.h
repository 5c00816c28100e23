// The per-run directory: its name, creating it with its missing parents
// (and the registry of directories known to exist, which extraction shares),
// the lock file beside it, and its removal.
#pragma once

#include <signal.h>

#include "lowlevel/self_path.h"

// The built-in spec that names the directory.
extern const char target_spec[];
extern char target_dir[kPathBufferSize];

// Expands target_spec into target_dir; aborts after a message when it cannot.
// The directory holding it, the temporary directory, goes into temp_directory.
void xname_run_directory();

// The directory the run directory is named below: TMPDIR as given, until
// a place is chosen or TMPDIR is checked; then its canonical path.
extern char temp_directory[kPathBufferSize];

// Whether the temporary directory, as it stands, passes the trust rule of
// trusted_directory.h; nothing is made. Once it passes, temp_directory is
// its canonical path.
bool temp_directory_is_trusted();

// The checked temporary directory's descriptor, or -1 until it passed.
int temp_directory_descriptor();

// Names target_dir below the place chosen to unpack in (unpack_places.h):
// its descriptor, which the run keeps, and its canonical path, which
// becomes temp_directory.
void xname_run_directory_below(int fd, const char* canonical);

// Names target_dir `name` in `directory` instead (a caching run's private
// copy), until name_run_directory_below_temp() names it back.
void xname_run_directory_in(const char* directory, const char* name);
void name_run_directory_below_temp();

// Creates target_dir itself (its missing parents first) with its lock file,
// holds a shared flock on both (inherited by the program), and notes it as
// what the run made (fail.h): removed however the run ends. A directory that exists already is never adopted: someone else made
// it, and the run stops before writing anything. False, with nothing left
// behind and the failure noted, when the file system has no room for it.
[[nodiscard]] bool xcreate_run_directory();

// Removes target_dir, then its lock file, unless another process holds the
// lock. Async-signal-safe: the run's end calls it from the handler too.
void remove_run_directory();

// Removes the run directory and its lock file and forgets them, and the
// registry, so that xcreate_run_directory starts afresh.
void discard_run_directory();

// The run directory is no longer this run's to remove (it was renamed into
// a cache, where it stays): its lock file goes, and it is forgotten.
void keep_run_directory();

// Holds fd, a shared lock on the directory the program runs from, as the
// run's lock: at descriptor 64 or above, inherited by the program.
void hold_as_run_lock(int fd);

// ---------------------------------------------- creating directories

inline constexpr int kCreatedDirsCapacity = 1024;
extern char* created_dirs[kCreatedDirsCapacity];
extern int created_dirs_count;

// Creates every missing directory above path (not path itself), mode 0700
// (see make_dir_once).
// Failures are left to the caller's own create or open to find; the result
// is the error of the outermost directory that could not be made, or 0,
// for telling why they failed. A path too long for the working buffer ends
// the run.
int xmake_parent_dirs(const char* path);
// Why creating or opening something below them failed with `error`: a
// directory above it that could not be made shows only as a missing one
// (ENOENT), so that directory's own error, from xmake_parent_dirs, says why.
int creation_error(int error, int parents_error);
// Creates path unless the registry or the file system has it already,
// mode 0700. Below
// target_dir, a link or a file there is no directory: false, errno ELOOP
// or ENOTDIR.
[[nodiscard]] bool make_dir_once(const char* path);
// Adds path to the registry; when full or out of memory, it goes unrecorded.
void register_created_dir(const char* path);
// Empties the registry.
void forget_created_dirs();

// ------------------------------------------------------- the lock file

// target_dir + ".lock", held with a shared flock for as long as the
// launcher or anything its program started keeps the descriptor open. A
// directory whose lock file is no longer locked belongs to a run that has
// ended and may be reclaimed.
inline constexpr const char kLockSuffix[] = ".lock";
// The inherited descriptor sits at this number or the next free one above,
// out of the way of programs that expect only 0 to 2.
inline constexpr int kLockDescriptorFloor = 64;

extern char lock_path[kPathBufferSize];  // empty when this run has no lock
