#!/usr/bin/env bash
# What the connector costs while it sits idle: memory (PSS, summed over the
# program and every process it started: WebKit's web and network processes,
# helpers) and CPU (share of one core, children that ended meanwhile included),
# first with the window shown, then with the window closed to the tray. Ends
# with the time the hidden window takes to come back, and the load average next
# to every figure.
#
# The program runs paired, in a private X server and session bus, with a fresh
# HOME, connected to a local stand-in of the service (the tests' fake API and
# relay, built with -DZELVO_BENCH=ON), among a crowd of idle processes as a
# desktop with a browser open has them.
#
#   scripts/measure-idle.sh [program]
#     program   the connector; default: the build tree's bundle
#   SERVICE=standin      connected to the stand-in (default); SERVICE=unreachable:
#                        a service that cannot be reached (nothing happens on the link)
#   STANDIN=path         the stand-in; default: the build tree's idle_service_standin
#   CROWD=300            idle `sleep`s started first; run as root, two thirds of
#                        them belong to the user "nobody"
#   SETTLE_SECONDS=60  idle time before each measurement
#   SAMPLE_SECONDS=60  length of each CPU measurement
#   MEASURE_IDLE_MAPS=1  also lists each process's largest mappings by PSS
#   MEASURE_IDLE_TRACE_CAPTURES=1  prints each screenshot taken while reopening
#
# Needs: xvfb-run, dbus-run-session, xdotool, gdbus, python3 (to close the
# window as a window manager would), imagemagick (to see the page painted).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-"$here/build/default/Zelvo Connector.app/Contents/MacOS/drevon-connector"}
settle=${SETTLE_SECONDS:-60}
sample=${SAMPLE_SECONDS:-60}
app_id=com.zelvocad.drevonconnector
object_path=/com/zelvocad/drevonconnector

if [[ ! -x $program ]]; then
    echo "measure-idle: no program at $program (build it, or pass its path)" >&2
    exit 2
fi

# A private display and bus, so a running connector is neither asked nor disturbed.
if [[ -z ${MEASURE_IDLE_INNER:-} ]]; then
    for tool in xvfb-run dbus-run-session xdotool gdbus python3 import identify setpriv; do
        command -v "$tool" >/dev/null || { echo "measure-idle: $tool is needed" >&2; exit 2; }
    done
    export MEASURE_IDLE_INNER=1
    # The session's own daemons talk on standard error; their lines are left out.
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash ${MEASURE_IDLE_TRACE:+-x} "$0" "$program" 2>&1 |
        grep --line-buffered -v "^dbus-daemon\|^SpiRegistry"
    exit "${PIPESTATUS[0]}"
fi

work=$(mktemp -d)
program_pid=
standin_pid=
crowd_pids=()
cleanup() {
    if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then
        gdbus call --session --dest "$app_id" --object-path "$object_path" \
            --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$program_pid" 2>/dev/null || true
    fi
    [[ -z $standin_pid ]] || kill "$standin_pid" 2>/dev/null || true
    ((${#crowd_pids[@]} == 0)) || kill -KILL "${crowd_pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
service=${SERVICE:-standin}
if [[ $service == standin ]]; then
    standin=${STANDIN:-"$here/build/default/packages/connector-core/idle_service_standin"}
    if [[ ! -x $standin ]]; then
        echo "measure-idle: no stand-in service at $standin (configure with -DZELVO_BENCH=ON and build" \
            "idle_service_standin, or run with SERVICE=unreachable)" >&2
        exit 2
    fi
    "$standin" measure-device >"$work/standin.out" 2>"$work/standin.log" &
    standin_pid=$!
    for _ in $(seq 100); do [[ -s $work/standin.out ]] && break; sleep 0.1; done
    read -r api_field relay_field <"$work/standin.out" || { echo "measure-idle: the stand-in did not start" >&2; exit 1; }
    api_url=${api_field#api=}
    relay_url=${relay_field#relay=}
else
    # Port 9 on this machine: nothing answers, so the link stays down and quiet.
    api_url=http://127.0.0.1:9
    relay_url=ws://127.0.0.1:9/relay
fi
export DREVON_API_URL=$api_url
data=$HOME/.local/share/$app_id
mkdir -p "$data"
chmod 700 "$data"
cat >"$data/credentials.json" <<EOF
{"deviceId":"measure-device","deviceToken":"measure-token","relayUrl":"$relay_url","deviceName":"measuring machine","apiUrl":"$api_url"}
EOF
chmod 600 "$data/credentials.json"

# The crowd: idle processes, most of them another user's when that can be arranged.
crowd=${CROWD:-300}
for ((i = 0; i < crowd; i++)); do
    if ((EUID == 0 && i % 3 != 0)); then
        setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 100000 &
    else
        sleep 100000 &
    fi
    crowd_pids+=($!)
done

clock_ticks=$(getconf CLK_TCK)

# The program and its descendants, one id a line.
tree() {
    local -A parent_of=()
    local stat pid rest ppid
    for stat in /proc/[0-9]*/stat; do
        read -r pid rest 2>/dev/null <"$stat" || continue
        rest=${rest##*) }          # past the command name, which may hold spaces
        ppid=$(cut -d' ' -f2 <<<"$rest")
        parent_of[$pid]=$ppid
    done
    local -a queue=("$program_pid")
    while ((${#queue[@]})); do
        local current=${queue[0]}
        queue=("${queue[@]:1}")
        echo "$current"
        for pid in "${!parent_of[@]}"; do
            [[ ${parent_of[$pid]} == "$current" ]] && queue+=("$pid")
        done
    done
}

# "pid name own-ticks reaped-children-ticks" per process of the tree.
ticks() {
    local pid stat rest fields
    for pid in $(tree); do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        local name=${stat#*(}
        name=${name%)*}
        rest=${stat##*) }
        read -r -a fields <<<"$rest"
        # Fields 14-17 of stat: utime stime cutime cstime (here from index 11).
        echo "$pid ${name// /_} $((fields[11] + fields[12])) $((fields[13] + fields[14]))"
    done
}

# "pid name pss-kB" per process of the tree.
pss() {
    local pid kb name
    for pid in $(tree); do
        kb=$(awk '/^Pss:/ {print $2; exit}' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
        [[ -n $kb ]] || continue
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        echo "$pid ${name// /_} $kb"
    done
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
processes() { local all=(/proc/[0-9]*); echo ${#all[@]}; }

visible_window() { { xdotool search --onlyvisible --name '^Zelvo Connector$' 2>/dev/null || true; } | head -1; }

page_painted() {
    local window=$1 colours
    colours=$(import -window "$window" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null) || return 1
    ((colours > 16))
}

measure() {
    local label=$1
    echo
    echo "== $label: settling ${settle} s (load average $(load))"
    sleep "$settle"
    local before after
    before=$(ticks)
    local started=$(date +%s.%N)
    sleep "$sample"
    after=$(ticks)
    local ended=$(date +%s.%N)
    local seconds
    seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN {print b - a}')
    echo "-- $label, over ${seconds%.*} s, load average $(load), $(processes) processes on the machine:"
    # Processes alive at both ends are compared; those gone meanwhile were reaped by
    # a process of the tree, whose children's ticks then hold them.
    awk -v hz="$clock_ticks" -v s="$seconds" -v pss_list="$(pss)" '
        BEGIN {
            n = split(pss_list, lines, "\n")
            for (i = 1; i <= n; i++) { split(lines[i], f, " "); if (f[1] != "") { pss[f[1]] = f[3]; pname[f[1]] = f[2] } }
        }
        NR == FNR { own0[$1] = $3; kids0[$1] = $4; next }
        {
            own = ($1 in own0) ? $3 - own0[$1] : $3
            kids = ($1 in kids0) ? $4 - kids0[$1] : $4
            cpu = 100 * (own + kids) / hz / s
            total_cpu += cpu
            total_pss += pss[$1]
            printf "   %-7s %-18s %8.1f MB PSS %7.2f %% CPU", $1, $2, pss[$1] / 1024, cpu
            if (kids > 0) printf " (%.2f %% in children that ended)", 100 * kids / hz / s
            printf "\n"
        }
        END { printf "   total                      %8.1f MB PSS %7.2f %% of one core\n", total_pss / 1024, total_cpu }
    ' <(echo "$before") <(echo "$after")
    [[ -n ${MEASURE_IDLE_MAPS:-} ]] || return 0
    local pid
    for pid in $(tree); do
        echo "   mappings of $pid ($(cat "/proc/$pid/comm" 2>/dev/null)), kB PSS:"
        awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anonymous]" : $6 }
             /^Pss:/ { pss[name] += $2 }
             END { for (n in pss) if (pss[n] >= 1024) printf "%12d %s\n", pss[n], n }' "/proc/$pid/smaps" 2>/dev/null |
            sort -rn | head -12
    done
}

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
echo "program: $program (pid $program_pid)"
echo "machine: $(nproc) cores, load average $(load), $(processes) processes; service: $service${standin_pid:+ ($api_url, $relay_url)}"

window=
for _ in $(seq 300); do
    window=$(visible_window)
    [[ -n $window ]] && break
    kill -0 "$program_pid" 2>/dev/null || { echo "the program ended:" >&2; cat "$work/program.log" >&2; exit 1; }
    sleep 0.1
done
[[ -n $window ]] || { echo "measure-idle: the window never showed" >&2; exit 1; }

if [[ $service == standin ]]; then
    for _ in $(seq 100); do grep -q "\[relay\] welcomed" "$work/program.log" 2>/dev/null && break; sleep 0.1; done
    grep -q "\[relay\] welcomed" "$work/program.log" 2>/dev/null ||
        { echo "measure-idle: the program did not connect to the stand-in:" >&2; tail -20 "$work/program.log" >&2; exit 1; }
    echo "connected to the stand-in service"
fi

measure "window shown"

# Closed as a window manager closes it: WM_DELETE_WINDOW to the window.
python3 - "$window" <<'EOF'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
EOF
for _ in $(seq 100); do
    [[ -z $(visible_window) ]] && break
    sleep 0.1
done
[[ -z $(visible_window) ]] || { echo "measure-idle: the window did not close" >&2; exit 1; }

measure "window hidden in the tray"

# Reopened as a second start reopens it: the application's activation on the bus.
echo
echo "== reopening (load average $(load))"
start=$(date +%s%N)
gdbus call --session --dest "$app_id" --object-path "$object_path" \
    --method org.gtk.Application.Activate '{}' >/dev/null
since() { echo $((($(date +%s%N) - start) / 1000000)); }
# A screenshot shows the page or not as it stood some time between the moment it was
# asked for and the moment it came back: the page was painted after the start of the
# last capture without it, and before the end of the first capture with it.
shown_ms= not_painted_ms=0 painted_ms=
for _ in $(seq 300); do
    window=$(visible_window)
    if [[ -n $window ]]; then
        [[ -n $shown_ms ]] || shown_ms=$(since)
        asked=$(since)
        if page_painted "$window"; then
            painted_ms=$(since)
            break
        fi
        not_painted_ms=$asked; [[ -n ${MEASURE_IDLE_TRACE_CAPTURES:-} ]] && echo "   capture asked at $asked ms, back at $(since) ms: not painted"
    fi
    sleep 0.01
done
echo "-- window shown after ${shown_ms:-never} ms; page painted between ${not_painted_ms} and ${painted_ms:-never} ms"
