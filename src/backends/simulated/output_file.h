#pragma once

#include <cstdint>
#include <span>
#include <string>

// The file a virtual printer appends what it receives to. Only a regular
// file will do: a FIFO, a device or a directory could block the main thread
// or send print bytes somewhere they do not belong, and the helper's own
// standard output would mix them into the protocol.
namespace morvik::simulation {

// Opens `path` for appending, creating a missing file, without ever waiting
// (a FIFO nobody reads does not block). Returns the descriptor, or -1 with
// `problem` set to why the file is refused, as text that follows the path
// in a message ("is not a regular file.").
int openOutputFile(const std::string& path, std::string& problem);

// Appends `bytes` to the file at `path`; nothing happens when it is refused
// or cannot be written.
void appendToOutputFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace morvik::simulation
