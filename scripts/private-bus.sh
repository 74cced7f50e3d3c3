# shellcheck shell=sh
# A private system-type dbus-daemon with sorvel-sim on it, for scripts that
# run the tools as a user would. Source this file, then:
#
#   private_bus_start DIR             # a bus on DIR/bus; exports DBUS_SYSTEM_BUS_ADDRESS
#   private_bus_start_sim SIM CONFIG  # sorvel-sim serving CONFIG, once it owns its name
#   private_bus_stop                  # stops both (call it from an EXIT trap)
#
# Called again with another DIR, private_bus_start starts a further bus, which
# DBUS_SYSTEM_BUS_ADDRESS and private_bus_start_sim then use; private_bus_stop
# stops every one.

private_bus_dir=""
private_bus_daemon_pid=""
private_bus_sim_pid=""
private_bus_pids="" # everything started, the latest first

private_bus_fail() {
    echo "$0: $*" >&2
    exit 1
}

# private_bus_await PROGRAM PID GOAL COMMAND...: waits up to 10 s for COMMAND
# to succeed; fails with PROGRAM's log (DIR/PROGRAM.log) if PID ends first.
private_bus_await() {
    private_bus_program=$1
    private_bus_pid=$2
    private_bus_goal=$3
    shift 3
    private_bus_tries=0
    until "$@"; do
        kill -0 "$private_bus_pid" 2>/dev/null ||
            private_bus_fail "$private_bus_program did not start: $(cat "$private_bus_dir/$private_bus_program.log")"
        private_bus_tries=$((private_bus_tries + 1))
        [ "$private_bus_tries" -le 100 ] ||
            private_bus_fail "$private_bus_program did not $private_bus_goal within 10 s"
        sleep 0.1
    done
}

private_bus_start() {
    private_bus_dir=$1
    cat > "$private_bus_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$private_bus_dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$private_bus_dir/bus.conf" --nofork --nopidfile --nosyslog \
        >"$private_bus_dir/dbus-daemon.log" 2>&1 &
    private_bus_daemon_pid=$!
    private_bus_pids="$private_bus_daemon_pid $private_bus_pids"
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$private_bus_dir/bus"
    export DBUS_SYSTEM_BUS_ADDRESS
    private_bus_await dbus-daemon "$private_bus_daemon_pid" "open $private_bus_dir/bus" test -S "$private_bus_dir/bus"
}

private_bus_has_owner() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

private_bus_start_sim() {
    "$1" --system "$2" >"$private_bus_dir/sorvel-sim.log" 2>&1 &
    private_bus_sim_pid=$!
    private_bus_pids="$private_bus_sim_pid $private_bus_pids"
    private_bus_await sorvel-sim "$private_bus_sim_pid" "own com.velk.Sorvel" private_bus_has_owner com.velk.Sorvel
}

private_bus_stop() {
    for pid in $private_bus_pids; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    private_bus_pids=""
}
