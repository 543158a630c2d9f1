# shellcheck shell=bash disable=SC2034
# Shared by the update scenarios (sourced): the zarvo-cli built with the test
# root, the repository writer, and the paths and texts they check.
CLI="$ZARVO_BUILD_DIR/tests/update/bin/zarvo-cli"
MAKE_REPO="$ZARVO_SOURCE_DIR/tests/update/make_repo.py"
REPO="$ZARVO_SANDBOX_WORK/repo"
CALLS=/run/zarvo-standins/calls.log
TMP_TARGET=/var/zarvo/linux-installer-target
GREEN_OK=$'\e[1;92mUpdate succeeded!\e[0m\n'

sandbox_fixture '{"shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-UUID-1"}]}}}'
