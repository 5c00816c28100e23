// The entry record (block_format.h), its one grammar for every reader: the
// launcher's extraction and the packer's list, verify and extract. Each
// reader brings its own way of taking bytes from the stream and of failing;
// the order of the fields and what the flags decide are here alone.
#pragma once

#include <stdint.h>

#include "payload/block_format.h"

constexpr bool is_link_entry(unsigned char flags) { return (flags & ENTRY_SYMLINK) != 0; }

// A link is never executable, whatever else its flags hold.
constexpr bool is_executable_entry(unsigned char flags) {
  return !is_link_entry(flags) && (flags & ENTRY_EXECUTABLE) != 0;
}

// A record up to its content: a file's content, content_size bytes, follows
// it in the stream; a link has none.
struct EntryHead {
  unsigned char flags;
  uint64_t content_size;
};

// Reads one record up to its content from `stream`, which provides
//   bool read_name()               the name, NUL-ended; false when empty
//   unsigned char read_flags()
//   void read_link_target()        NUL-ended
//   uint64_t read_content_size()   an 8-byte number
// each failing its own way when the stream cannot give the field. False at
// the terminator, an empty name, which ends the stream.
template <typename EntryStream>
inline bool read_entry_head(EntryStream& stream, EntryHead* head) {
  if (!stream.read_name()) return false;
  head->flags = stream.read_flags();
  if (is_link_entry(head->flags)) {
    stream.read_link_target();
    head->content_size = 0;
  } else {
    head->content_size = stream.read_content_size();
  }
  return true;
}
