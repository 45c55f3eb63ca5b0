#pragma once

namespace morvik {

// Makes sure descriptors 0, 1 and 2 are open before the helper opens anything
// of its own, so that no socket, event descriptor or file of ours can take
// the place of a standard stream that the parent left closed. A closed
// standard input becomes /dev/null, which reads as the end of input. A closed
// standard output or error becomes /dev/null opened for reading only, so that
// writing to it fails just as writing to a closed stream does.
void reserveStandardDescriptors();

}  // namespace morvik
