# shellcheck shell=bash
# Configures the build directory for scripts/setup, scripts/test and
# scripts/demo (sourced by them, not run), so that the three agree on the
# build type and the options: running one after another in the same build
# directory rebuilds nothing already built.
#   VELATRO_BUILD_DIR    build directory (default: build/ in the checkout)
#   VELATRO_BUILD_TYPE   CMake build type (default: RelWithDebInfo)
#   VELATRO_CMAKE_ARGS   further options for cmake, e.g. -DVELATRO_BUILD_BENCHMARKS=OFF

velatro_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
velatro_build_dir="${VELATRO_BUILD_DIR:-$velatro_root/build}"

velatro_configure() {
  # shellcheck disable=SC2086  # the extra options are split into words on purpose
  cmake -S "$velatro_root" -B "$velatro_build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${VELATRO_BUILD_TYPE:-RelWithDebInfo}" ${VELATRO_CMAKE_ARGS:-}
}
