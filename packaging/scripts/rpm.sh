# The .rpm's scriptlets follow rpm's conventions: systemctl preset on the
# first install, try-restart on upgrade, and, where systemd is not running,
# chkconfig and the service command with the init script.

zarvo_service=zarvo

zarvo_have() { command -v "$1" >/dev/null 2>&1; }

# systemd is the running service manager (the check sd_booted(3) makes).
zarvo_systemd_running() { [ -d /run/systemd/system ]; }
