# Full removal: the configuration (it holds the organisation's agent key), the
# state the agent itself wrote and the init script's log. Files that a
# deployment added beside the package (osqueryd, the launcher, osquery's logs
# and database) stay.
zarvo_purge() {
  rm -f "$zarvo_conf" "$zarvo_conf.zarvo-new" /var/run/warden.pid
  rm -rf "$zarvo_dir/tuf.db"
  rm -f "$zarvo_dir/lastTelemetryAttempt" "$zarvo_dir/linux-installer-target"
  rm -f "$zarvo_logs" "$zarvo_logs".[0-9]*
  rmdir "$zarvo_dir" 2>/dev/null || true
}
