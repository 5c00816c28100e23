// The launcher's run, top to bottom. A step whose name begins with "x" may
// end the run with a message (see fail.h); the last step always ends it,
// and every end, whichever, removes what the run made by the same code.
#include "launcher/block_reader.h"
#include "launcher/cache_copy.h"
#include "launcher/cache_prune.h"
#include "launcher/cache_sweep.h"
#include "launcher/child.h"
#include "launcher/entry_times.h"
#include "launcher/environment.h"
#include "launcher/extract.h"
#include "launcher/fail.h"
#include "launcher/loader_rooms.h"
#include "launcher/pack_options.h"
#include "launcher/program_command.h"
#include "launcher/reclaim_leftovers.h"
#include "launcher/run_directory.h"
#include "launcher/signals.h"
#include "launcher/unpack.h"
#include "launcher/unpack_places.h"

int main(int, char** argv) {
  // This run's own variables, never those of a launcher that started us.
  reset_launcher_environment();
  // The directory's name, from the built-in spec; aborts when it cannot.
  xname_run_directory();
  // The packed signal policy; from here on a stop signal ends the run cleanly.
  xinstall_signal_handlers();
  // The block, in the launcher's own mapping: the file whole, magic,
  // trailer and the times and loader rooms behind it, all checked before
  // anything is written.
  const unsigned char* block = linked_block();
  note_block_pages_come_from_file();
  xcheck_launcher_file_whole();
  xcheck_block(block, linked_block_size());
  xcheck_entry_times(linked_times(), linked_times_size());
  xcheck_loader_rooms(linked_rooms(), linked_rooms_size());
  // A caching launcher runs from its checked copy, made first if need be,
  // and notes the day it did.
  xname_cache_copy();
  const uint32_t cache_keep_days = xlinked_cache_keep_days();
  const bool cached = cache_copy_name[0] != '\0' && xfind_or_make_cached_copy(block, linked_block_size());
  if (cached) {
    note_cache_copy_used();
    xpublish_launch_variables(argv[0]);
    xstart_child(xprogram_command(argv, cache_copy_path));
  } else {
    // The first place that passes the trust rule, can be written into and
    // lets programs run; the directory with its lock file, ours to remove
    // from now on, and every entry below it, the first being the program
    // to run; the frame decoded to its end. A failure from here on leaves
    // nothing behind. The child inherits neither decoder nor window. Where
    // the kernel still refuses to run the program, that directory goes and
    // the next place is tried.
    xchoose_unpack_place();
    for (;;) {
      xallocate_decode_window();
      xcreate_decoder();
      xunpack_block(block, linked_block_size());
      release_decoder();
      xpublish_launch_variables(argv[0]);
      if (xstart_child_unless_refused(xprogram_command(argv, target_dir))) break;
      discard_run_directory();
      note_place_refused_program(refused_exec_error());
      xchoose_unpack_place();
    }
  }
  // While the program runs, sweep up ended runs' leftovers and, once a
  // day, cached copies nobody used for cache_keep_days; each sweep takes
  // the signals that come meanwhile as the wait does.
  reclaim_leftovers();
  sweep_cache_copies();
  if (cached) prune_unused_cache_copies(cache_keep_days);
  // Wait, taking every signal that comes until the program has ended, then
  // remove what the run made and end as the program ended.
  wait_for_program();
  finish_cache_sweep();
  end_run(program_outcome());
}
