// The C++ program's own shared library (lib/libgreet.so in its tree): it
// builds its answer with the C++ library and throws and catches on the way,
// so that a run shows libstdc++ and the unwinder of libgcc_s loaded.
#include <stdexcept>
#include <string>

std::string greeting(const std::string& who) {
  try {
    throw std::runtime_error("thrown in libgreet");
  } catch (const std::exception& caught) {
    return "hello, " + who + " (caught: " + caught.what() + ")";
  }
}
