# shellcheck shell=bash disable=SC2034
# Helpers for the package scenarios (sourced by sandbox.sh).

# The sandbox's systemd: "running" when /run/systemd/system exists.
systemd_running() {  # systemd_running yes|no
  if [[ $1 == yes ]]; then mkdir -p /run/systemd/system; else rm -rf /run/systemd/system; fi
}

# What deb-systemd-helper (the real one) asks of systemctl when it enables
# the unit (init-system-helpers of Debian 12).
DSH_ENABLE="systemctl --root=/ --system --preset-mode=enable-only preset zarvo.service"
# deb-systemd-helper has recorded that it enabled the unit.
unit_enabled_by_helper() { [[ -f /var/lib/systemd/deb-systemd-helper-enabled/zarvo.service.dsh-also ]]; }
# The boot link that the real systemctl makes on enable (the stand-in does not).
boot_link=/etc/systemd/system/multi-user.target.wants/zarvo.service
emulate_enabled() { mkdir -p "${boot_link%/*}" && ln -sf /usr/lib/systemd/system/zarvo.service "$boot_link"; }

# The service-manager calls the stand-ins recorded since the last reset.
reset_calls() { : >"$ZARVO_STANDIN_DIR/calls.log"; }
expect_calls() {  # expect_calls <name> <expected calls, one a line>
  local got
  got=$(cat "$ZARVO_STANDIN_DIR/calls.log" 2>/dev/null)
  if [[ "$got" == "$2" ]]; then _assert_pass; else
    _assert_fail "$1: service-manager calls differ"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$got")
  fi
}

# expect_file <name> <path> <mode owner:group>: the file exists with that mode and owner.
expect_file() {
  local got
  got=$(stat -c '%a %u:%g' "$2" 2>/dev/null)
  if [[ "$got" == "$3" ]]; then _assert_pass; else _assert_fail "$1: $2 is '${got:-missing}', want '$3'"; fi
}
expect_absent() {  # expect_absent <name> <path>
  if [[ -e $2 || -L $2 ]]; then _assert_fail "$1: $2 still exists"; else _assert_pass; fi
}

# The configuration the package writes when none exists, byte for byte.
DEFAULT_CONFIG=$'{\n\t"AGENT_KEY": "",\n\t"NEEDS_OWNER": true,\n\t"OWNER_EMAIL": ""\n}'

# An enrolled device's configuration, as zarvo-cli config update leaves it.
ENROLLED_CONFIG=$'{\n\t"ACTIVATION_REQUESTED_NONCE": 1765000000000,\n\t"AGENT_KEY": "org-key-7f3a",\n\t"NEEDS_OWNER": false,\n\t"OWNER_EMAIL": "ada@example.com",\n\t"REGION": "eu"\n}'

rpm_() { rpm --dbpath "$ZARVO_RPM_DB" "$@"; }
