# Service and configuration handling shared by the deb and rpm maintainer
# scripts; each generated script starts with this text.

zarvo_unit=zarvo.service
zarvo_service=zarvo
zarvo_conf=/etc/zarvo.conf
zarvo_dir=/var/zarvo

zarvo_warn() { echo "zarvo: $*" >&2; }

zarvo_have() { command -v "$1" >/dev/null 2>&1; }

# systemd is the running service manager (the check sd_booted(3) makes).
zarvo_systemd_running() { [ -d /run/systemd/system ]; }

# Writes the configuration the agent starts with, until enrolment fills it in.
# An existing file, from an installer or an earlier version, stays as it is.
zarvo_write_default_config() {
  if [ -e "$zarvo_conf" ] || [ -L "$zarvo_conf" ]; then return 0; fi
  tmp="$zarvo_conf.zarvo-new"
  rm -f "$tmp"
  if ! (
    umask 077
    printf '{\n\t"AGENT_KEY": "",\n\t"NEEDS_OWNER": true,\n\t"OWNER_EMAIL": ""\n}' >"$tmp" &&
      chown 0:0 "$tmp" && chmod 0600 "$tmp" && mv -f "$tmp" "$zarvo_conf"
  ); then
    rm -f "$tmp"
    zarvo_warn "could not write $zarvo_conf"
  fi
}

# Enables the unit and starts (or, after an upgrade, restarts) it. Where
# systemd is not running, the unit is still enabled for a later boot under
# systemd when systemctl exists, the init script is linked into the runlevels,
# and the older service command starts the agent. A failure leaves the
# installed files in place and says how to start the agent later.
zarvo_activate() {  # zarvo_activate start|restart
  action=$1
  if zarvo_systemd_running; then
    systemctl daemon-reload || zarvo_warn "systemctl daemon-reload failed"
    systemctl enable "$zarvo_unit" || zarvo_warn "could not enable $zarvo_unit"
    systemctl "$action" "$zarvo_unit" ||
      zarvo_warn "could not $action $zarvo_unit; run: zarvo-cli start"
    return 0
  fi
  if zarvo_have systemctl; then
    systemctl enable "$zarvo_unit" >/dev/null 2>&1 || true
  fi
  if zarvo_have update-rc.d; then
    update-rc.d "$zarvo_service" defaults >/dev/null || zarvo_warn "update-rc.d failed"
  elif zarvo_have chkconfig; then
    chkconfig --add "$zarvo_service" || zarvo_warn "chkconfig failed"
  fi
  if zarvo_have service; then
    service "$zarvo_service" "$action" ||
      zarvo_warn "could not $action the $zarvo_service service; run: zarvo-cli start"
  else
    zarvo_warn "no service manager found; start the agent with: zarvo-cli start"
  fi
}

# Stops and disables the agent before its files go away.
zarvo_deactivate() {
  if zarvo_systemd_running; then
    systemctl stop "$zarvo_unit" || zarvo_warn "could not stop $zarvo_unit"
    systemctl disable "$zarvo_unit" || zarvo_warn "could not disable $zarvo_unit"
    return 0
  fi
  if zarvo_have systemctl; then
    systemctl disable "$zarvo_unit" >/dev/null 2>&1 || true
  fi
  if zarvo_have service; then
    service "$zarvo_service" stop || true
  fi
  if zarvo_have update-rc.d; then
    update-rc.d -f "$zarvo_service" remove >/dev/null || true
  elif zarvo_have chkconfig; then
    chkconfig --del "$zarvo_service" || true
  fi
}

# After the unit file is gone, systemd forgets it.
zarvo_forget_unit() {
  if zarvo_systemd_running; then
    systemctl daemon-reload || zarvo_warn "systemctl daemon-reload failed"
  fi
}

# Full removal: the configuration (it holds the organisation's agent key) and
# the state the agent itself wrote. Files that a deployment added beside the
# package (osqueryd, the launcher, osquery's logs and database) stay.
zarvo_purge() {
  rm -f "$zarvo_conf" "$zarvo_conf.zarvo-new" /var/run/warden.pid
  rm -rf "$zarvo_dir/tuf.db"
  rm -f "$zarvo_dir/lastTelemetryAttempt" "$zarvo_dir/linux-installer-target"
  rmdir "$zarvo_dir" 2>/dev/null || true
}
