// An application spread over several files, as real ones are: this program,
// its shared library in lib/, and a data file in share/ read through a
// symbolic link. Everything is found relative to the program's own file,
// which is where the launcher unpacked it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "greeting.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::cout << greeting(self.filename().string()) << "\n";

  std::ifstream message(self.parent_path() / "share/message");
  if (!message) {
    std::cerr << "hello: couldn't read " << (self.parent_path() / "share/message") << "\n";
    return 1;
  }
  std::ostringstream text;
  text << message.rdbuf();
  std::cout << "share/message says: " << text.str();

  std::cout << "unpacked at: " << self.parent_path().string() << "\n";
  std::cout << "argv[0]: " << argv[0] << "\n";
  for (int i = 1; i < argc; ++i) std::cout << "argument " << i << ": [" << argv[i] << "]\n";
  return 0;
}
