#!/usr/bin/env bash
# Every symbol the plugin imports must be defined by the UniMRCP server library, by APR/APR-util
# or by one of the libraries the plugin itself declares (DT_NEEDED, with theirs and the dynamic
# linker): a server can only load the plugin when nothing else is missing. Symbols the plugin
# imports weakly may stay undefined.
# Usage: check_plugin_symbols.sh PLUGIN.so LIBUNIMRCPSERVER.so
set -euo pipefail
plugin=$1
server_lib=$2

providers=("$server_lib")
while read -r lib; do providers+=("$lib"); done < <(
  ldd "$plugin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
for name in libapr-1.so.0 libaprutil-1.so.0; do
  # awk reads to the end: stopping early would end ldconfig with SIGPIPE, a failure under pipefail
  path=$(ldconfig -p | awk -v n="$name" '$1 == n && !found { print $NF; found = 1 }')
  [ -n "$path" ] && providers+=("$path")
done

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
