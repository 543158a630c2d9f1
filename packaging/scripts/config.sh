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
