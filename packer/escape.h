// Escaping a name for a person to read: paths and entry names are raw bytes,
// and what a terminal would act on must not reach it as it is. quote_name
// (messages) and printable (list's lines) are the two forms built on this.
#pragma once

#include <string>
#include <string_view>

namespace torvel::pack {

// `text` with each control byte (below 0x20, and 0x7f) shown as \xNN in
// lowercase hex. A byte in `backslashed` is shown as a backslash and itself.
// A backslash always starts an escape, so one not in `backslashed` is shown
// as \x5c: either way a reader can tell it from an escape.
std::string escape_bytes(std::string_view text, std::string_view backslashed = {});

}  // namespace torvel::pack
