// The packaged program of the benchmark: it exits at once, so a timed run
// is the cost of whatever starts it. No C library, no loader.
void _start(void) {
  __asm__ volatile("syscall" : : "a"(231), "D"(0));  // exit_group(0)
  __builtin_unreachable();
}
