#!/usr/bin/env bash
# Fails when an OpenCV source file that the link of vantiro.exe used carries
# a copyright line of its own (a holder that OpenCV's COPYRIGHT does not
# name) and THIRD-PARTY.txt lacks that line. Independent of how the file was
# written: it reads the linker map, the OpenCV build's object table and the
# sources, and looks for each line in the text, whatever its line breaks.
#
#   check_notices.sh MAP OPENCV_NOTICES THIRD-PARTY.txt
set -euo pipefail
map=$1 notices=$2 third_party=$3

normalize() { tr -d '\r' | tr '\n\t' '  ' | tr -s ' '; }
text=$(normalize <"$third_party")

holders=$(tr '\n' ' ' <"$notices/source/COPYRIGHT" | tr -s ' ' |
  grep -o 'Copyright (C) [0-9, -]*, [^,]*' | sed 's/^Copyright (C) [0-9, -]*, //' |
  tr '[:upper:]' '[:lower:]' | sed 's/ inc\.\{0,1\}$//')

# "<target> <member>" of each OpenCV archive member the link pulled in.
members=$(sed -n '/^Archive member included/,/^Discarded input sections/p' "$map" |
  sed -n 's|^[^ ]*/lib\(opencv_[a-z0-9_]*[a-z_]\)[0-9]*\.a(\(.*\))$|\1 \2|p' | sort -u)
[ -n "$members" ] || {
  echo "check_notices: the map names no OpenCV member" >&2
  exit 1
}
files=$(awk 'NR == FNR { linked[$1 " " $2] = 1; next }
  ($1 " " $2) in linked { for (i = 3; i <= NF; i++) print $i }' \
  <(echo "$members") "$notices/objects.txt" | sort -u)

missing=0
checked=0
while IFS= read -r file; do
  while IFS= read -r line; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$line")
    covered=0
    while IFS= read -r holder; do
      [[ $lower == *"$holder"* ]] && covered=1 && break
    done <<<"$holders"
    [ $covered -eq 1 ] && continue
    checked=$((checked + 1))
    wanted=$(sed -e 's|^[[:space:]]*\(//\)*[/*]*[[:space:]]*||' <<<"$line" | normalize |
      sed 's/ $//')
    if [[ $text != *"$wanted"* ]]; then
      echo "check_notices: $file is linked in, and THIRD-PARTY.txt lacks its \"$wanted\"" >&2
      missing=$((missing + 1))
    fi
  done < <(grep -iE 'copyright[[:space:]]*(\(c\)|©|[0-9])' "$notices/source/$file" || true)
done <<<"$files"
if [ $missing -gt 0 ]; then
  echo "check_notices: $missing of $checked copyright lines of linked OpenCV files have no notice" >&2
  exit 1
fi
echo "check_notices: all $checked copyright lines of their own in linked OpenCV files are there"
