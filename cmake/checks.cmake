# Builds that check the code rather than ship it, each in a build directory of its own:
#   FRIM_SANITIZE  (make sanitize) AddressSanitizer + UndefinedBehaviorSanitizer with the
#                  usual compiler; the unit tests, and every fuzz corpus replayed.
#   FRIM_FUZZ      (make fuzz) the fuzz harnesses with libFuzzer; needs clang.
option(FRIM_SANITIZE "build the unit tests and corpus replays with ASan and UBSan" OFF)
option(FRIM_FUZZ "build the fuzz harnesses with libFuzzer (clang)" OFF)
if(FRIM_SANITIZE AND FRIM_FUZZ)
  message(FATAL_ERROR "FRIM_SANITIZE and FRIM_FUZZ are separate builds")
endif()

if(FRIM_SANITIZE)
  # Undefined behaviour stops the program like a memory error does, so a test sees it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # GCC's flow analysis sees the instrumentation and reports uninitialised values that are
  # not (std::regex and std::function inside libstdc++); the main build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
  # What `make sanitize` builds: the unit tests (frim_test adds them) and the replays.
  add_custom_target(frim_unit_tests)
endif()

if(FRIM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FRIM_FUZZ needs clang (libFuzzer); make fuzz sets it up")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
