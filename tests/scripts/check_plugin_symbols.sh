#!/usr/bin/env bash
# Every symbol the plugin imports must be defined by the UniMRCP server library, by the APR and
# APR-util that UniMRCP runs on, or by one of the libraries the plugin itself declares (DT_NEEDED,
# with theirs and the dynamic linker): a server can only load the plugin when nothing else is
# missing. Symbols the plugin imports weakly may stay undefined.
# The plugin must also load into any UniMRCP 1.7.0, whatever APR that was built on, so it imports
# nothing that only a thread-safe-pool APR has (apr_pool_mutex_set).
# Usage: check_plugin_symbols.sh PLUGIN.so LIBUNIMRCPSERVER.so APR_LIB_DIR
set -euo pipefail
plugin=$1
server_lib=$2
apr_lib_dir=$3

providers=("$server_lib" "$apr_lib_dir/libapr-1.so.0" "$apr_lib_dir/libaprutil-1.so.0")
while read -r lib; do providers+=("$lib"); done < <(
  ldd "$plugin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')

only_ours=$(nm -D --undefined-only "$plugin" | awk '{ sub(/@.*/, "", $2); print $2 }' | grep -x 'apr_pool_mutex_set' || true)
if [ -n "$only_ours" ]; then
  echo "$plugin imports what only UniMRCP's own APR has: $only_ours"
  exit 1
fi

defined=$(mktemp); trap 'rm -f "$defined"' EXIT
for lib in "${providers[@]}"; do
  nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $3 }'
done | sort -u > "$defined"

missing=$(nm -D --undefined-only "$plugin" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u |
  comm -23 - "$defined")
if [ -n "$missing" ]; then
  echo "undefined in $plugin and defined by none of: ${providers[*]}"
  echo "$missing"
  exit 1
fi
echo "every undefined symbol of $(basename "$plugin") is provided ($(nm -D --undefined-only "$plugin" | wc -l) imports, ${#providers[@]} libraries)"
