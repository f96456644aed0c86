# Finds every library the engine, the tests and the benchmarks link against.
# All of them come from Debian 12 packages (scripts/install-deps.sh).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options filesystem system date_time serialization)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOG4CXX REQUIRED IMPORTED_TARGET liblog4cxx)

# libzookeeper-mt ships neither a CMake nor a pkg-config file.
find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
find_library(ZOOKEEPER_LIBRARY zookeeper_mt REQUIRED)
add_library(corv::zookeeper INTERFACE IMPORTED)
target_include_directories(corv::zookeeper INTERFACE ${ZOOKEEPER_INCLUDE_DIR})
target_link_libraries(corv::zookeeper INTERFACE ${ZOOKEEPER_LIBRARY})
target_compile_definitions(corv::zookeeper INTERFACE THREADED)

# libxxhash-dev: the checksums of checkpoint files. No CMake file either.
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
add_library(corv::xxhash INTERFACE IMPORTED)
target_include_directories(corv::xxhash INTERFACE ${XXHASH_INCLUDE_DIR})
target_link_libraries(corv::xxhash INTERFACE ${XXHASH_LIBRARY})

find_library(TCMALLOC_LIBRARY NAMES tcmalloc)

if(CORVALINTHUS_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVALINTHUS_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
