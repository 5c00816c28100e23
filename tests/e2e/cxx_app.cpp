// A C++ program of this machine with a library of its own tree (found
// through its run path, $ORIGIN/../lib), the C++ library and zlib: what a
// self-contained application carries. It runs twice: the first run starts
// itself again through /proc/self/exe; the second, given a program after
// its own arguments, becomes that program, one of the machine's own. Each
// run shows its own file, the library's answer, a zlib round trip and any
// variable whose name begins with LD_. Built for aarch64, where this
// machine has no zlib of that processor to link, it leaves zlib out.
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#ifndef TORVEL_WITHOUT_ZLIB
#include <zlib.h>
#endif

#include <string>
#include <vector>

extern char** environ;

std::string greeting(const std::string& who);  // lib/libgreet.so

namespace {

constexpr char kAgain[] = "--again";

std::string own_file() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length < 0 || static_cast<size_t>(length) == sizeof path) return "?";
  return std::string(path, static_cast<size_t>(length));
}

#ifndef TORVEL_WITHOUT_ZLIB
bool zlib_round_trip() {
  const std::string text(4096, 'z');
  std::vector<Bytef> packed(compressBound(text.size()));
  uLongf packed_size = packed.size();
  if (compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size()) != Z_OK) {
    return false;
  }
  std::string back(text.size(), '\0');
  uLongf back_size = back.size();
  return uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size, packed.data(), packed_size) == Z_OK &&
         back == text;
}
#endif

void show_run(int run) {
  printf("run %d exe %s\n", run, own_file().c_str());
  printf("run %d %s\n", run, greeting("machine").c_str());
#ifndef TORVEL_WITHOUT_ZLIB
  printf("run %d zlib round trip %s\n", run, zlib_round_trip() ? "ok" : "FAILED");
#endif
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (strncmp(*variable, "LD_", 3) == 0) printf("run %d env %s\n", run, *variable);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool again = argc > 1 && strcmp(argv[1], kAgain) == 0;
  show_run(again ? 2 : 1);
  if (!again) {
    std::vector<char*> arguments = {argv[0], const_cast<char*>(kAgain)};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    execv("/proc/self/exe", arguments.data());
    perror("exec /proc/self/exe");
    return 126;
  }
  if (argc > 2) {
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
  }
  return 0;
}
