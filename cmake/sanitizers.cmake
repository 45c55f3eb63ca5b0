# Optional sanitizer builds: MORVIK_SANITIZE=address (AddressSanitizer with
# UndefinedBehaviorSanitizer) or MORVIK_SANITIZE=thread (ThreadSanitizer).
# Every target defined after this, the helper and the tests alike, is built
# with it, so the process tests start the sanitized helper. A finding aborts
# the process instead of being reported and passed over.
set(MORVIK_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE MORVIK_SANITIZE PROPERTY STRINGS "" address thread)

if(MORVIK_SANITIZE STREQUAL "address")
  set(morvik_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(MORVIK_SANITIZE STREQUAL "thread")
  set(morvik_sanitizer_flags -fsanitize=thread)
  # GCC warns that ThreadSanitizer does not model the fences Boost.Asio uses;
  # the warning is about the library, not a finding.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT MORVIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MORVIK_SANITIZE must be empty, address or thread, not ${MORVIK_SANITIZE}")
endif()

if(morvik_sanitizer_flags)
  add_compile_options(${morvik_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${morvik_sanitizer_flags})
endif()

# MORVIK_FUZZ builds the libFuzzer targets in fuzz/ (clang only): everything
# is instrumented for coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer.
option(MORVIK_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(MORVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVIK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
