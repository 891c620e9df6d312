#!/usr/bin/env bash
# The Visual Studio install's THIRD-PARTY.txt (cmake/msvc_notices.cmake) on a
# made-up vcpkg tree and install folder, since MSVC does not run here: each
# DLL in the folder brings its vcpkg port's own copyright file, once per
# port, Visual C++'s runtime DLLs bring Microsoft's terms, a port whose DLL
# is not in the folder brings nothing, no text of the MinGW build comes
# along, and a DLL that no port owns stops the install.
#
#   msvc_notices_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantiro-msvc-notices-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "msvc_notices_test: $*" >&2
  exit 1
}

triplet=x64-windows
vcpkg="$scratch/vcpkg_installed"
mkdir -p "$vcpkg/vcpkg/info"
# port version "DLLs..." (the files of its list)
while read -r port version dlls; do
  mkdir -p "$vcpkg/$triplet/share/$port"
  echo "The notice of $port, as its port ships it." >"$vcpkg/$triplet/share/$port/copyright"
  {
    echo "$triplet/share/$port/copyright"
    for dll in $dlls; do echo "$triplet/bin/$dll"; done
  } >"$vcpkg/vcpkg/info/${port}_${version}_${triplet}.list"
done <<'PORTS'
opencv4 4.10.0 opencv_core4.dll opencv_imgproc4.dll opencv_objdetect4.dll
zlib 1.3.1 zlib1.dll
libpng 1.6.43 libpng16.dll
vcpkg-cmake 2024-04-23
PORTS

run_notices() {
  cmake -DFOLDER="$1" -DVCPKG_INSTALLED="$vcpkg" -DTRIPLET=$triplet \
    -DRUNTIME_TERMS="$source_dir/packaging/windows/notices/visual-cpp-runtime.txt" \
    -P "$source_dir/cmake/msvc_notices.cmake"
}

folder="$scratch/installed"
mkdir -p "$folder"
for dll in opencv_core4.dll opencv_imgproc4.dll OPENCV_OBJDETECT4.DLL zlib1.dll msvcp140.dll \
  vcruntime140.dll vcruntime140_1.dll; do
  : >"$folder/$dll"
done
: >"$folder/vantiro.exe"
run_notices "$folder" || fail "the install with its DLLs failed"
text=$(tr -d '\r' <"$folder/THIRD-PARTY.txt")
# present (1) or absent (0) in the text
while IFS='|' read -r wanted expected; do
  if grep -qF "$wanted" <<<"$text"; then found=1; else found=0; fi
  [ "$found" = "$expected" ] || fail "expected \"$wanted\" $([ "$expected" = 1 ] || echo not )in:
$text"
done <<'CASES'
The notice of opencv4, as its port ships it.|1
opencv4 (opencv_core4.dll, opencv_imgproc4.dll, OPENCV_OBJDETECT4.DLL)|1
The notice of zlib, as its port ships it.|1
The notice of libpng|0
vcpkg-cmake|0
msvcp140.dll, vcruntime140.dll, vcruntime140_1.dll|1
@RUNTIME_DLLS@|0
MinGW|0
GCC|0
CASES
[ "$(grep -c 'The notice of opencv4' <<<"$text")" = 1 ] || fail "opencv4's notice is there more than once"
lines=$(wc -l <"$folder/THIRD-PARTY.txt")
crlf=$(grep -c $'\r$' "$folder/THIRD-PARTY.txt" || true)
[ "$lines" = "$crlf" ] || fail "$crlf of $lines lines end in CRLF"

# A DLL that no port lists and that is not Visual C++'s.
stray="$scratch/stray"
mkdir -p "$stray"
: >"$stray/zlib1.dll"
: >"$stray/mystery.dll"
if output=$(run_notices "$stray" 2>&1); then fail "a DLL of no port was let through"; fi
grep -qF "mystery.dll" <<<"$output" || fail "the failure does not name the DLL: $output"
echo "msvc_notices_test: passed"
