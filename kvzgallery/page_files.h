#pragma once

// The page's own files (the document, its script and its style), built into
// the program so that an installed kvzgallery needs no data directory.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvz {

struct PageFile {
  const char* name;  // below the gallery's directory
  const std::uint8_t* bytes;
  std::size_t size;
};

std::span<const PageFile> PageFiles();

}  // namespace kvz
