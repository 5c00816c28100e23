// What carried libraries still load from the machine at run time, or no
// longer can: the modules they load by path or by name, which no DT_NEEDED
// names and the packer cannot carry soundly. Said as warnings at packing
// time, so the developer learns it there rather than the user on another
// machine:
//   - the C library's character-set conversion modules (iconv), loaded by
//     absolute path from the machine and built against the machine's own C
//     library's private symbols;
//   - its locale archive, read by absolute path from the machine;
//   - its name-service modules (users, groups and hosts from a directory
//     service), loaded by name, which the carried library no longer finds
//     outside the carried directory: it answers from files and DNS alone;
//   - graphics drivers, which the dispatch libraries load by name from the
//     machine's default directories, where a carried library no longer
//     looks.
// Each warning names the module it saw referenced and the library that
// references it.
#pragma once

#include <string>
#include <vector>

#include "packer/machine_libraries.h"

namespace torvel::pack {

std::vector<std::string> carried_module_warnings(const std::vector<CarriedLibrary>& carried);

}  // namespace torvel::pack
