#!/usr/bin/env bash
# Fails when a file under src/ includes a header of its own folder's layer or of a higher one. The
# layers, from the bottom: base, json, types, platform; storage, net, update and shell side by side
# (update may use net); providers; auth; core; the front ends mcp, control and desktop; cli, which
# runs the MCP server and the control daemon. Only the desktop program reaches update and shell.
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"

declare -A rank=([base]=0 [json]=1 [types]=2 [platform]=3 [storage]=4 [net]=4 [update]=4 [shell]=4
                 [providers]=5 [auth]=6 [core]=7 [mcp]=8 [control]=8 [desktop]=8 [cli]=9)
allowed() {
    local from=$1 to=$2
    [[ $from == "$to" ]] && return 0
    [[ $from == update && $to == net ]] && return 0
    if [[ $to == update || $to == shell ]]; then
        [[ $from == desktop ]] && return 0
        return 1
    fi
    ((${rank[$to]} < ${rank[$from]}))
}

status=0
while IFS= read -r hit; do
    # hit: {path}:{line number}:#include "{folder}/...
    file=${hit%%:*}
    rel=${file#"$src"/}
    from=${rel%%/*}
    line=${hit#*:*:}
    to=${line#\#include \"}
    to=${to%%/*}
    if [[ -z ${rank[$from]+set} ]]; then
        echo "$rel: the folder $from has no place in the layers" >&2
        status=1
    elif [[ -z ${rank[$to]+set} ]] || ! allowed "$from" "$to"; then
        echo "$rel: $line (from $from to $to runs upward or sideways)" >&2
        status=1
    fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '^#include "[a-z_]+/' "$src")
if ((status == 0)); then
    echo "every include under $src runs downward"
fi
exit $status
