#!/usr/bin/env bash
# Makes the Debian package of a build (CPack's DEB generator: everything
# cmake --install puts in place, under /usr, its dependencies read from the
# binaries by dpkg-shlibdeps) and checks it with lintian, which may name no
# tag beyond those packaging/lintian-overrides explains.
#   scripts/package.sh <build dir> [<output folder>] [--lintian-if-present]
# The package lands in the output folder (the build folder by default);
# the last line printed is its path. --lintian-if-present skips the check
# where lintian is not installed (scripts/setup.sh installs it).
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir> [<output folder>] [--lintian-if-present]}" && pwd)
out=$build
lintian_optional=
for argument in "${@:2}"; do
  case $argument in
    --lintian-if-present) lintian_optional=yes ;;
    *) out=$(cd "$argument" && pwd) ;;
  esac
done
here=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$log" 2>&1) || { cat "$log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
deb=$(ls -t "$out"/vostrel_*.deb | head -n 1)
dpkg-deb --field "$deb" Depends Recommends Suggests Installed-Size | sed 's/^/  /'
if command -v lintian >/dev/null; then
  suppressed=$(sed -n 's/^\([a-z0-9-][a-z0-9-]*\) .*/\1/p' "$here/packaging/lintian-overrides" | paste -sd, -)
  status=0
  report=$(lintian --fail-on error,warning --suppress-tags "$suppressed" "$deb" 2>&1) || status=$?
  grep -v "running with root privileges" <<<"$report" || true
  [ $status -eq 0 ] || { echo "lintian found tags that packaging/lintian-overrides does not explain" >&2; exit 1; }
  echo "lintian: no tag beyond those explained in packaging/lintian-overrides"
elif [ -z "$lintian_optional" ]; then
  echo "lintian is not installed (scripts/setup.sh installs it): the package is not checked" >&2
  exit 1
else
  echo "lintian is not installed: the package is not checked"
fi
echo "$deb"
