#!/usr/bin/env bash
# Builds the libraries the Windows variant links against (Qt 6 Core/Gui/Widgets/Network
# with the windows platform plugin, libyaml, fmt, spdlog, civetweb, prometheus-cpp,
# http-parser) for mingw-w64 from Debian's own source packages, and installs the
# header-only ones (asio, RESTinio, nlohmann-json) beside them.
#
# The result goes to a cache folder outside the checkout:
#   WD_WINDOWS_DEPS (default /var/cache/vudevuzerizo/windows-deps)
# Each library is rebuilt only when it is missing, its Debian source version changed or this
# script or the toolchain file changed.
# WD_WINDOWS_JOBS limits the parallelism (default: the number of cores, at most 8).
#   scripts/windows/build-deps.sh [library...]     (default: all)
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
prefix="${WD_WINDOWS_DEPS:-/var/cache/vudevuzerizo/windows-deps}"
work="${WD_WINDOWS_DEPS_WORK:-$prefix.work}"
jobs="${WD_WINDOWS_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}"
toolchain="$top/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$prefix/stamps" "$work"
# One build at a time per cache: a second checkout's run waits for the first, then finds its
# libraries built.
exec 9>"$work/.lock"
flock 9

# A private apt set-up that knows the deb-src entries of the machine's own Debian
# archives; the machine's apt configuration stays untouched.
apt_setup() {
  [ -n "${APT_CONFIG:-}" ] && return
  local apt="$work/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/etc/preferences.d"
  : >"$apt/sources.list"
  apt-get indextargets --format '$(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null | sort -u |
    while read -r origin uri release component; do
      [ "$origin" = Debian ] && [ -n "$component" ] &&
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $release $component"
    done >"$apt/sources.list"
  [ -s "$apt/sources.list" ] || { echo "build-deps: no Debian archive in the apt set-up" >&2; exit 1; }
  cat >"$apt/apt.conf" <<EOF
Dir::State "$apt";
Dir::State::Lists "$apt/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$apt/cache";
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/none";
Dir::Etc::Preferences "$apt/none";
Dir::Etc::PreferencesParts "$apt/etc/preferences.d";
APT::Sandbox::User "root";
EOF
  export APT_CONFIG="$apt/apt.conf"
  if [ ! -f "$apt/updated" ] || [ -n "$(find "$apt/updated" -mmin +720)" ]; then
    apt-get update -q >/dev/null
    touch "$apt/updated"
  fi
}

source_version() { # package -> version apt would fetch
  apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

fetch_source() { # package version -> extracted folder
  local pkg="$1" version="$2" dir="$work/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get source -q "$pkg=$version" >"$dir.log" 2>&1) ||
      { cat "$dir.log" >&2; exit 1; }
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

cmake_build() { # source-dir build-dir cmake-arguments...
  local src="$1" build="$2"
  shift 2
  rm -rf "$build" && mkdir -p "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DWD_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
  cmake --build "$build" --parallel "$jobs" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
  rm -rf "$build" # Qt's objects alone take a gigabyte
}

build_qt() {
  local src="$1"
  cmake_build "$src" "$work/build/qt" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no \
    -DFEATURE_testlib=ON -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_sql=OFF -DFEATURE_vulkan=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF \
    -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_sspi=OFF \
    -DFEATURE_tabletevent=OFF
}

build_libyaml() {
  cmake_build "$1" "$work/build/libyaml" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DINSTALL_CMAKE_DIR=lib/cmake/yaml
  # The project looks libyaml up through pkg-config, as Debian ships it.
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/yaml-0.1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: LibYAML
Description: Library to parse and emit YAML
Version: ${2}
Cflags: -I\${includedir} -DYAML_DECLARE_STATIC
Libs: -L\${libdir} -lyaml
EOF
}

build_fmtlib() {
  cmake_build "$1" "$work/build/fmt" -DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_spdlog() {
  cmake_build "$1" "$work/build/spdlog" -DBUILD_SHARED_LIBS=OFF -DSPDLOG_FMT_EXTERNAL=ON \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
}

build_civetweb() {
  cmake_build "$1" "$work/build/civetweb" -DBUILD_SHARED_LIBS=OFF -DCIVETWEB_BUILD_TESTING=OFF \
    -DCIVETWEB_ENABLE_CXX=ON -DCIVETWEB_ENABLE_SSL=OFF -DCIVETWEB_ENABLE_SERVER_EXECUTABLE=OFF \
    -DCIVETWEB_ENABLE_ASAN=OFF -DCIVETWEB_ENABLE_IPV6=ON -DCIVETWEB_ENABLE_WEBSOCKETS=OFF
}

build_prometheus_cpp() {
  cmake_build "$1" "$work/build/prometheus-cpp" -DBUILD_SHARED_LIBS=OFF -DENABLE_TESTING=OFF \
    -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF -DENABLE_PULL=ON
}

build_http_parser() {
  local src="$1" out="$work/build/http-parser"
  rm -rf "$out" && mkdir -p "$out" "$prefix/include" "$prefix/lib"
  x86_64-w64-mingw32-gcc-posix -O2 -c "$src/http_parser.c" -o "$out/http_parser.o"
  x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libhttp_parser.a" "$out/http_parser.o"
  cp "$src/http_parser.h" "$prefix/include/"
}

# Header-only libraries: the headers and CMake package files of the installed
# Debian packages serve any target.
install_headers() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/restinio /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  cp -r /usr/lib/x86_64-linux-gnu/cmake/restinio "$prefix/share/cmake/" 2>/dev/null || true
  sed -i "s#/usr/include#$prefix/include#g; s#/usr#$prefix#g" \
    $(grep -rl '/usr' "$prefix/share/cmake/nlohmann_json" "$prefix/share/cmake/restinio" 2>/dev/null) 2>/dev/null || true
}

# library -> Debian source package
declare -A source_of=(
  [qt]=qt6-base [libyaml]=libyaml [fmtlib]=fmtlib [spdlog]=spdlog
  [civetweb]=civetweb [prometheus_cpp]=prometheus-cpp [http_parser]=http-parser
)
order=(libyaml fmtlib spdlog civetweb prometheus_cpp http_parser qt)
recipe="$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)"
wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${order[@]}")
[ -n "${WD_WINDOWS_DEPS_OFFLINE:-}" ] || apt_setup

for lib in "${order[@]}"; do
  [[ " ${wanted[*]} " == *" $lib "* ]] || continue
  pkg="${source_of[$lib]}"
  stamp="$prefix/stamps/$lib"
  # Without network access a present build is used as it is.
  if [ -f "$stamp" ] && [ -n "${WD_WINDOWS_DEPS_OFFLINE:-}" ]; then continue; fi
  version="$(source_version "$pkg")"
  [ -n "$version" ] || { echo "build-deps: no source package $pkg" >&2; exit 1; }
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version $recipe" ]; then continue; fi
  echo "build-deps: building $pkg $version for mingw-w64 with $jobs jobs"
  start=$(date +%s)
  src="$(fetch_source "$pkg" "$version")"
  "build_$lib" "$src" "${version%%-*}"
  echo "$version $recipe" >"$stamp"
  echo "build-deps: $pkg done in $(($(date +%s) - start)) s"
done
[ -f "$prefix/stamps/headers" ] || { install_headers && touch "$prefix/stamps/headers"; }
