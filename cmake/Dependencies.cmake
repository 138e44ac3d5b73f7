# Third-party libraries. libsecp256k1 comes from the prefix that
# contrib/install_deps.sh fills inside the build tree.
set(SECP256K1_PREFIX "${CMAKE_BINARY_DIR}/deps/secp256k1" CACHE PATH "Prefix holding libsecp256k1")
set(ENV{PKG_CONFIG_PATH} "${SECP256K1_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1>=0.7)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_extra libevent_pthreads)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
find_package(leveldb CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost REQUIRED)

if(BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network LinguistTools Test)
endif()
if(BUILD_TESTS OR BUILD_FUZZ)
  # The fuzz targets over a running node share the unit tests' node helpers.
  find_package(GTest REQUIRED)
endif()
if(BUILD_TESTS)
  include(GoogleTest)
endif()
if(BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Warnings for our own code only; third-party headers come in as system includes.
add_library(quendal_flags INTERFACE)
target_compile_options(quendal_flags INTERFACE -Wall -Wextra -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# ccache with a base_dir hands the compiler paths relative to the build
# directory: those must not leak into messages either.
file(RELATIVE_PATH quendal_source_from_build "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
if(quendal_source_from_build)
  string(REGEX REPLACE "([^/])$" "\\1/" quendal_source_from_build "${quendal_source_from_build}")
  target_compile_options(quendal_flags INTERFACE -fmacro-prefix-map=${quendal_source_from_build}=)
endif()
target_include_directories(quendal_flags INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
