# Compile settings shared by the engine's two flavours and the test programs.

set(CORVALINTHUS_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# Clang checks the lock annotations (core/lang/ThreadSafety.h) and fails
# the build on a finding. The fuzz build is the Clang build that CI runs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND CORVALINTHUS_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

if(CORVALINTHUS_SANITIZE STREQUAL "address")
  set(CORVALINTHUS_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(CORVALINTHUS_SANITIZE STREQUAL "thread")
  set(CORVALINTHUS_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT CORVALINTHUS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVALINTHUS_SANITIZE must be empty, address or thread")
endif()

if(CORVALINTHUS_SAN_FLAGS)
  add_compile_options(${CORVALINTHUS_SAN_FLAGS})
  add_link_options(${CORVALINTHUS_SAN_FLAGS})
endif()

# corvalinthus_flavour(<target> <release|debug>)
# Release: -O2, TRACE lines compiled out. Debug: -O0 -g with
# CORVALINTHUS_DEBUG_BUILD, which turns on the per-event TRACE lines and the
# debug-only log lines.
function(corvalinthus_flavour target flavour)
  target_compile_options(${target} PRIVATE ${CORVALINTHUS_WARNINGS})
  if(flavour STREQUAL "release")
    target_compile_options(${target} PRIVATE -O2 -g1)
    target_compile_definitions(${target} PUBLIC CORVALINTHUS_BUILD_FLAVOUR="release")
  else()
    target_compile_options(${target} PRIVATE -O0 -g)
    target_compile_definitions(${target} PUBLIC CORVALINTHUS_DEBUG_BUILD=1 CORVALINTHUS_BUILD_FLAVOUR="debug")
  endif()
endfunction()
