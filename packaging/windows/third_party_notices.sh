#!/usr/bin/env bash
# Writes THIRD-PARTY.txt for the statically linked vantiro.exe from what its
# link put in it, as the linker map lists it: each archive member and object
# file is OpenCV's (module and source files looked up in the table that the
# OpenCV build kept, see scripts/test.d/10-windows-cross.sh), zlib's, the
# MinGW-w64 runtime's, winpthreads', GCC's runtime libraries', a stub that
# only names a Windows DLL to import from, or the program's own. A member of
# anything else stops the build: a new component needs its notice first.
#
# OpenCV's notices are taken from its source files themselves: its
# COPYRIGHT and LICENSE, and every comment block with a copyright line in
# the files that the linked members were compiled from. zlib's is zlib.h's
# own. The others are the texts in notices/ beside this script.
#
#   third_party_notices.sh MAP OPENCV_NOTICES ZLIB_H OPENCV_VERSION \
#     MINGW_VERSION GCC_VERSION OUTPUT
set -euo pipefail

map=$1 opencv_notices=$2 zlib_header=$3 opencv_version=$4 mingw_version=$5 gcc_version=$6
output=$7
here=$(cd "$(dirname "$0")" && pwd)
fragments="$here/notices"
blocks_awk="$here/notice_blocks.awk"

fail() {
  echo "third_party_notices: $*" >&2
  exit 1
}
[ -s "$map" ] || fail "no linker map at $map"

# "<archive> <member>" for each archive member the link pulled in, and
# "<object> -" for each object file it loaded whole.
linked=$(awk '
  /^Archive member included/ { members = 1; next }
  /^Discarded input sections/ { members = 0 }
  members && /^[^ ].*\(.*\)$/ {
    archive = $0; sub(/\(.*/, "", archive)
    member = $0; sub(/^[^(]*\(/, "", member); sub(/\)$/, "", member)
    print archive " " member
  }
  /^LOAD .*\.(o|obj)$/ { print $2 " -" }
' "$map")
[ -n "$linked" ] || fail "the linker map $map lists nothing linked"

declare -A opencv_modules=() opencv_members=() components=()
while read -r path member; do
  name=${path##*/}
  case $name in
    libopencv_*.a)
      target=${name#lib}
      target=${target%.a}
      target=$(sed 's/[0-9]*$//' <<<"$target")
      opencv_modules[${target#opencv_}]=1
      opencv_members["$target $member"]=1
      ;;
    libz.a) components[zlib]=1 ;;
    libpthread.a | libwinpthread.a) components[winpthreads]=1 ;;
    libstdc++.a | libsupc++.a | libgcc.a | libgcc_eh.a | crtbegin.o | crtend.o)
      components[gcc]=1
      ;;
    *)
      base=${name%.a}
      if [[ $member =~ ^${base}(h|t|s[0-9]+)\.o$ ]]; then
        # dlltool's stubs: the name of a function in a Windows DLL, no code.
        continue
      elif [[ $path == */x86_64-w64-mingw32/lib/* ]]; then
        components[mingw]=1
      elif [[ $path != /* ]]; then
        # The program's own libraries, relative to its build folder.
        continue
      else
        fail "no notice is known for $path($member)"
      fi
      ;;
  esac
done <<<"$linked"

# The OpenCV source files the linked members were compiled from.
opencv_files=()
if [ ${#opencv_modules[@]} -gt 0 ]; then
  [ -s "$opencv_notices/objects.txt" ] || fail "no OpenCV object table in $opencv_notices"
  for key in "${!opencv_members[@]}"; do
    # A member name can stand for more than one source file of a module
    # (the same file name in two folders): each of them counts.
    found=$(awk -v target="${key%% *}" -v member="${key#* }" \
      '$1 == target && $2 == member { for (i = 3; i <= NF; i++) print $i }' \
      "$opencv_notices/objects.txt")
    [ -n "$found" ] || fail "OpenCV's $key is linked but not in the object table"
    mapfile -t -O "${#opencv_files[@]}" opencv_files <<<"$found"
  done
  mapfile -t opencv_files < <(printf '%s\n' "${opencv_files[@]}" | sort -u)
fi

indent() { sed 's/^\(.\)/    \1/'; }
heading() {
  printf '%s\n%s\n\n' "$1" "$(sed 's/./-/g' <<<"$1")"
}

# The holders OpenCV's COPYRIGHT names, in lower case without "Inc.": a
# file's copyright line naming one of them is covered by that file.
opencv_holders() {
  tr '\n' ' ' <"$opencv_notices/source/COPYRIGHT" | tr -s ' ' |
    grep -o 'Copyright (C) [0-9, -]*, [^,]*' | sed 's/^Copyright (C) [0-9, -]*, //' |
    tr '[:upper:]' '[:lower:]' | sed 's/ inc\.\{0,1\}$//'
}

# opencv_notice_blocks: the comment blocks with copyright lines of the
# linked files, those with a holder outside COPYRIGHT first, each once with
# the files it stands in; then the license texts of the blocks that only
# COPYRIGHT's holders sign, each distinct text once.
opencv_notice_blocks() {
  local holders
  holders=$(opencv_holders)
  (cd "$opencv_notices/source" && awk -f "$blocks_awk" "${opencv_files[@]}") |
    awk -v holders="$holders" '
      BEGIN { count = split(holders, holder, "\n") }
      function own(line,    i, lower) {
        lower = tolower(line)
        if (lower !~ /copyright[[:space:]]*(\(c\)|©|[0-9])/) return 0
        for (i = 1; i <= count; i++) if (index(lower, holder[i])) return 0
        return 1
      }
      /^@@ / { file = substr($0, 4); text = ""; body = ""; is_own = 0; next }
      /^@@$/ {
        if (is_own) {
          if (!(text in own_files)) own_order[++owns] = text
          own_files[text] = own_files[text] (own_files[text] == "" ? "" : ", ") file
        } else {
          key = body
          gsub(/[[:space:]]+/, " ", key)
          if (!(key in seen)) { seen[key] = 1; plain_order[++plains] = body }
        }
        next
      }
      {
        text = text $0 "\n"
        if (own($0)) is_own = 1
        else if (tolower($0) !~ /copyright[[:space:]]*(\(c\)|©|[0-9])/ &&
                 $0 !~ /Third party copyrights are property/) body = body $0 "\n"
      }
      END {
        for (i = 1; i <= owns; i++) {
          printf "From %s:\n\n", own_files[own_order[i]]
          printf "%s", own_order[i]
          print "@@"
        }
        if (plains > 0) print "@@PLAIN"
        for (i = 1; i <= plains; i++) {
          printf "%s", plain_order[i]
          print "@@"
        }
      }'
}

write_opencv() {
  local modules blocks
  modules=$(printf '%s\n' "${!opencv_modules[@]}" | sort | paste -sd, | sed 's/,/, /g')
  heading "$1. OpenCV $opencv_version"
  printf 'https://opencv.org\n\nLinked in: %s.\n\n' "$modules"
  cat "$opencv_notices/source/COPYRIGHT"
  cat <<'EOF'

OpenCV 4.5 and later are licensed under the Apache License 2.0 (full text
at the end of this section). Code that came from earlier releases keeps
the license it was contributed under, and some files carry notices of
their own: below, as the source files linked in state them.

EOF
  blocks=$(opencv_notice_blocks)
  echo "Files with notices of their own:"
  echo
  sed '/^@@PLAIN$/,$d' <<<"$blocks" | awk '
    /^@@$/ { print ""; next }
    /^From / { print; next }
    { print (length($0) ? "    " $0 : "") }'
  if grep -qx '@@PLAIN' <<<"$blocks"; then
    echo "The licenses of the files whose copyright lines name only the holders"
    echo "above, each text once:"
    echo
    sed '1,/^@@PLAIN$/d' <<<"$blocks" | awk '
      /^@@$/ { print ""; next }
      { print (length($0) ? "    " $0 : "") }'
  fi
  echo "Apache License 2.0:"
  echo
  indent <"$opencv_notices/source/LICENSE"
  echo
}

write_zlib() {
  heading "$1. zlib $zlib_version"
  printf 'https://zlib.net\n\nIts notice, as zlib.h states it:\n\n'
  awk -f "$blocks_awk" "$zlib_header" | sed '/^@@/d' | indent
  echo
}

write_fragment() {
  heading "$1. $2"
  sed -e "s/@MINGW_VERSION@/$mingw_version/g" -e "s/@GCC_VERSION@/$gcc_version/g" \
    "$fragments/$3"
  echo
}

zlib_version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$zlib_header")
# The sections in a fixed order, numbered as they come.
sections=()
[ ${#opencv_modules[@]} -gt 0 ] && sections+=("opencv|OpenCV $opencv_version")
[ -n "${components[zlib]-}" ] && sections+=("zlib|zlib $zlib_version")
[ -n "${components[mingw]-}" ] && sections+=("mingw|The MinGW-w64 runtime $mingw_version")
[ -n "${components[winpthreads]-}" ] &&
  sections+=("winpthreads|winpthreads, the MinGW-w64 POSIX threads")
[ -n "${components[gcc]-}" ] &&
  sections+=("gcc|The GCC $gcc_version runtime libraries: libstdc++ and libgcc")
sections+=("face|The face detector, haarcascade_frontalface_default.xml")

{
  cat <<'EOF'
Vantiro for Windows: third-party notices
========================================

vantiro.exe is linked statically: besides Vantiro's own code (MIT license,
LICENSE.txt) it contains parts of the programs below, as the link that made
it lists them, whose licenses ask that their notices and license texts go
with it. The face detector beside it, haarcascade_frontalface_default.xml,
is OpenCV's and keeps its own license (the last section).

EOF
  number=0
  for section in "${sections[@]}"; do
    number=$((number + 1))
    echo "$number. ${section#*|}"
  done
  echo
  number=0
  for section in "${sections[@]}"; do
    number=$((number + 1))
    case ${section%%|*} in
      opencv) write_opencv $number ;;
      zlib) write_zlib $number ;;
      mingw) write_fragment $number "${section#*|}" mingw-w64.txt ;;
      winpthreads) write_fragment $number "${section#*|}" winpthreads.txt ;;
      gcc) write_fragment $number "${section#*|}" gcc-runtime.txt ;;
      face) write_fragment $number "${section#*|}" face-detector.txt ;;
    esac
  done
} | sed 's/$/\r/' >"$output.new"
mv "$output.new" "$output"
