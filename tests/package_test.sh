#!/usr/bin/env bash
# The Debian packages end to end: built from the tree, lintian clean, installed with apt-get,
# used from PATH (formats, info, convert, test, the manual, completion), a plugin built against
# the installed SDK, then removed with nothing of theirs left behind. Run by scripts/test --package.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
scripts/package

echo "package: lintian"
lintian --fail-on error,warning dist/*.deb

work=$(mktemp -d)
listed=$work/listed
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq mediaconv-dev mediaconv >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package: $*" >&2; exit 1; }

for deb in dist/*.deb; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
done > "$listed"

echo "package: apt-get install"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./dist/mediaconv_*.deb ./dist/mediaconv-dev_*.deb >/dev/null

[ "$(command -v mediaconv)" = /usr/bin/mediaconv ] || fail "mediaconv is not on PATH from /usr/bin"
mediaconv --version | grep -q "libFLAC" || fail "--version names no libFLAC"
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 2 sine 440 2>/dev/null
flac -s -o "$work/tone.flac" "$work/tone.wav"
mediaconv formats | grep -q flac_decore || fail "formats lists no flac_decore"
mediaconv info "$work/tone.flac" | grep -q "44100 Hz" || fail "info"
mediaconv convert -q "$work/tone.flac" -o "$work/out.wav"
flac -s -d -o "$work/ref.wav" "$work/tone.flac"
cmp <(tail -c 705600 "$work/out.wav") <(tail -c 705600 "$work/ref.wav") || fail "convert differs from flac -d"
[ "$(mediaconv test "$work/tone.flac")" = "$work/tone.flac: ok" ] || fail "test"

echo "package: manual"
page=$(man -w mediaconv)
[ "$page" = /usr/share/man/man1/mediaconv.1.gz ] || fail "man -w gives $page"
text=$(zcat "$page" | sed 's/\\-/-/g')
for sub in "" formats info convert test completion; do
  for option in $(mediaconv $sub --help | grep -oE -- '(^| |,)--?[a-zA-Z][a-zA-Z0-9-]*' | grep -oE -- '--?[a-zA-Z][a-zA-Z0-9-]*' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "the manual lacks ${sub:-mediaconv}'s $option"
  done
done

echo "package: completion"
complete_bash() { # the words typed; prints what bash offers for the last
  bash -c 'source /usr/share/bash-completion/bash_completion; source /usr/share/bash-completion/completions/mediaconv
           COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _mediaconv; echo "${COMPREPLY[*]}"' _ "$@"
}
complete_bash mediaconv con | grep -qw convert || fail "bash completes no subcommand"
complete_bash mediaconv convert --for | grep -qw -- --format || fail "bash completes no option"
complete_bash mediaconv convert --format "" | grep -qw aiff || fail "bash completes no --format value"
(cd "$work" && complete_bash mediaconv info ton) | grep -qw tone.flac || fail "bash completes no file name"
zsh -c 'fpath=(/usr/share/zsh/vendor-completions $fpath); autoload -U compinit; compinit -u -d '"$work"'/zcomp
        (( $+_comps[mediaconv] ))' || fail "zsh does not load the completion"
fish -c 'complete -C "mediaconv con"' | grep -q '^convert' || fail "fish completes no subcommand"
fish -c 'complete -C "mediaconv convert --format "' | grep -q '^wav' || fail "fish completes no --format value"

echo "package: a plugin built against the SDK"
mkdir "$work/plugins"
# shellcheck disable=SC2046 # pkg-config's words are the flags
c++ -std=c++20 -O2 -fPIC -shared -fvisibility=hidden -o "$work/plugins/flacdec_plugin.plg" \
  "$src"/plugin/plugin.cpp "$src"/demux/flac_demux.cpp "$src"/codec/flac_codec.cpp "$src"/decoder/*.cpp \
  -I"$src/ids/include" -I"$src/demux/include" -I"$src/codec/include" -I"$src/decoder/include" -I"$src/decoder" \
  $(pkg-config --cflags --libs mediaconv-plugin flac++) \
  -Wl,--version-script="$src/plugin/exports.map" -Wl,--no-undefined
[ "$(pkg-config --variable=plugindir mediaconv-plugin)" = /usr/lib/x86_64-linux-gnu/mediaconv/plugins ] ||
  [ -d "$(pkg-config --variable=plugindir mediaconv-plugin)" ] || fail "plugindir"
mediaconv --plugins "$work/plugins" info "$work/tone.flac" | grep -q "44100 Hz" || fail "the SDK's plugin does not decode"

echo "package: removal"
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq mediaconv-dev mediaconv >/dev/null
installed=0
while read -r f; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done < "$listed"
echo "package: all checks passed"
