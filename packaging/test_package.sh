#!/bin/sh
# Checks the Debian package as a user gets it: its metadata and files, then installs it on this machine,
# runs the installed server in a network namespace of its own against real clients, and removes it again.
#   packaging/test_package.sh path/to/kovo-editor-ui_<version>_<arch>.deb
# Changes the machine (apt-get install and remove): ./test runs it under CI or with --all only.
set -u
deb=$(realpath "$1")
name=kovo-editor-ui
bin=/usr/bin/kovo_editor_ui
unit=/usr/lib/systemd/user/kovo-editor-ui.service
man_page=/usr/share/man/man1/kovo_editor_ui.1.gz
work=$(mktemp -d)
passed=0
failed=0
skipped=0

# check NAME COMMAND...: runs the command quietly, counts it, and shows its output when it fails.
check() {
    label=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        passed=$((passed + 1))
        echo "ok   $label"
    else
        failed=$((failed + 1))
        echo "FAIL $label"
        sed 's/^/     /' "$work/out"
    fi
}

field() { dpkg-deb --field "$deb" "$1"; }

info_is_right() {
    dpkg-deb --info "$deb" &&
        [ "$(field Package)" = "$name" ] && [ "$(field Version)" = 0.1.0 ] &&
        [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] &&
        [ "$(basename "$deb")" = "${name}_0.1.0_$(dpkg --print-architecture).deb" ] &&
        # computed from the shared libraries the binary links
        for library in libc6 libnghttp2 libxml2 zlib1g libarchive13; do field Depends | grep -q "$library" || return 1; done
}

contents_are_right() {
    dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$' | sed 's|^\.||' | sort >"$work/files"
    printf '%s\n' "$bin" "$man_page" "$unit" | sort | diff - "$work/files"
}

binary_is_stripped() {
    dpkg-deb -x "$deb" "$work/root"
    ! readelf -S "$work/root$bin" | grep -E '\.symtab|\.debug_' &&
        [ "$(stat -c %s "$work/root$bin")" -lt 8000000 ]
}

# Warnings of groff and man go to standard error; a clean page prints none (in a locale every machine has).
man_page_renders() {
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" >"$work/man.txt" 2>"$work/man.err"
    cat "$work/man.err"
    [ ! -s "$work/man.err" ] && grep -q 'EXIT STATUS' "$work/man.txt" && man -w kovo_editor_ui
}

# Every option of the help text is described on the manual page.
man_page_has_every_option() {
    missing=""
    for option in $("$bin" --help | grep -oE -- '--[a-z][a-z-]*'); do
        grep -q -- "$option" "$work/man.txt" || missing="$missing $option"
    done
    echo "missing:$missing"
    [ -z "$missing" ]
}

unit_verifies() {
    grep -qx "ExecStart=$bin --content-dir %h/Kovo \$KOVO_OPTIONS" "$unit" &&
        mkdir -p "$work/runtime" && chmod 700 "$work/runtime" &&
        XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user "$unit" 2>&1 | tee "$work/verify" &&
        [ ! -s "$work/verify" ]
}

# A setting of the installed unit, its specifiers filled in for the user whose home is $home.
unit_setting() {
    sed -n "s/^$1=//p" "$unit" | sed "s|%h|$home|g; s|%E|$home/.config|g; s|%S|$home/.local/state|g"
}

# The installed server started from the unit's own lines: ExecStartPre (outside the sandbox), then
# ExecStart with KOVO_OPTIONS, in a sandbox like the unit's (every mount read-only but the ReadWritePaths, no
# new privileges) and a network namespace of its own. Against it, litmus's basic suite, then a PUT and a GET
# with curl. "guest": the user's options file asks for guest access; "default": the unit's own options,
# the password in the file the first start writes (and a request without it refused).
# shellcheck disable=SC2016
sandboxed_server='
    home=$1 start=$2
    shift 2
    for dir in "$@"; do mount --bind "$dir" "$dir"; done
    awk "{print \$5}" /proc/self/mountinfo | grep -vE "^/(proc|sys|dev)(/|$)" | grep -v "^$home/" |
        while read -r mount; do mount -o remount,bind,ro "$mount" 2>/dev/null || true; done
    if touch "$home/probe" 2>/dev/null; then echo "the sandbox left $home writable"; exit 1; fi
    cd /
    export HOME="$home"
    unset XDG_STATE_HOME  # the state folder is the one below $HOME, as %S is in the unit
    eval "exec setpriv --no-new-privs $start"'

smoke_test() {
    home=$work/home-$1
    options=$(unit_setting EnvironmentFile | sed 's/^-//')
    credentials=""
    if [ "$1" = guest ]; then
        mkdir -p "$(dirname "$options")"
        echo "KOVO_OPTIONS=--dav-guest" >"$options"
        KOVO_OPTIONS=$(sed -n 's/^KOVO_OPTIONS=//p' "$options")
    else
        KOVO_OPTIONS=$(unit_setting Environment | sed -n 's/^"KOVO_OPTIONS=\(.*\)"$/\1/p')
    fi
    export KOVO_OPTIONS
    eval "$(unit_setting ExecStartPre | sed 's/^+//')"
    [ "$1" = guest ] || credentials="admin:$(cat "$home/.config/kovo-editor-ui/password")"
    printf 'hello\n' >"$home/Kovo/hello.txt"
    printf 'put by curl\n' >"$work/put.txt"
    # shellcheck disable=SC2016,SC2046
    unshare -n sh -ec '
        ip link set lo up
        cd "$1"
        home=$2 credentials=$3 sandbox=$4
        shift 4
        unshare -m --propagation private sh -ec "$sandbox" sh "$home" "$@" >server.log 2>&1 &
        server=$!
        trap "kill $server 2>/dev/null; cat server.log" EXIT
        set --
        for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
        if [ -n "$credentials" ]; then
            [ "$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:8080/dav/hello.txt)" = 401 ]
            set -- --user "$credentials"
            TESTS=basic litmus http://127.0.0.1:8080/dav/ "${credentials%%:*}" "${credentials#*:}"
        else
            TESTS=basic litmus http://127.0.0.1:8080/dav/
        fi
        [ "$(curl -s "$@" -o /dev/null -w "%{http_code}" -T put.txt http://127.0.0.1:8080/dav/put.txt)" = 201 ]
        cmp put.txt "$home/Kovo/put.txt"
        [ "$(curl -s "$@" http://127.0.0.1:8080/dav/hello.txt)" = hello ]
    ' sh "$work" "$home" "$credentials" "$sandboxed_server" "$(unit_setting ExecStart)" $(unit_setting ReadWritePaths)
}

nothing_is_left() {
    ! dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q installed &&
        while read -r file; do
            if [ -e "$file" ]; then
                echo "left: $file"
                return 1
            fi
        done <"$work/files"
}

if dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q "ok installed"; then
    echo "$name is installed already: removing it first"
    apt-get remove -y "$name" >/dev/null
fi
check "dpkg-deb --info: name, version, architecture, file name, library dependencies" info_is_right
check "dpkg-deb --contents: the binary, the manual page and the user unit" contents_are_right
check "the binary is stripped" binary_is_stripped
check "apt-get install ./$(basename "$deb")" env DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb"
check "man -l renders the manual page without warnings" man_page_renders
check "the manual page describes every option of --help" man_page_has_every_option
check "systemd-analyze verify --user on the unit" unit_verifies
check "$bin started as the unit starts it, options file --dav-guest: litmus basic, a PUT and a GET" smoke_test guest
# The unit's default options (--file-api, --dav-pass-file) are newer than some builds.
lacking=$(sed -n 's/^Environment=//p' "$unit" | grep -oE -- '--[a-z][a-z-]*' | while read -r option; do
    "$bin" --help | grep -q -- "$option" || printf ' %s' "$option"
done)
if [ -z "$lacking" ]; then
    check "$bin started as the unit starts it, default options: litmus basic, a PUT and a GET" smoke_test default
else
    skipped=$((skipped + 1))
    echo "skip $bin started with the unit's default options: this build lacks$lacking"
fi
check "apt-get remove" env DEBIAN_FRONTEND=noninteractive apt-get remove -y "$name"
check "nothing of the package is left" nothing_is_left
rm -rf "$work"
echo "package: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
