#!/usr/bin/env bash
# Makes the machine ready to build and test: Debian packages for the C++ side,
# CPython 3.13 and a .venv with the Python dependencies. Safe to run again; a
# run with everything in place only checks and returns.
# With --fuzz (or VANTREL_FUZZ=1) it also installs clang and its libFuzzer runtime and checks
# that a fuzz target with ASan and UBSan links.
set -euo pipefail
cd "$(dirname "$0")/.."

WANT_FUZZ=${VANTREL_FUZZ:-0}
for arg in "$@"; do
    case "$arg" in
    --fuzz) WANT_FUZZ=1 ;;
    *) printf 'bootstrap: error: unknown argument: %s\n' "$arg" >&2; exit 2 ;;
    esac
done

VENV=.venv
# locales: the reader test compiles a comma-decimal locale to prove values ignore the process locale.
# libxxhash-dev: the checksum that binds each window file to its manifest.
# libdeflate-dev, zlib1g-dev: inflating gzip-compressed CSV files (whole, and as a stream).
DEBIAN_PACKAGES=(nlohmann-json3-dev libfast-float-dev libxxhash-dev libdeflate-dev zlib1g-dev
                 libgtest-dev googletest locales)
# The release's default clang and the compiler-rt package that holds libFuzzer and the sanitizer
# runtimes (clang alone cannot link -fsanitize=fuzzer).
FUZZ_PACKAGES=(clang libclang-rt-dev)
if [ "$WANT_FUZZ" = 1 ]; then
    DEBIAN_PACKAGES+=("${FUZZ_PACKAGES[@]}")
fi

say() { printf 'bootstrap: %s\n' "$*"; }
die() { printf 'bootstrap: error: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
        die "need root to run: $*"
    fi
}

apt_updated=0
apt_install() {
    command -v apt-get >/dev/null || die "apt-get not found; install these by hand: $*"
    if [ "$apt_updated" -eq 0 ]; then
        as_root apt-get update -qq
        apt_updated=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# 1. Debian packages (headers, CMake package files, GoogleTest sources and libraries).
missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
    say "installing Debian packages: ${missing[*]}"
    apt_install "${missing[@]}"
fi

# 1b. With fuzzing asked for: a fuzz target must link with the fuzzer and sanitizer runtimes.
if [ "$WANT_FUZZ" = 1 ]; then
    probe_dir=$(mktemp -d)
    trap 'rm -rf "$probe_dir"' EXIT
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' \
        >"$probe_dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
        2>"$probe_dir/log" || die "clang++ cannot link a fuzz target (-fsanitize=fuzzer,address,undefined):
$(cat "$probe_dir/log")"
    rm -rf "$probe_dir"
    trap - EXIT
fi

# 2. CPython 3.13 with its headers and venv support.
is_py313() {
    "$1" -c 'import sys, sysconfig, venv, os
assert sys.version_info[:2] == (3, 13)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' >/dev/null 2>&1
}

find_python() {
    local candidate
    if candidate=$(command -v python3.13 2>/dev/null) && is_py313 "$candidate"; then
        echo "$candidate"; return 0
    fi
    local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13; do
        if [ -x "$candidate" ] && is_py313 "$candidate"; then echo "$candidate"; return 0; fi
    done
    for candidate in /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if [ -x "$candidate" ] && is_py313 "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}

if [ -x "$VENV/bin/python" ] && is_py313 "$VENV/bin/python"; then
    PYTHON="$VENV/bin/python"
else
    if ! base=$(find_python); then
        if command -v apt-get >/dev/null && apt-cache show python3.13-dev >/dev/null 2>&1; then
            say "installing python3.13 from Debian"
            apt_install python3.13 python3.13-dev python3.13-venv
        fi
        base=$(find_python) || die "CPython 3.13 with its headers was not found.
Install it (for example 'pyenv install 3.13' or Debian's python3.13, python3.13-dev and
python3.13-venv) so that 'python3.13' is on PATH, then run this again."
    fi
    say "creating $VENV with $base"
    rm -rf "$VENV"
    "$base" -m venv "$VENV"
    PYTHON="$VENV/bin/python"
fi

# 3. Python dependencies, reinstalled only when the requirements file changed.
stamp="$VENV/.requirements-$(sha256sum requirements-dev.txt | cut -c1-16)"
if [ ! -f "$stamp" ]; then
    say "installing Python dependencies into $VENV"
    "$PYTHON" -m pip install -q --upgrade pip
    "$PYTHON" -m pip install -q -r requirements-dev.txt
    rm -f "$VENV"/.requirements-*
    touch "$stamp"
fi
