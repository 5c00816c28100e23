// The example's own shared library, loaded through the program's RUNPATH.
#pragma once

#include <string>

std::string greeting(const std::string& name);
