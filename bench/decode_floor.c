// zstd's own one-shot decoding of a frame, in memory, on one thread: the
// least time any run that unpacks this frame can spend decompressing it.
// Prints the fastest of several runs in milliseconds.
// Usage: decode_floor FRAME [RUNS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zstd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) return NULL;
  long length = ftell(f);
  void* data = length > 0 ? malloc((size_t)length) : NULL;
  rewind(f);
  if (data == NULL || fread(data, 1, (size_t)length, f) != (size_t)length) return NULL;
  fclose(f);
  *size = (size_t)length;
  return data;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int runs = argc > 2 ? atoi(argv[2]) : 7;
  size_t frame_size = 0;
  void* frame = read_file(argv[1], &frame_size);
  if (frame == NULL) { perror(argv[1]); return 1; }
  unsigned long long content = ZSTD_decompressBound(frame, frame_size);
  if (ZSTD_isError(content)) { fprintf(stderr, "not a zstd frame: %s\n", argv[1]); return 1; }
  void* out = malloc(content);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (out == NULL || context == NULL) return 1;
  memset(out, 0, content);  // fault the pages in before timing
  double best = -1;
  for (int i = 0; i <= runs; ++i) {  // the first run only warms up
    double start = now_ms();
    size_t got = ZSTD_decompressDCtx(context, out, content, frame, frame_size);
    double took = now_ms() - start;
    if (ZSTD_isError(got)) { fprintf(stderr, "%s\n", ZSTD_getErrorName(got)); return 1; }
    if (i > 0 && (best < 0 || took < best)) best = took;
  }
  printf("%.2f\n", best);
  return 0;
}
