#!/usr/bin/env bash
# The Windows build: cross-compiles the whole program with mingw-w64 into
# build/windows-cross against a minimal OpenCV cross-built from Debian's own
# source package (cached in build/windows-cross/opencv, so only the first run
# pays for it), then runs under wine the Core Audio test program, twice (with
# a default output device, wine's audio driver talking to a private
# PulseAudio server with a null sink, and with no device at all), the
# named-objects test program (the session's lock and mark against another
# account's squatting), and the tray test: vantiro.exe, unpacked from the zip
# a Windows user downloads into a folder whose name is not ASCII, on a
# private display with tint2 as the tray host. Also configures and builds
# the `windows` preset's own settings (with mingw in place of MSVC and
# vcpkg), so that the documented Windows build cannot silently stop
# configuring, and checks the executable's resources (icon, version
# information, manifest).
#
#   scripts/test.d/10-windows-cross.sh             all of it
#   scripts/test.d/10-windows-cross.sh --prepare   only the OpenCV build
# Wine is never let near the user's own sound server, sound card or camera:
# PULSE_SERVER always names a private socket, wine's ALSA and OSS drivers are
# disabled, and the tray test gets no capture driver.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$repo_root"

ensure_packages scripts/deps/test.txt

build=build/windows-cross
opencv="$repo_root/$build/opencv"
opencv_work="$repo_root/$build/opencv-work"
# Debian's OpenCV, with only what the program uses: objdetect needs calib3d,
# features2d and flann; videoio with DirectShow (Debian's mingw cannot build
# Media Foundation); highgui with its own Win32 windows. The icon is read by
# Windows' own image reader, so no image format is built. The tarball has no
# bundled third-party code: zlib is Debian's mingw build.
opencv_options=(
  -DBUILD_LIST=core,imgproc,objdetect,calib3d,features2d,flann,videoio,highgui
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF
  -DBUILD_opencv_apps=OFF -DBUILD_DOCS=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF
  -DWITH_DSHOW=ON -DWITH_MSMF=OFF -DWITH_WIN32UI=ON -DWITH_QT=OFF -DWITH_GTK=OFF
  -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_OPENCL=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF
  -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_PROTOBUF=OFF -DWITH_ADE=OFF -DWITH_OPENEXR=OFF
  -DWITH_VTK=OFF -DWITH_OBSENSOR=OFF -DWITH_DIRECTX=OFF -DWITH_OPENGL=OFF -DWITH_QUIRC=OFF
  -DWITH_1394=OFF -DWITH_JPEG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF
  -DWITH_JASPER=OFF -DWITH_PNG=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF
  -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF
  # OpenCV 4.10 builds its bundled flatbuffers by default (for dnn, not
  # built here), and Debian's source has no 3rdparty folder.
  -DWITH_FLATBUFFERS=OFF
  -DBUILD_ZLIB=OFF -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a
  -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
  # OpenCV's parallel loops on mingw's POSIX threads.
  -DHAVE_PTHREAD=ON
  # One baseline for every file: the dispatched AVX and SSE4 copies would
  # double the build for a test build's detector.
  -DCPU_DISPATCH=
  # calib3d uses M_SQRT2, which mingw declares only on request. The prefix
  # maps keep the build machine's folders out of the file names that
  # OpenCV's errors and assertions carry.
  "-DCMAKE_C_FLAGS=-ffile-prefix-map=$opencv_work/src/=opencv/ -ffile-prefix-map=$opencv_work/obj/=opencv-build/"
  "-DCMAKE_CXX_FLAGS=-D_USE_MATH_DEFINES -ffile-prefix-map=$opencv_work/src/=opencv/ -ffile-prefix-map=$opencv_work/obj/=opencv-build/"
  # The build information (cv::getBuildInformation) is written by this
  # script, from OpenCV's own without the machine's folders, host and time.
  -DOPENCV_SKIP_STATUS_FINALIZATION=ON
  -DENABLE_PRECOMPILED_HEADERS=OFF
)

# keep_notice_sources WORK: what the notices of the program's zip are made
# from, kept beside the installed OpenCV: for each object file of each
# library, the source files it was compiled from (the .cpp and every OpenCV
# header it includes, as the compiler's dependency lists name them), one line
# "<target> <member> <file>...", and those files themselves with OpenCV's
# COPYRIGHT and LICENSE. A linker map names the members it pulled in; this
# names what is in them.
keep_notice_sources() {
  local work=$1 notices="$opencv/notices"
  mkdir -p "$notices/source"
  ninja -C "$work/obj" -t deps | awk -v src="$work/src/" '
    /^[^ ]/ {
      if (line != "") print line
      object = $1
      sub(/:$/, "", object)
      line = ""
      if (match(object, /CMakeFiles\/[^\/]+\.dir\//)) {
        target = substr(object, RSTART + 11, RLENGTH - 16)
        member = object
        sub(/.*\//, "", member)
        line = target " " member
      }
      next
    }
    line != "" && index($1, src) == 1 { line = line " " substr($1, length(src) + 1) }
    END { if (line != "") print line }
  ' >"$notices/objects.txt"
  (cd "$work/src" && cut -d' ' -f3- "$notices/objects.txt" | tr ' ' '\n' | sort -u |
    xargs cp --parents -t "$notices/source" COPYRIGHT LICENSE)
}

# build_opencv: fetches Debian's source package with a private apt source
# list (the machine's own sources stay as they are) and installs the build
# into $opencv. The stamp names the options, so a change of them rebuilds.
build_opencv() {
  local work=$opencv_work apt_dir debian_version
  rm -rf "$work" "$opencv"
  apt_dir="$work/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  # shellcheck disable=SC1091
  . /etc/os-release
  echo "deb-src http://deb.debian.org/debian $VERSION_CODENAME main" >"$apt_dir/sources.list"
  local apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root")
  apt-get -qq "${apt[@]}" update
  (cd "$work" && apt-get -qq "${apt[@]}" source --download-only opencv >/dev/null)
  # Only the modules built here are unpacked; the source tree wants a doc
  # folder, which is not built.
  mkdir "$work/src"
  tar -xJf "$work"/opencv_*.orig.tar.xz -C "$work/src" --strip-components=1 \
    --exclude='*/samples' --exclude='*/doc' --exclude='*/platforms/android' \
    --exclude='*/platforms/ios' --exclude='*/modules/dnn' --exclude='*/modules/gapi' \
    --exclude='*/modules/java' --exclude='*/modules/js' --exclude='*/modules/objc' \
    --exclude='*/modules/python' --exclude='*/modules/ml' --exclude='*/modules/photo' \
    --exclude='*/modules/stitching' --exclude='*/modules/video' --exclude='*/modules/world' \
    --exclude='*/modules/ts'
  mkdir -p "$work/src/doc"
  echo "# not built" >"$work/src/doc/CMakeLists.txt"
  # The version OpenCV would otherwise take from `git describe`, which finds
  # the checkout around the source: this one's commit.
  debian_version=$(basename "$work"/opencv_*.dsc .dsc)
  debian_version=${debian_version#opencv_}
  # The build information is compiled from this file, which the configure
  # step leaves alone under OPENCV_SKIP_STATUS_FINALIZATION: in place before
  # it, so that the configure step finds it, and written after it.
  mkdir -p "$work/obj/modules/core"
  : >"$work/obj/modules/core/version_string.inc"
  cmake -S "$work/src" -B "$work/obj" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$opencv" "${opencv_options[@]}" \
    "-DOPENCV_VCSVERSION=$debian_version (Debian)" >"$work/configure.log" 2>&1 || {
    tail -40 "$work/configure.log" >&2
    return 1
  }
  # OpenCV's summary, less what names the machine that built it: its
  # folders (the install folder, the build user's tools), its kernel and
  # the time.
  grep -vF -e "$repo_root" -e /root/ -e /home/ -e /tmp/ -e "Host:" -e "Timestamp:" \
    "$work/obj/version_string.tmp" >"$work/obj/modules/core/version_string.inc"
  # The headers the configure step wrote name its build, source and install
  # folders for OpenCV's search of its data files (which the program never
  # asks for); those strings would otherwise be compiled into the program.
  local generated
  while IFS= read -r -d '' generated; do
    sed -i -e "s#$work/obj#opencv-build#g" -e "s#$work/src#opencv#g" -e "s#$opencv#opencv#g" \
      "$generated"
  done < <(grep -rlZ --include='*.h' --include='*.hpp' -F -e "$work" -e "$opencv" "$work/obj" || true)
  cmake --build "$work/obj" -j "$(build_jobs)" --target install >"$work/build.log" 2>&1 || {
    grep -A20 FAILED "$work/build.log" | head -60 >&2
    return 1
  }
  keep_notice_sources "$work"
  printf '%s\n' "${opencv_options[@]}" >"$opencv/vantiro-options"
  rm -rf "$work"
}

if ! [ -f "$opencv/vantiro-options" ] ||
  [ "$(cat "$opencv/vantiro-options")" != "$(printf '%s\n' "${opencv_options[@]}")" ]; then
  echo "windows-cross: building OpenCV for mingw-w64 from Debian's source (cached afterwards)"
  build_opencv
fi
# --prepare: only the OpenCV build, which scripts/test.sh starts in the
# background while the sanitizer suites run.
if [ "${1-}" = --prepare ]; then exit 0; fi

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$opencv" -DOpenCV_DIR="$opencv/lib/cmake/opencv4" \
  -DVANTIRO_BUILD_TOOLS=OFF -DVANTIRO_BUILD_BENCH=OFF \
  -DVANTIRO_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(build_jobs)"

# The `windows` preset's cache variables, read from CMakePresets.json, with
# mingw and the cross-built OpenCV standing in for MSVC and vcpkg (the preset
# itself runs only on a Windows host).
echo "windows-cross: the windows preset's settings, under mingw"
mapfile -t preset_arguments < <(cmake -DPRESET=windows -DSKIP=CMAKE_TOOLCHAIN_FILE \
  -P cmake/preset_cache_arguments.cmake)
preset_build=build/windows-preset
cmake -S . -B "$preset_build" "${preset_arguments[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$opencv" -DOpenCV_DIR="$opencv/lib/cmake/opencv4" \
  >"$preset_build.log" 2>&1 || {
  cat "$preset_build.log" >&2
  echo "windows-cross: the windows preset's settings do not configure" >&2
  exit 1
}
cmake --build "$preset_build" -j "$(build_jobs)"
# The preset's vcpkg half: the manifest as Visual Studio's vcpkg reads it.
cmake -P cmake/check_vcpkg_manifest.cmake

# The zip a Windows user downloads.
rm -f "$build"/vantiro-*-win64.zip
(cd "$build" && cpack -G ZIP >/dev/null)
zips=("$build"/vantiro-*-win64.zip)
zip_file="$repo_root/${zips[0]}"
zip_folder=$(basename "$zip_file" .zip)
echo "windows-cross: built $(basename "$zip_file")"
listing=$(unzip -Z1 "$zip_file")
for file in vantiro.exe app_icon.png haarcascade_frontalface_default.xml README.txt LICENSE.txt \
  THIRD-PARTY.txt; do
  grep -qx "$zip_folder/$file" <<<"$listing" || {
    echo "windows-cross: $file is missing from the zip; it holds:" >&2
    echo "$listing" >&2
    exit 1
  }
done
# The texts end their lines as Windows does: every line in CRLF.
for file in README.txt LICENSE.txt THIRD-PARTY.txt; do
  lines=$(unzip -p "$zip_file" "$zip_folder/$file" | wc -l)
  crlf_lines=$(unzip -p "$zip_file" "$zip_folder/$file" | grep -c $'\r$' || true)
  [ "$lines" -gt 0 ] && [ "$crlf_lines" -eq "$lines" ] || {
    echo "windows-cross: $file in the zip has $crlf_lines of $lines lines ending in CRLF" >&2
    exit 1
  }
done
# The notices of what the executable carries inside it: each component the
# link put in, and each copyright line of its own in a linked OpenCV file.
third_party=$(unzip -p "$zip_file" "$zip_folder/THIRD-PARTY.txt" | tr -d '\r')
for notice in "Apache License" "Version 2.0, January 2004" "Jean-loup Gailly and Mark Adler" \
  "GCC RUNTIME LIBRARY EXCEPTION" "Zope Public License" "Intel License Agreement"; do
  grep -qF "$notice" <<<"$third_party" || {
    echo "windows-cross: THIRD-PARTY.txt lacks \"$notice\"" >&2
    exit 1
  }
done
bash packaging/windows/check_notices.sh "$build/packaging/vantiro.map" "$opencv/notices" \
  <(printf '%s\n' "$third_party")

# The executable's resources: Explorer's icon (every size Windows asks for),
# the version information Task Manager and the file's properties show, and
# the manifest (scaling, common controls, no elevation).
resource_scratch=$(mktemp -d /tmp/vantiro-resources-XXXXXX)
unzip -q "$zip_file" "$zip_folder/vantiro.exe" -d "$resource_scratch"
exe="$resource_scratch/$zip_folder/vantiro.exe"
resource_fault() {
  echo "windows-cross: vantiro.exe $1" >&2
  rm -rf "$resource_scratch"
  exit 1
}
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'Resource Directory \[\.rsrc\]' <<<"$headers" || resource_fault "has no resource section"
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || resource_fault "is not a GUI program"
# The zip's program looks for its data beside itself only: no folder of the
# machine that built it is compiled in, where it could find (under wine) or
# name (in a message) a file that the unpacked folder lacks.
face_cascade=$(sed -n 's/^VANTIRO_FACE_CASCADE:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$face_cascade" ] || resource_fault "has no face detector named in the build's cache"
if grep -qaF "$(dirname "$face_cascade")" "$exe"; then
  resource_fault "carries the build machine's folder $(dirname "$face_cascade")"
fi
# Nor any other folder of the machine that built it: OpenCV's source files
# and build information included.
bash packaging/windows/check_build_paths.sh "$exe" "$repo_root" || resource_fault "names the build machine"
# Each read is allowed to fail, so that the check below names what is wrong.
wrestool -x --type=group_icon --name=1 "$exe" >"$resource_scratch/icon.ico" 2>/dev/null || true
icon_sizes=$( (icotool -l "$resource_scratch/icon.ico" 2>/dev/null || true) |
  sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
[ "$icon_sizes" = "16 20 24 32 40 48 64 256 " ] || resource_fault "has icon sizes $icon_sizes"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version_text=$( (wrestool -x --type=version --raw "$exe" 2>/dev/null || true) |
  (iconv -f UTF-16LE -t UTF-8 2>/dev/null || true) | tr -c '[:print:]' ' ')
for field in "FileDescription Vantiro" "FileVersion $version" "ProductVersion $version"; do
  tr -s ' ' <<<"$version_text" | grep -qF "$field" || resource_fault "lacks \"$field\" in its version"
done
manifest=$(wrestool -x --type=24 --name=1 --raw "$exe" 2>/dev/null || true)
for part in '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  'requestedExecutionLevel level="asInvoker"'; do
  grep -qF "$part" <<<"$manifest" || resource_fault "has no manifest with $part"
done
rm -rf "$resource_scratch"

if ! command -v wine >/dev/null; then
  echo "windows-cross: built; wine is not installed, so the test programs were not run"
  exit 0
fi

export WINEPREFIX="$repo_root/$build/wineprefix"
scratch=$(mktemp -d /tmp/vantiro-wine-XXXXXX)
pulse_pid=
# Debian's wine keeps its server's folder in /run/user/<uid>/wine where that
# folder exists, and otherwise in a wine-XXXXXX folder under $TMPDIR (or
# /tmp) that the prefix's `wineserver` file names. With TMPDIR set and no
# /run/user/<uid> (a root shell, a container, CI), wine 10 aborts every
# command ("free(): invalid pointer": it frees the variable's own text). So
# wine runs without TMPDIR, and its server's folder, which then lands in
# /tmp or /run/user/<uid>, is removed once its server is gone.
wine_env=(env -u TMPDIR)
run_user_wine="/run/user/$(id -u)/wine"
run_user_wine_was_there=0
[ -e "$run_user_wine" ] && run_user_wine_was_there=1
remove_wine_server_folder() {
  [ -d "$WINEPREFIX" ] || return 0
  local name
  if [ -d "/run/user/$(id -u)" ]; then
    # shellcheck disable=SC2046
    rm -rf "$run_user_wine/$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
    if [ "$run_user_wine_was_there" = 0 ]; then rmdir "$run_user_wine" 2>/dev/null || true; fi
  elif [ -f "$WINEPREFIX/wineserver" ]; then
    name=$(cat "$WINEPREFIX/wineserver")
    if [[ $name =~ ^wine-[A-Za-z0-9]{6}$ ]]; then rm -rf "/tmp/$name"; fi
    rm -f "$WINEPREFIX/wineserver"
  fi
}
cleanup() {
  "${wine_env[@]}" wineserver -k 2>/dev/null || true
  "${wine_env[@]}" timeout 30 wineserver -w 2>/dev/null || true
  remove_wine_server_folder
  if [ -n "$pulse_pid" ]; then kill -KILL "$pulse_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -m 700 "$scratch/runtime"
mkdir "$scratch/home"
# Everything from here on (pactl makes a cookie in the home it finds, wine
# its caches) keeps its files in the scratch folder, not in the user's home.
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" \
  XDG_CACHE_HOME="$scratch/home/.cache" XDG_DATA_HOME="$scratch/home/.local/share" \
  XDG_STATE_HOME="$scratch/home/.local/state" XDG_RUNTIME_DIR="$scratch/runtime"
# The other programs keep their temporary files there too (wine does not
# get it, see above).
mkdir -m 700 "$scratch/tmp"
export TMPDIR="$scratch/tmp"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
  PULSE_RUNTIME_PATH="$scratch/runtime/pulse" PULSE_STATE_PATH="$scratch/state" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
  --realtime=no --high-priority=no --log-target=stderr \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$scratch/runtime/native" \
  "--load=module-null-sink sink_name=vantiro_wine_sink" >"$scratch/pulseaudio.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 100); do
  PULSE_SERVER="unix:$scratch/runtime/native" timeout 5 pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! PULSE_SERVER="unix:$scratch/runtime/native" timeout 5 pactl info >/dev/null 2>&1; then
  echo "windows-cross: the private PulseAudio server did not start:" >&2
  cat "$scratch/pulseaudio.log" >&2
  exit 1
fi

run_under_wine() {
  local server=$1 program=$2
  shift 2
  "${wine_env[@]}" -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all \
    WINEDLLOVERRIDES="winealsa.drv,wineoss.drv,winemenubuilder.exe,mscoree,mshtml=d" \
    PULSE_SERVER="$server" timeout 300 wine "$build/cross/$program" "$@" 2>"$scratch/wine.log" || {
    echo "windows-cross: $program $* failed; wine said:" >&2
    tail -20 "$scratch/wine.log" >&2
    return 1
  }
}

# Wine's endpoint volume answers reads but refuses level changes (E_NOTIMPL),
# so with a device the program checks the refused-set path.
echo "windows-cross: volume_windows_test.exe with a default output device (wine)"
run_under_wine "unix:$scratch/runtime/native" volume_windows_test.exe --require-device --set-refused
echo "windows-cross: volume_windows_test.exe with no output device (wine)"
run_under_wine "unix:$scratch/no-server-here" volume_windows_test.exe
echo "windows-cross: named_objects_windows_test.exe against another account's names (wine)"
run_under_wine "unix:$scratch/no-server-here" named_objects_windows_test.exe --require-squatter

# The tray test is a host program of the Linux build; it drives wine itself.
# The program runs from the zip unpacked into a folder whose name is not
# ASCII (and not in the ANSI code page), as a user's Downloads folder can
# be; the test probe is put beside it.
echo "windows-cross: vantiro.exe from the unpacked zip under wine with a tray host"
unpacked="$scratch/José Łukasz"
mkdir "$unpacked"
unzip -q "$zip_file" -d "$unpacked"
program_dir="$unpacked/$zip_folder"
cp "$build/cross/tray_probe.exe" "$program_dir/"
if [ ! -f build/debug/build.ninja ]; then cmake --preset debug >/dev/null; fi
cmake --build --preset debug -j "$(build_jobs)" --target wine_tray_test
# Wine reads the folder's name from the command line in the locale's
# encoding.
LC_ALL=C.UTF-8 VANTIRO_WINDOWS_BUILD="$program_dir" timeout 600 \
  build/debug/tests/wine/wine_tray_test
