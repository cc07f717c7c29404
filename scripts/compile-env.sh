# How the scripts compile, sourced by setup.sh and test.sh. Every compile
# goes through ccache (its compiler links come first in the PATH): a clean
# clone makes every file look new, and the package is compiled several
# times in one run (installed, built for its vignette, checked, under the
# sanitizers, for valgrind), mostly in temporary folders. ccache leaves the
# working directory out of its hash, so the same source compiled with the
# same flags is found again from any folder (R's flags include -g, which
# otherwise puts the folder in the hash). make runs two jobs at a time.
if [ -d /usr/lib/ccache ]; then export PATH="/usr/lib/ccache:$PATH"; fi
export CCACHE_NOHASHDIR=true
export MAKEFLAGS="${MAKEFLAGS:--j2}"
