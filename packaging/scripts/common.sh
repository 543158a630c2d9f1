# The names and the warning that every maintainer script of both packages
# starts with. The packaging CMake builds each script from its template
# (<kind>-<script>.in in packaging/scripts), which holds that script's own
# steps, and the pieces there that it uses: config.sh (postinst, %post),
# purge.sh (postrm, %postun) and, for the .rpm, rpm.sh.

zarvo_unit=zarvo.service
zarvo_conf=/etc/zarvo.conf
zarvo_dir=/var/zarvo
zarvo_init=/etc/init.d/zarvo
zarvo_logs=/var/log/zarvo.log

zarvo_warn() { echo "zarvo: $*" >&2; }
