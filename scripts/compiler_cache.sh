# Sourced by the build scripts: when ccache is installed, a configure run
# compiles through it. Paths are hashed relative to the checkout, so a second
# clone of the project reuses what the first one compiled.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  CCACHE_BASEDIR="$(pwd)"
  export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
fi
