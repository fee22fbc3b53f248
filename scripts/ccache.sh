# Sourced by the build scripts: compiler_launcher holds cmake's option that compiles through ccache
# when it is installed and LUMIVANE_CCACHE is not 0, else the option that compiles without it. The
# cache is ccache's own, outside the repo (${CCACHE_DIR:-~/.cache/ccache}); the builds of the test
# script (normal, two sanitizers, two Windows architectures) need a few gigabytes of it.
compiler_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ "${LUMIVANE_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  compiler_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
fi
