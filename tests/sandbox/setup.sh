# Builds the sandbox's world inside fresh namespaces; sourced by run.sh.

cache_value() {  # cache_value NAME: a build setting from the build's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$ZARVO_BUILD_DIR/CMakeCache.txt"
}

sandbox_hostnames() {
  local domain agent app
  domain=$(cache_value BaseDomain)
  agent=$(cache_value AgentApiHostLabel)
  app=$(cache_value WebAppHostLabel)
  local update_host
  update_host=$(cache_value UpdateRepositoryURL | sed -E 's#^https?://([^/:]+).*#\1#')
  for prefix in "" "eu." "aus."; do
    echo "$agent.$prefix$domain"
    echo "$app.$prefix$domain"
  done
  echo "$update_host"
}

sandbox_make_certificates() {
  local dir=$1
  mkdir -p "$dir"
  local san="IP:127.0.0.1"
  local name
  for name in $(sandbox_hostnames); do san+=",DNS:$name"; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Zarvo Sandbox Test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$(sandbox_hostnames | head -1)" -keyout "$dir/server.key" -out "$dir/server.csr" \
    2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# Mounts an overlay whose upper layer lives on the sandbox's own tmpfs.
sandbox_overlay() {  # sandbox_overlay <dir> <name>
  local upper="$ZARVO_SANDBOX_WORK/layers/$2-upper" workdir="$ZARVO_SANDBOX_WORK/layers/$2-work"
  mkdir -p "$upper" "$workdir"
  mount -t overlay "overlay-$2" -o "lowerdir=$1,upperdir=$upper,workdir=$workdir" "$1"
  echo "$upper"
}

sandbox_setup() {
  ip link set lo up

  mkdir -p "$ZARVO_SANDBOX_WORK/layers"
  mount -t tmpfs sandbox-layers "$ZARVO_SANDBOX_WORK/layers"

  sandbox_make_certificates "$ZARVO_SANDBOX_WORK/certs"

  # /etc: host names, the trust store.
  sandbox_overlay /etc etc >/dev/null
  {
    echo "127.0.0.1 localhost"
    echo "127.0.0.1 $(sandbox_hostnames | tr '\n' ' ')"
  } >/etc/hosts
  rm -f /etc/zarvo.conf
  if [[ -f /etc/ssl/certs/ca-certificates.crt ]]; then
    cat "$ZARVO_SANDBOX_WORK/certs/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
  fi

  # The real dpkg and, read-only, the host's package database, for scenarios
  # that install the agent's package (sandbox_install_deb in lib.sh).
  mkdir -p "$ZARVO_SANDBOX_WORK/host/dpkg-db"
  cp /usr/bin/dpkg "$ZARVO_SANDBOX_WORK/host/dpkg"
  mount --bind /var/lib/dpkg "$ZARVO_SANDBOX_WORK/host/dpkg-db"
  mount -o remount,bind,ro "$ZARVO_SANDBOX_WORK/host/dpkg-db"

  # System programs: the stand-ins shadow the real ones.
  for dir in /usr/bin /usr/sbin; do
    local upper
    upper=$(sandbox_overlay "$dir" "${dir//\//_}")
    sh "$ZARVO_SOURCE_DIR/tests/standins/sysprogs/install.sh" "$upper"
  done

  # /var and /run start empty.
  mount -t tmpfs sandbox-var /var
  mount -t tmpfs sandbox-run /run
  mkdir -p /var/zarvo /var/run /var/tmp /var/log /run/zarvo-standins
  chmod 0755 /var/zarvo /var/run
  install -m 0644 "$ZARVO_SANDBOX_WORK/certs/ca.pem" /var/zarvo/cert.pem

  local osqueryd="$ZARVO_BUILD_DIR/tests/standins/osqueryd/osqueryd"
  if [[ -x "$osqueryd" ]]; then
    install -m 0755 "$osqueryd" /var/zarvo/osqueryd
  fi

  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  export ZARVO_STANDIN_DIR=/run/zarvo-standins
  export ZARVO_SERVICE_CONTROL=127.0.0.1:8081
  export ZARVO_CA_PEM="$ZARVO_SANDBOX_WORK/certs/ca.pem"

  local service="$ZARVO_SOURCE_DIR/tests/standins/service/service.py"
  if [[ -f "$service" ]]; then
    mkdir -p "$ZARVO_SANDBOX_WORK/repo"
    python3 "$service" --listen 127.0.0.1:443 --control "$ZARVO_SERVICE_CONTROL" \
      --cert "$ZARVO_SANDBOX_WORK/certs/server.pem" --key "$ZARVO_SANDBOX_WORK/certs/server.key" \
      --repo-dir "$ZARVO_SANDBOX_WORK/repo" >"$ZARVO_SANDBOX_WORK/service.log" 2>&1 &
    local tries
    for tries in $(seq 100); do
      if (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null; then break; fi
      sleep 0.05
    done
  fi
}
