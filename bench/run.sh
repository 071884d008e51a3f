#!/usr/bin/env bash
# Benchmarks tessary against du, ncdu, duc and gdu, and times the query commands.
#
#   bench/run.sh [scan|queries|all|profile] [--sizes 100k,1m] [--runs 5] [--no-cold] ...
#
# Installs the peers listed in bench/packages.txt (as root), builds tessary in
# build-bench (Release) unless TESSARY names an executable, then hands over to
# bench/bench.py, which builds the trees once under /var/tmp/korvane-bench
# (KORVANE_BENCH_DIR) and prints the report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

missing=()
while read -r pkg; do
  [[ -z $pkg || $pkg == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done <"$here/packages.txt"
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "bench: not root, cannot install ${missing[*]}; commands that need them are skipped" >&2
  else
    for pkg in "${missing[@]}"; do
      # One at a time: a peer missing from this release must not stop the others.
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$pkg" >/dev/null ||
        echo "bench: package $pkg is not available here; its command is skipped" >&2
    done
  fi
fi

if [[ -z ${TESSARY:-} ]]; then
  build=${BENCH_BUILD:-$repo/build-bench}
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j2 tessary >&2
  TESSARY=$(find "$build" -name tessary -type f -perm -u+x | head -n1)
  [[ -n $TESSARY ]] || { echo "bench: no tessary executable in $build" >&2; exit 1; }
fi
exec python3 "$here/bench.py" --tessary "$TESSARY" "$@"
