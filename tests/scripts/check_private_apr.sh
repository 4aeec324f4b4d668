#!/usr/bin/env bash
# Each program of ours that loads UniMRCP finds the APR UniMRCP was built on, not the system's
# (the same SONAME, without thread-safe pools): its RUNPATH names that APR's lib dir, and the
# dynamic linker resolves libapr-1 and libaprutil-1 there.
# Usage: check_private_apr.sh APR_LIB_DIR FILE...
set -euo pipefail
apr_lib=$(realpath -m "$1"); shift
status=0
for f in "$@"; do
  named=0
  IFS=: read -r -a dirs <<<"$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
  for d in "${dirs[@]}"; do
    [ -n "$d" ] && [ "$(realpath -m "$d")" = "$apr_lib" ] && named=1
  done
  [ "$named" = 1 ] || { echo "$f: its RUNPATH does not name $apr_lib"; status=1; }
  for lib in libapr-1.so.0 libaprutil-1.so.0; do
    got=$(ldd "$f" | awk -v n="$lib" '$1 == n { print $3 }')
    if [ "$(realpath -m "${got:-none}")" != "$(realpath -m "$apr_lib/$lib")" ]; then
      echo "$f: $lib resolves to '${got:-nothing}', not $apr_lib/$lib"; status=1
    fi
  done
done
[ "$status" = 0 ] && echo "$# programs find the APR in $apr_lib"
exit "$status"
