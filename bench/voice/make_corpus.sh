#!/usr/bin/env bash
# Builds the spoken corpus of the voice benchmark from the text lists beside
# this script: espeak-ng speaks every line, sox converts it to the recogniser's
# format (16 kHz, mono, 16 bit), pads it with silence and, for every other
# clip, mixes in background noise. Writes OUT/*.wav and OUT/manifest.tsv
# (kind, file, text, voice, speed, noise).
#
#   make_corpus.sh OUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make_corpus.sh OUT}
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make_corpus.sh: $tool is missing (bash scripts/deps.sh)" >&2; exit 2; }
done
mkdir -p "$out"
voices=(en-us+klatt en-us+f2 en+m3 en-gb)
speeds=(140 175 210)
mapfile -t wake < "$here/wake.txt"
mapfile -t cmds < "$here/commands.txt"
mapfile -t other < "$here/unrelated.txt"

jobs=$(mktemp)
trap 'rm -f "$jobs"' EXIT
# One job line: kind, file, voice, speed, noise, first text, pause, second text.
add() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$jobs"; }

n=0
for i in "${!wake[@]}"; do
  for v in "${voices[@]}"; do
    for s in "${speeds[@]}"; do
      noise=$(( n % 2 )); c=${cmds[$(( n % ${#cmds[@]} ))]}
      add wake "wake-$n" "$v" "$s" "$noise" "${wake[$i]}" 0 ""
      add wakecmd "wakecmd-$n" "$v" "$s" "$noise" "${wake[$i]}" 0 "$c"
      n=$(( n + 1 ))
    done
  done
done
# A wake phrase, a pause long enough to end the utterance, then the request.
for i in "${!wake[@]}"; do
  for v in "${voices[@]}"; do
    noise=$(( n % 2 )); c=${cmds[$(( n % ${#cmds[@]} ))]}
    add wakepause "wakepause-$n" "$v" 175 "$noise" "${wake[$i]}" 1.5 "$c"
    n=$(( n + 1 ))
  done
done
for i in "${!cmds[@]}"; do
  for v in "${voices[@]}"; do
    s=${speeds[$(( n % 3 ))]}
    add command "command-$n" "$v" "$s" "$(( n % 2 ))" "${cmds[$i]}" 0 ""
    n=$(( n + 1 ))
  done
done
# Every unrelated sentence once, its voice, speed and noise in turn.
for i in "${!other[@]}"; do
  v=${voices[$(( i % 4 ))]}; s=${speeds[$(( (i / 4) % 3 ))]}
  add unrelated "unrelated-$n" "$v" "$s" "$(( (i / 12) % 2 ))" "${other[$i]}" 0 ""
  n=$(( n + 1 ))
done

speak() {
  IFS=$'\t' read -r kind file voice speed noise text pause text2 <<< "$1"
  local dir=$2 tmp
  tmp=$(mktemp -d)
  espeak-ng -v "$voice" -s "$speed" -w "$tmp/a.wav" "$text"
  sox -q -G "$tmp/a.wav" -r 16000 -c 1 -b 16 "$tmp/a16.wav"
  if [ -n "$text2" ]; then
    espeak-ng -v "$voice" -s "$speed" -w "$tmp/b.wav" "$text2"
    sox -q -G "$tmp/b.wav" -r 16000 -c 1 -b 16 "$tmp/b16.wav"
    sox -q "$tmp/a16.wav" "$tmp/a16p.wav" pad 0 "$pause"
    sox -q "$tmp/a16p.wav" "$tmp/b16.wav" "$tmp/j.wav"
    mv "$tmp/j.wav" "$tmp/a16.wav"
  fi
  sox -q "$tmp/a16.wav" "$tmp/p.wav" pad 0.5 0.8
  if [ "$noise" = 1 ]; then
    # Pink noise about 25 dB under the speech, over the whole clip.
    sox -q -n -r 16000 -c 1 -b 16 "$tmp/n.wav" synth "$(soxi -D "$tmp/p.wav")" pinknoise vol 0.02
    sox -q -m "$tmp/p.wav" "$tmp/n.wav" -b 16 "$dir/$file.wav"
  else
    cp "$tmp/p.wav" "$dir/$file.wav"
  fi
  rm -rf "$tmp"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$file.wav" "$text${text2:+ | $text2}" "$voice" "$speed" "$noise"
}
export -f speak

# Noise alone: three colours at three levels, three seconds each.
noise_rows=()
for colour in whitenoise pinknoise brownnoise; do
  for vol in 0.02 0.1 0.3; do
    f="noise-$colour-$vol.wav"
    sox -q -n -r 16000 -c 1 -b 16 "$out/$f" synth 3 "$colour" vol "$vol" pad 0.5 0.5
    noise_rows+=("$(printf 'noise\t%s\t\t\t\t' "$f")")
  done
done

{
  tr '\n' '\0' < "$jobs" | xargs -0 -P "${CORPUS_JOBS:-4}" -I{} bash -c 'speak "$1" "$2"' _ {} "$out"
  printf '%s\n' "${noise_rows[@]}"
} > "$out/manifest.tsv.tmp"
sort -o "$out/manifest.tsv" "$out/manifest.tsv.tmp"
rm -f "$out/manifest.tsv.tmp"
echo "corpus: $(wc -l < "$out/manifest.tsv") clips in $out" >&2
