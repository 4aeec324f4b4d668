#!/usr/bin/env bash
# Installs the build into a fresh prefix laid out like a UniMRCP server's tree and checks where
# the plugin, its configuration, the sample grammars and scripts and the libraries land; a second
# install keeps the operator's edited configuration and puts the shipped one beside it.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR APR_LIB_DIR
set -euo pipefail
build=$1 src=$2 apr_lib=$3
prefix=$(mktemp -d /tmp/zz-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
mkdir -p "$prefix/conf"
cp "$src/third_party/unimrcp/install/patched/conf/unimrcpserver.xml" "$prefix/conf/" 2>/dev/null || \
  printf '<unimrcpserver/>\n' > "$prefix/conf/unimrcpserver.xml"

fail() { echo "FAIL: $*" >&2; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/plugin/zezaze_zuro.so" ] || fail "no plugin/zezaze_zuro.so"
cmp -s "$prefix/conf/unimrcpserver.toml" "$src/conf/unimrcpserver.toml" || fail "conf/unimrcpserver.toml is not the shipped one"
for g in "$src"/conf/grammars/*.xml; do
  cmp -s "$prefix/data/$(basename "$g")" "$g" || fail "data/$(basename "$g") missing"
done
for f in "$src"/conf/scripts/*.lua; do
  cmp -s "$prefix/data/scripts/$(basename "$f")" "$f" || fail "data/scripts/$(basename "$f") missing"
done
[ -d "$prefix/log" ] || fail "no log/"
# Libraries go to lib/, as in UniMRCP's own tree; the programs in bin/ find them there, and APR
# only where UniMRCP has it (the system's has the same SONAME but not the thread-safe pools).
[ -f "$prefix/lib/libmrcp_host.so" ] || fail "no lib/libmrcp_host.so"
[ -z "$(find "$prefix/bin" -name '*.so*')" ] || fail "libraries in bin/: $(find "$prefix/bin" -name '*.so*')"
resolved() {   # program, library: the file the dynamic linker takes
  ldd "$1" | awk -v lib="$2" '$1 == lib { print $3 }' | xargs -r readlink -f
}
for program in "$prefix"/bin/*; do
  [ -x "$program" ] && [ ! -d "$program" ] || continue
  for lib in libapr-1.so.0 libaprutil-1.so.0; do
    at=$(resolved "$program" $lib)
    [ -z "$at" ] || [ "$at" = "$(readlink -f "$apr_lib/$lib")" ] ||
      fail "bin/$(basename "$program") maps $lib from $at, not from $apr_lib"
  done
done
if [ -x "$prefix/bin/mrcp_host_cli" ]; then
  [ "$(resolved "$prefix/bin/mrcp_host_cli" libmrcp_host.so)" = "$prefix/lib/libmrcp_host.so" ] ||
    fail "bin/mrcp_host_cli does not find lib/libmrcp_host.so: $(ldd "$prefix/bin/mrcp_host_cli")"
fi

echo '# edited by the operator' >> "$prefix/conf/unimrcpserver.toml"
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -q '^# edited by the operator$' "$prefix/conf/unimrcpserver.toml" || fail "the operator's configuration was overwritten"
cmp -s "$prefix/conf/unimrcpserver.toml.new" "$src/conf/unimrcpserver.toml" || fail "no unimrcpserver.toml.new beside it"
echo "install layout ok"
