# Service and configuration handling shared by the deb and rpm maintainer
# scripts; each generated script starts with this text. The .deb follows
# Debian's conventions (deb-systemd-helper, deb-systemd-invoke, invoke-rc.d,
# update-rc.d: an administrator's disable or mask and a policy-rc.d that
# forbids starts are obeyed), the .rpm rpm's (systemctl preset on the first
# install, try-restart on upgrade).

zarvo_unit=zarvo.service
zarvo_service=zarvo
zarvo_conf=/etc/zarvo.conf
zarvo_dir=/var/zarvo
zarvo_init=/etc/init.d/zarvo
zarvo_logs=/var/log/zarvo.log

zarvo_warn() { echo "zarvo: $*" >&2; }

zarvo_have() { command -v "$1" >/dev/null 2>&1; }

# systemd is the running service manager (the check sd_booted(3) makes).
zarvo_systemd_running() { [ -d /run/systemd/system ]; }

# The agent's directory belongs to root alone, whatever was there before.
zarvo_own_dir() {
  if [ -L "$zarvo_dir" ] || [ ! -d "$zarvo_dir" ]; then return 0; fi
  chown 0:0 "$zarvo_dir" && chmod 0755 "$zarvo_dir" ||
    zarvo_warn "could not make $zarvo_dir root's (root:root 0755)"
}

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

# ---- .deb -------------------------------------------------------------------

# Enables the unit on the first install only: an administrator's disable or
# mask survives upgrades (deb-systemd-helper remembers what it enabled).
zarvo_deb_enable() {
  if zarvo_have deb-systemd-helper; then
    # Lifts only the mask that a removal (below) set.
    deb-systemd-helper unmask "$zarvo_unit" >/dev/null || true
    if deb-systemd-helper --quiet was-enabled "$zarvo_unit"; then
      deb-systemd-helper enable "$zarvo_unit" >/dev/null || zarvo_warn "could not enable $zarvo_unit"
    else
      deb-systemd-helper update-state "$zarvo_unit" >/dev/null || true
    fi
  fi
  if [ -x "$zarvo_init" ] && zarvo_have update-rc.d; then
    update-rc.d "$zarvo_service" defaults >/dev/null || zarvo_warn "update-rc.d failed"
  fi
}

# Starts (restart: after an upgrade) through the helpers that ask
# policy-rc.d: nothing starts in an image build or a chroot that forbids it,
# and a unit the administrator disabled and stopped stays stopped. A refusal
# is reported but does not fail the install.
zarvo_deb_start() {  # zarvo_deb_start start|restart
  if zarvo_systemd_running; then
    systemctl --system daemon-reload >/dev/null || zarvo_warn "systemctl daemon-reload failed"
    if zarvo_have deb-systemd-invoke; then
      deb-systemd-invoke "$1" "$zarvo_unit" >/dev/null ||
        zarvo_warn "could not $1 $zarvo_unit; run: zarvo-cli start"
    fi
  elif [ -x "$zarvo_init" ] && zarvo_have invoke-rc.d; then
    invoke-rc.d "$zarvo_service" "$1" ||
      zarvo_warn "could not $1 the $zarvo_service service; run: zarvo-cli start"
  else
    zarvo_warn "no service manager found; start the agent with: zarvo-cli start"
  fi
}

# Stops the agent before its files go away (removal only: an upgrade keeps it
# running until the new postinst restarts it).
zarvo_deb_stop() {
  if zarvo_systemd_running; then
    if zarvo_have deb-systemd-invoke; then
      deb-systemd-invoke stop "$zarvo_unit" >/dev/null || zarvo_warn "could not stop $zarvo_unit"
    fi
  elif [ -x "$zarvo_init" ] && zarvo_have invoke-rc.d; then
    invoke-rc.d "$zarvo_service" stop || zarvo_warn "could not stop the $zarvo_service service"
  fi
}

# After removal: systemd forgets the unit; the mask keeps the init script,
# a conffile that stays until purge, from being run in its place.
zarvo_deb_removed() {
  if zarvo_systemd_running; then
    systemctl --system daemon-reload >/dev/null || true
  fi
  if zarvo_have deb-systemd-helper; then
    deb-systemd-helper mask "$zarvo_unit" >/dev/null || true
  fi
}

# On purge: the runlevel links, the enablement state and the mask.
zarvo_deb_forget() {
  if zarvo_have update-rc.d; then
    update-rc.d "$zarvo_service" remove >/dev/null || true
  fi
  if zarvo_have deb-systemd-helper; then
    deb-systemd-helper purge "$zarvo_unit" >/dev/null || true
    deb-systemd-helper unmask "$zarvo_unit" >/dev/null || true
  fi
}

# ---- .rpm -------------------------------------------------------------------

# The first install enables the unit as the system's presets say (the package
# ships one that enables it) and starts it; an upgrade restarts it only if it
# runs, so that an administrator's disable or stop is kept. Where systemd is
# not running, chkconfig links the init script and the service command runs it.
zarvo_rpm_activate() {  # zarvo_rpm_activate install|upgrade
  if zarvo_systemd_running; then
    systemctl daemon-reload || zarvo_warn "systemctl daemon-reload failed"
    if [ "$1" = install ]; then
      systemctl preset "$zarvo_unit" || zarvo_warn "could not preset $zarvo_unit"
      if systemctl -q is-enabled "$zarvo_unit"; then
        systemctl start "$zarvo_unit" || zarvo_warn "could not start $zarvo_unit; run: zarvo-cli start"
      fi
    else
      systemctl try-restart "$zarvo_unit" || zarvo_warn "could not restart $zarvo_unit"
    fi
    return 0
  fi
  if [ "$1" = install ]; then
    if zarvo_have systemctl; then systemctl preset "$zarvo_unit" >/dev/null 2>&1 || true; fi
    if zarvo_have chkconfig; then chkconfig --add "$zarvo_service" || zarvo_warn "chkconfig failed"; fi
  fi
  if zarvo_have service; then
    if [ "$1" = install ]; then
      service "$zarvo_service" start ||
        zarvo_warn "could not start the $zarvo_service service; run: zarvo-cli start"
    elif service "$zarvo_service" status >/dev/null 2>&1; then
      service "$zarvo_service" restart || zarvo_warn "could not restart the $zarvo_service service"
    fi
  fi
}

# Erase: stop and disable before the files go.
zarvo_rpm_deactivate() {
  if zarvo_systemd_running; then
    systemctl --no-reload disable --now "$zarvo_unit" || zarvo_warn "could not stop $zarvo_unit"
    return 0
  fi
  if zarvo_have systemctl; then systemctl --no-reload disable "$zarvo_unit" >/dev/null 2>&1 || true; fi
  if zarvo_have service; then service "$zarvo_service" stop || true; fi
  if zarvo_have chkconfig; then chkconfig --del "$zarvo_service" || true; fi
}

# After the unit file is gone, systemd forgets it.
zarvo_forget_unit() {
  if zarvo_systemd_running; then
    systemctl daemon-reload || zarvo_warn "systemctl daemon-reload failed"
  fi
}

# ---- both -------------------------------------------------------------------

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
