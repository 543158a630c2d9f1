#!/bin/bash
# `zarvo-cli list` and `zarvo-cli schedule` against the stand-in osquery
# daemon, byte for byte. The daemon answers only the exact query texts below;
# the package rows are a Debian machine's (see inventory/make_fixtures.py).
here="$ZARVO_SOURCE_DIR/tests/e2e/inventory"

ENCRYPTION_QUERY=$'\n\t\tSELECT * FROM (\n\t\t\tSELECT device as name, device_alias, type, NULL as encrypted, path, "mounts" as osqueryTable\n\t\t\t\tFROM mounts\n\t\t\tUNION\n\t\t\tSELECT name, NULL as device_alias, type, encrypted, NULL as path, "disk_encryption" as osqueryTable\n\t\t\t\tFROM disk_encryption\n\t\t) ORDER BY lower(name);\n\t\t'
PACKAGES_QUERY=$'\n\t\tSELECT * FROM (\n\t\t\tSELECT name, version, source, size, arch, status, "" as epoch\n\t\t\t\tFROM deb_packages\n\t\t\t\twhere ((status LIKE "% installed") or (status LIKE "% half-installed") or (status LIKE "% half-configured"))\n\t\t\tUNION\n\t\t\tSELECT name, (version || \'-\' || release) as version, source, size, arch, "" as status, epoch\n\t\t\t\tFROM rpm_packages\n\t\t) ORDER BY lower(name);\n\t\t'
SCHEDULE_QUERY="select name, query, blacklisted, executions, interval, last_executed from osquery_schedule;"
export ENCRYPTION_QUERY PACKAGES_QUERY SCHEDULE_QUERY

# fixture <packages entry> <schedule entry>: the daemon's answers as JSON.
fixture() {
  sandbox_fixture "$(python3 - "$1" "$2" <<'PY'
import json, os, sys
print(json.dumps({
  "queries": {
    os.environ["ENCRYPTION_QUERY"]: {"rows": [
      {"name": "/dev/dm-0", "device_alias": "", "type": "", "encrypted": "0", "path": "", "osqueryTable": "disk_encryption"},
      {"name": "/dev/mapper/vg-root", "device_alias": "/dev/mapper/vg-root", "type": "ext4", "encrypted": None, "path": "/", "osqueryTable": "mounts"},
      {"name": "/dev/nvme0n1p1", "device_alias": "/dev/nvme0n1p1", "type": "vfat", "encrypted": None, "path": "/boot/efi", "osqueryTable": "mounts"},
      {"name": "/dev/nvme0n1p3", "device_alias": "", "type": "crypto_LUKS", "encrypted": "1", "path": "", "osqueryTable": "disk_encryption"},
      {"name": "tmpfs", "device_alias": "tmpfs", "type": "tmpfs", "encrypted": None, "path": "/run", "osqueryTable": "mounts"}]},
    os.environ["PACKAGES_QUERY"]: json.loads(sys.argv[1]),
    os.environ["SCHEDULE_QUERY"]: json.loads(sys.argv[2]),
  },
  "shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-1"}]}},
}))
PY
)"
}
schedule_rows='{"rows": [
  {"name": "pack_zarvo_processes", "query": "SELECT pid, name FROM processes WHERE on_disk <> 1;", "blacklisted": "0", "executions": "12", "interval": "3600", "last_executed": "1765790000"},
  {"name": "pack_zarvo_users", "query": "SELECT * FROM users;", "blacklisted": "1", "executions": "0", "interval": "86400", "last_executed": "0"}]}'
fixture "{\"rows_file\": \"$here/packages.rows.json\"}" "$schedule_rows"
sandbox_write_config '{"AGENT_KEY": "k", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}'
sandbox_start_osqueryd

# --- list packages: table, CSV, JSON ----------------------------------------
run_cmd "$ZARVO_CLI" list packages
expect_status "packages table" 0
expect_true "packages table output" cmp -s "$ZARVO_SANDBOX_WORK/out" "$here/packages.table"
expect_stderr "packages table quiet" ""
expect_true "list telemetry carries the query" python3 -c '
import json, os, sys
for line in sys.stdin:
    data = json.loads(json.loads(line)["body"])["data"]
    if data.get("message") == "Running zarvo-cli list":
        sys.exit(0 if data.get("query") == os.environ["PACKAGES_QUERY"] else 1)
sys.exit(1)' < <(service_requests 'r["path"] == "/betatelemetry"')

for format in csv json; do
  run_cmd "$ZARVO_CLI" list packages --$format
  expect_status "packages $format" 0
  expect_true "packages $format output" cmp -s "$ZARVO_SANDBOX_WORK/out" "$here/packages.$format"
  expect_stderr "packages $format quiet" ""
done
expect_true "CSV quotes only the value with a comma and quotes" \
  test "$(grep -c '"' "$here/packages.csv")" -eq 1

# --- list encryption --json -------------------------------------------------
run_cmd "$ZARVO_CLI" list encryption --json
expect_status "encryption json" 0
expect_stdout "encryption json" '[{"device_alias":"","encrypted":"0","name":"/dev/dm-0","osqueryTable":"disk_encryption","path":"","type":""},{"device_alias":"/dev/mapper/vg-root","encrypted":"","name":"/dev/mapper/vg-root","osqueryTable":"mounts","path":"/","type":"ext4"},{"device_alias":"/dev/nvme0n1p1","encrypted":"","name":"/dev/nvme0n1p1","osqueryTable":"mounts","path":"/boot/efi","type":"vfat"},{"device_alias":"","encrypted":"1","name":"/dev/nvme0n1p3","osqueryTable":"disk_encryption","path":"","type":"crypto_LUKS"},{"device_alias":"tmpfs","encrypted":"","name":"tmpfs","osqueryTable":"mounts","path":"/run","type":"tmpfs"}]
'

# --- schedule ---------------------------------------------------------------
run_cmd "$ZARVO_CLI" schedule
expect_status "schedule" 0
expect_stdout "schedule" 'Succeeded in creating a new osquery client
[
    {
        "blacklisted": "0",
        "executions": "12",
        "interval": "3600",
        "last_executed": "1765790000",
        "name": "pack_zarvo_processes",
        "query": "SELECT pid, name FROM processes WHERE on_disk \u003c\u003e 1;"
    },
    {
        "blacklisted": "1",
        "executions": "0",
        "interval": "86400",
        "last_executed": "0",
        "name": "pack_zarvo_users",
        "query": "SELECT * FROM users;"
    }
]
'
expect_stderr "schedule quiet" ""

fixture '{"rows": []}' '{"rows": []}'
run_cmd "$ZARVO_CLI" schedule
expect_stdout "empty schedule" $'Succeeded in creating a new osquery client\n[]\n'
run_cmd "$ZARVO_CLI" list packages
expect_stdout "no packages" $'+------+---------+\n| NAME | VERSION |\n+------+---------+\n+------+---------+\n'

# --- the daemon answers with an error ---------------------------------------
fixture '{"status": {"code": 1, "message": "no such table: rpm_packages"}}' \
  '{"status": {"code": 1, "message": "no such table: osquery_schedule"}}'
run_cmd "$ZARVO_CLI" list packages --csv
expect_fatal "packages query refused" \
  "Error executing query: Error communicating with osqueryd.: query returned error: no such table: rpm_packages"
expect_stdout "nothing listed" ""
run_cmd "$ZARVO_CLI" schedule
expect_fatal "schedule query refused" "osqueryd returned error: no such table: osquery_schedule"

# --- the daemon is down -----------------------------------------------------
# Killed: its socket file stays behind and refuses connections at once.
kill -KILL "$SANDBOX_OSQUERYD_PID"
wait "$SANDBOX_OSQUERYD_PID" 2>/dev/null
SANDBOX_OSQUERYD_PID=
run_cmd "$ZARVO_CLI" list packages
expect_status "stale socket" 1
expect_true "stale socket: refused connection" grep -qE \
  '^[0-9/]{10} [0-9:]{8} Error executing query: Unable to connect to osquery\.: opening socket transport: .+$' \
  <<<"$RUN_ERR"

# Gone: the socket wait of 10 s, once for list, four times 1 s apart for schedule.
rm -f /var/zarvo/osquery.em
wait_error="waiting for unix socket to be available: /var/zarvo/osquery.em: timed out after 10s"
started=$(date +%s)
run_cmd "$ZARVO_CLI" list encryption
took=$(($(date +%s) - started))
expect_fatal "daemon down: list" "Error executing query: Unable to connect to osquery.: $wait_error"
expect_true "list waited 10 s (took ${took}s)" test "$took" -ge 10 -a "$took" -lt 25

started=$(date +%s)
run_cmd "$ZARVO_CLI" schedule
took=$(($(date +%s) - started))
expect_fatal "daemon down: schedule" "Error creating Thrift client: $wait_error"
failure="Attempt to get new osquery client did not succeed $wait_error"
expect_stdout "four failed attempts" "$failure
$failure
$failure
$failure
"
expect_true "schedule waited 4 x 10 s + 3 x 1 s (took ${took}s)" test "$took" -ge 43 -a "$took" -lt 70

finish
